// Past runs through the program itself under Xvfb: a run folder's project.json on the command
// line opens on that run in "Results", read on the worker before the unattended end takes its
// picture; a 30,000-frame run among them. A run read back is no run of this program's: opening a
// stopped one prints no "stopped" line on standard error.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "analysis/analysis.h"
#include "tests/app/run_program.h"
#include "tests/support/fixtures.h"

namespace {

namespace fs = std::filesystem;

// A tracking run of a 24-frame clip of one moving square; `stopAt` >= 0 stops it before that
// frame, as "Stop" does.
analysis::Result squareRun(const fixtures::TempDir& dir, int stopAt) {
    const fs::path clip = dir / "square.avi";
    if (!fs::exists(clip))
        fixtures::writeMovingSquare(clip, 24, cv::Size(160, 120), 10, 40, 4, 20);
    std::atomic<bool> cancel{false};
    return analysis::run(clip.string(), fixtures::whiteObjects(), {}, true, false, cancel,
                         [&](float fraction) {
                             if (stopAt >= 0 && fraction * 24 >= stopAt)
                                 cancel = true;
                         });
}

// Pixels of the work area's upper half (right of the 250-pixel sidebar, where "Results" draws
// "Object count") in the colour of the whole frame's series, within 2 of each channel.
int chartPixels(const fs::path& shot) {
    const cv::Mat image = cv::imread(shot.string(), cv::IMREAD_COLOR);
    if (image.empty())
        return -1;
    const cv::Scalar bgr = analysis::identityBGR(0);
    int found = 0;
    for (int y = 180; y < 470 && y < image.rows; ++y)
        for (int x = 260; x < image.cols; ++x) {
            const cv::Vec3b p = image.at<cv::Vec3b>(y, x);
            if (std::abs(p[0] - bgr[0]) <= 2 && std::abs(p[1] - bgr[1]) <= 2 &&
                std::abs(p[2] - bgr[2]) <= 2)
                ++found;
        }
    return found;
}

TEST(PastRunsWindow, ARunFoldersProjectOpensOnItsRunAndTheEndWaitsForTheReading) {
    struct Case {
        const char* name;
        int stopAt;     // -1: a whole run
        int longFrames; // > 0: its tables rewritten to this many sampled frames
    };
    const Case cases[] = {{"whole", -1, 0}, {"stopped", 8, 0}, {"30,000 frames", -1, 30000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixtures::TempDir dir;
        const analysis::Result run = squareRun(dir, c.stopAt);
        ASSERT_EQ(run.cancelled, c.stopAt >= 0);
        if (c.longFrames > 0) {
            std::string frames = "frame_number\n",
                        blobs = "frame_number,roi_index,blob_index,area,x,y,width,height\n",
                        points = "object_id,frame,x,y,area,roi_index\n";
            for (int f = 0; f < c.longFrames; ++f) {
                frames += std::to_string(f) + "\n";
                blobs += std::to_string(f) + ",0,0,361,10,40,20,20\n";
                points += "1," + std::to_string(f) + ",20,50,361,0\n";
            }
            fixtures::writeText(fs::path(run.runFolder) / "processed_frames.csv", frames);
            fixtures::writeText(fs::path(run.runFolder) / "blob_properties.csv", blobs);
            fixtures::writeText(fs::path(run.runFolder) / "trajectories.csv", points);
        }
        const fs::path shot = dir / "results.png";
        const apptest::Outcome outcome = apptest::runProgram(
            {"--project", (fs::path(run.runFolder) / "project.json").string(), "--screenshot",
             shot.string()},
            true);
        EXPECT_EQ(outcome.exitCode, 0) << outcome;
        EXPECT_EQ(outcome.err, "") << outcome;
        // The run's count chart: its line in the whole frame's colour crosses the plot.
        EXPECT_GT(chartPixels(shot), 800) << c.name;
    }

    // A project file that is no run's opens on "Color detection", as before: no chart there.
    fixtures::TempDir dir;
    const analysis::Result run = squareRun(dir, -1);
    const fs::path own = dir / "own.json";
    fs::copy_file(fs::path(run.runFolder) / "project.json", own);
    const fs::path shot = dir / "own.png";
    const apptest::Outcome outcome =
        apptest::runProgram({"--project", own.string(), "--screenshot", shot.string()}, true);
    EXPECT_EQ(outcome.exitCode, 0) << outcome;
    EXPECT_LT(chartPixels(shot), 100);
}

} // namespace
