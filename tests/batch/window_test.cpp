// The batch program's run folder against the window program's own: `pellorin --project P
// --run-tracking --frames 1` under Xvfb (an object-tracking run that saves masks, started as the
// button starts it) and `pellorin-batch --project P --masks`, alone and beside two other videos:
// every file with the same bytes.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "analysis/analysis.h"
#include "tests/app/run_program.h"
#include "tests/batch/batch_program.h"
#include "tests/support/fixtures.h"

namespace {

namespace fs = std::filesystem;

TEST(Window, TrackingWithMasksGivesTheWindowsFiles) {
    struct Case {
        const char* what;
        std::vector<analysis::Region> regions;
    };
    const Case cases[] = {
        {"whole frame", {}},
        {"two regions", {{2, 0, 0, 90, 120}, {1, 70, 20, 90, 80}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::TempDir dir;
        const std::vector<fs::path> videos = {dir / "one.avi", dir / "two.avi", dir / "three.avi"};
        // Two squares that cross, one leaving the frame: identities to keep and to lose.
        fixtures::writeVideo(videos[0], 70, cv::Size(160, 120), 25.0, [](int i, cv::Mat& image) {
            cv::rectangle(image, cv::Rect(2 * i, 30, 16, 16), cv::Scalar(255, 255, 255),
                          cv::FILLED);
            cv::rectangle(image, cv::Rect(140 - i, 24 + i / 2, 12, 20), cv::Scalar(220, 220, 220),
                          cv::FILLED);
        });
        fs::copy_file(videos[0], videos[1]);
        fs::copy_file(videos[0], videos[2]);
        analysis::Settings settings = fixtures::whiteObjects();
        settings.minArea = 30;
        const fs::path project =
            batchtest::writeProject(dir / "set.json", videos[0], settings, c.regions);

        const apptest::Outcome window = apptest::runProgram(
            {"--project", project.string(), "--run-tracking", "--frames", "1"}, true);
        ASSERT_EQ(window.exitCode, 0) << window;
        const std::vector<fs::path> windowRuns = batchtest::runsOf(videos[0]);
        ASSERT_EQ(windowRuns.size(), 1u);
        // The window saved masks, so the comparison covers them.
        const int firstId = c.regions.empty() ? 0 : c.regions[0].id;
        ASSERT_TRUE(fs::exists(windowRuns[0] / ("roi_" + std::to_string(firstId)) / "masks" /
                               "mask_frame_00000.png"));

        // The project's own video alone, then all three at once.
        const std::vector<std::vector<std::string>> commands = {
            {"--project", project.string(), "--masks"},
            {"--project", project.string(), "--masks", "--jobs", "3", videos[2].string(),
             videos[1].string(), videos[0].string()},
        };
        for (const auto& args : commands) {
            const batchtest::Outcome outcome = batchtest::runBatch(args);
            ASSERT_EQ(outcome.exitCode, 0) << outcome;
            const std::vector<fs::path> runs = batchtest::runsOf(videos[0]);
            ASSERT_GE(runs.size(), 2u);
            batchtest::expectSameFiles(windowRuns[0], runs.back());
        }
    }
}

} // namespace
