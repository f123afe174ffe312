// The batch program is built on the engine alone: its executable needs no library of a display
// (SDL3, OpenGL, EGL, X11, xcb) nor GLib, as readelf lists what it needs, and it runs where no
// display exists at all.
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "analysis/analysis.h"
#include "tests/batch/batch_program.h"
#include "tests/support/fixtures.h"

namespace {

TEST(EngineOnly, NeedsNoDisplayLibrary) {
    const fixtures::CommandOutcome readelf =
        fixtures::runCommand("readelf", {"-d", PELLORIN_BATCH});
    ASSERT_EQ(readelf.exitCode, 0) << readelf.err;
    std::istringstream lines(readelf.out);
    int needed = 0;
    bool opencv = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("(NEEDED)") == std::string::npos)
            continue;
        ++needed;
        opencv = opencv || line.find("libopencv_core") != std::string::npos;
        for (const char* display : {"SDL", "libGL", "libEGL", "libOpenGL", "libX11", "libxcb",
                                    "libglib", "libgobject", "libimgui"})
            EXPECT_EQ(line.find(display), std::string::npos) << line;
    }
    EXPECT_GT(needed, 0) << readelf.out;
    EXPECT_TRUE(opencv) << readelf.out;
}

TEST(EngineOnly, RunsWithoutADisplay) {
    fixtures::TempDir dir;
    const auto video = dir / "clip.avi";
    fixtures::writeMovingSquare(video, 20, cv::Size(64, 48), 2, 4, 1, 10);
    const auto project = batchtest::writeProject(dir / "set.json", video, fixtures::whiteObjects());
    // runBatch removes DISPLAY and WAYLAND_DISPLAY.
    const batchtest::Outcome outcome = batchtest::runBatch({"--project", project.string()});
    EXPECT_EQ(outcome.exitCode, 0) << outcome;
    const auto rows = batchtest::resultRows(outcome);
    ASSERT_EQ(rows.size(), 1u) << outcome;
    EXPECT_EQ(rows[0][1], "complete");
    EXPECT_EQ(rows[0][2], "20");
}

} // namespace
