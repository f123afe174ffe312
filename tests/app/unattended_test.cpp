// Unattended runs of the program itself under Xvfb: the screenshot (size, orientation, colour
// channels), a frame count without a picture, a failed start-up load, an object-tracking run
// that the program waits for (its run folder checked file by file) and one that fails, and a
// screenshot that cannot be written.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "analysis/analysis.h"
#include "tests/app/run_program.h"
#include "tests/support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using apptest::runProgram;

// Theme colours as 8-bit BGR: the window background (0.075, 0.09, 0.115) and the button
// (0.15, 0.23, 0.27), each channel times 255 and rounded.
const cv::Vec3b kWindowBg(29, 23, 19);
const cv::Vec3b kButton(69, 59, 38);

bool near(const cv::Vec4b& pixel, const cv::Vec3b& bgr) {
    for (int c = 0; c < 3; ++c)
        if (std::abs(pixel[c] - bgr[c]) > 2)
            return false;
    return true;
}

std::vector<fs::path> entries(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder))
        found.push_back(entry.path());
    return found;
}

TEST(Screenshot, AloneWritesAnUprightBgraPictureOfTheWindow) {
    fixtures::TempDir dir;
    const fs::path shot = dir / "window.png";
    const apptest::Outcome outcome = runProgram({"--screenshot", shot.string()}, true);
    ASSERT_EQ(outcome.exitCode, 0) << outcome.out << outcome.err;
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");

    const cv::Mat image = cv::imread(shot.string(), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(image.empty());
    // Xvfb has no high-density scaling: the framebuffer is the window's 1440 by 900.
    EXPECT_EQ(image.type(), CV_8UC4);
    EXPECT_EQ(image.cols, 1440);
    EXPECT_EQ(image.rows, 900);
    // "Open video" spans the sidebar near the top (y 101 to 141 after the title); the same
    // place counted from the bottom is plain sidebar. Upside down, these swap; with red and
    // blue exchanged, neither colour matches.
    EXPECT_TRUE(near(image.at<cv::Vec4b>(120, 40), kButton)) << image.at<cv::Vec4b>(120, 40);
    EXPECT_TRUE(near(image.at<cv::Vec4b>(900 - 120, 40), kWindowBg))
        << image.at<cv::Vec4b>(900 - 120, 40);
    // The bottom-right corner is the "Playback" bar, the top-right the work area.
    EXPECT_TRUE(near(image.at<cv::Vec4b>(895, 1435), kWindowBg));
    EXPECT_TRUE(near(image.at<cv::Vec4b>(5, 1435), kWindowBg));
    // The accent-coloured "VIDEO ANALYSIS" under the title: its strongest pixel is green over
    // blue over red, as (0.27, 0.82, 0.68) is.
    cv::Vec4b strongest(0, 0, 0, 0);
    for (int y = 50; y < 75; ++y)
        for (int x = 15; x < 140; ++x)
            if (image.at<cv::Vec4b>(y, x)[1] > strongest[1])
                strongest = image.at<cv::Vec4b>(y, x);
    EXPECT_GT(strongest[1], 150);
    EXPECT_GT(strongest[1], strongest[0]);
    EXPECT_GT(strongest[0], strongest[2] + 50);
}

TEST(Screenshot, NoPictureWithFramesAlone) {
    fixtures::TempDir dir;
    const apptest::Outcome outcome = runProgram({"--frames", "5"}, true, dir.path());
    EXPECT_EQ(outcome.exitCode, 0) << outcome.out << outcome.err;
    EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(Screenshot, IntoAMissingFolderGivesOne) {
    fixtures::TempDir dir;
    const fs::path shot = dir / "missing" / "window.png";
    const apptest::Outcome outcome = runProgram({"--screenshot", shot.string()}, true);
    EXPECT_EQ(outcome.exitCode, 1) << outcome;
    EXPECT_FALSE(fs::exists(shot));
}

TEST(Screenshot, AnUnknownPictureTypeIsReportedAndGivesOne) {
    fixtures::TempDir dir;
    // OpenCV's writer throws for an extension it has no encoder for; the text is printed.
    const apptest::Outcome outcome =
        runProgram({"--screenshot", (dir / "window.txt").string()}, true);
    EXPECT_EQ(outcome.exitCode, 1) << outcome;
    EXPECT_NE(outcome.err, "");
    EXPECT_EQ(outcome.out, "");
}

// The sidebar's panel rows are 34 points high plus 10 of spacing; the selected one is drawn in
// the header colour (0.14, 0.29, 0.29).
TEST(Startup, ViewSelectsThePanelRow) {
    fixtures::TempDir dir;
    fixtures::writeMovingSquare(dir / "clip.avi", 10, cv::Size(160, 120), 10, 40, 4, 20);
    const cv::Vec3b header(74, 74, 36);
    for (int view : {0, 5}) {
        const fs::path shot = dir / ("view" + std::to_string(view) + ".png");
        const apptest::Outcome outcome =
            runProgram({"--video", (dir / "clip.avi").string(), "--view", std::to_string(view),
                        "--screenshot", shot.string()},
                       true);
        ASSERT_EQ(outcome.exitCode, 0) << outcome;
        const cv::Mat image = cv::imread(shot.string(), cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(image.empty());
        for (int row = 0; row < 6; ++row) {
            const cv::Vec4b pixel = image.at<cv::Vec4b>(240 + row * 44, 180);
            EXPECT_EQ(near(pixel, header), row == view) << "view " << view << " row " << row;
        }
    }
}

TEST(StartupLoad, UnreadableVideoEndsWithOneAfterItsFrames) {
    fixtures::TempDir dir;
    fixtures::writeText(dir / "broken.avi", "not a video");
    const fs::path shot = dir / "window.png";
    const apptest::Outcome outcome = runProgram(
        {"--video", (dir / "broken.avi").string(), "--frames", "3", "--screenshot", shot.string()},
        true);
    EXPECT_EQ(outcome.exitCode, 1) << outcome;
    // The message went to the dialog, not to a stream; the picture still got written.
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(fs::exists(shot));
}

// A white 20-pixel square moving 8 pixels right per frame over 12 frames, and a project that
// detects it (value 200 and above) and nothing else.
struct TrackingClip {
    fixtures::TempDir dir;
    fs::path video = dir / "square.avi";
    fs::path project = dir / "square.json";
    TrackingClip() {
        fixtures::writeMovingSquare(video, 12, cv::Size(160, 120), 10, 40, 8, 20);
        analysis::Settings settings;
        settings.hsvLower = cv::Scalar(0, 0, 200);
        settings.hsvUpper = cv::Scalar(179, 255, 255);
        settings.minArea = 50.0;
        analysis::saveProject(project.string(), video.string(), settings, {});
    }
};

TEST(RunTracking, WaitsForTheRunAndWritesItsFolder) {
    TrackingClip clip;
    const apptest::Outcome outcome =
        runProgram({"--project", clip.project.string(), "--run-tracking", "--frames", "1"}, true);
    ASSERT_EQ(outcome.exitCode, 0) << outcome.out << outcome.err;

    const std::vector<fs::path> runs = entries(clip.dir / "square_analysis");
    ASSERT_EQ(runs.size(), 1u);
    const fs::path run = runs[0];
    EXPECT_NE(fixtures::readText(run / "run_status.json").find("complete"), std::string::npos);

    std::string frames = "frame_number\n";
    std::string blobs = "frame_number,roi_index,blob_index,area,x,y,width,height\n";
    for (int i = 0; i < 12; ++i) {
        frames += std::to_string(i) + "\n";
        // The contour of a filled 20 by 20 square encloses 19 * 19 = 361 square pixels.
        blobs += std::to_string(i) + ",0,0,361," + std::to_string(10 + 8 * i) + ",40,20,20\n";
    }
    EXPECT_EQ(fixtures::readText(run / "processed_frames.csv"), frames);
    EXPECT_EQ(fixtures::readText(run / "blob_properties.csv"), blobs);
    EXPECT_EQ(fixtures::readText(run / "rois_metadata.csv"), "ROI_Index,x,y,width,height\n");
    // One object, id 1, in every frame, at the square's centre (x0 + 9.5, 49.5).
    std::string points = "object_id,frame,x,y,area,roi_index\n";
    for (int i = 0; i < 12; ++i) {
        const double x = 10 + 8 * i + 9.5;
        char line[96];
        std::snprintf(line, sizeof line, "1,%d,%.9g,49.5,361,0\n", i, x);
        points += line;
    }
    EXPECT_EQ(fixtures::readText(run / "trajectories.csv"), points);
    // --run-tracking also saves the masks: one per sampled frame of region 0.
    EXPECT_TRUE(fs::exists(run / "roi_0" / "masks" / "mask_frame_00011.png"));
}

TEST(RunTracking, SecondVideoOptionIsTheOneOpened) {
    TrackingClip clip;
    fixtures::writeMovingSquare(clip.dir / "second.avi", 5, cv::Size(160, 120), 10, 40, 8, 20);
    const apptest::Outcome outcome =
        runProgram({"--video", clip.video.string(), "--video", (clip.dir / "second.avi").string(),
                    "--run-tracking", "--frames", "1"},
                   true);
    EXPECT_EQ(outcome.exitCode, 0) << outcome;
    EXPECT_TRUE(fs::exists(clip.dir / "second_analysis"));
    EXPECT_FALSE(fs::exists(clip.dir / "square_analysis"));
}

// Closing the window (SIGTERM arrives as a quit event) while a run goes stops the run and
// waits for it: its folder is complete and marked, and the program ends normally. The window
// closes once the run has saved the mask of frame 50 of 3000, so the run is surely still going.
TEST(RunTracking, QuitWhileARunGoesStopsItCleanly) {
    fixtures::TempDir dir;
    const fs::path video = dir / "long.avi";
    fixtures::writeMovingSquare(video, 3000, cv::Size(320, 240), 0, 40, 0, 20);
    const auto underWay = [&] {
        if (!fs::is_directory(dir / "long_analysis"))
            return false;
        const std::vector<fs::path> runs = entries(dir / "long_analysis");
        return !runs.empty() && fs::exists(runs[0] / "roi_0" / "masks" / "mask_frame_00050.png");
    };
    const apptest::Outcome outcome =
        runProgram({"--video", video.string(), "--run-tracking"}, true, {}, 120, underWay);
    EXPECT_EQ(outcome.exitCode, 0) << outcome; // no unattended end, so no missing-result rule
    const std::vector<fs::path> runs = entries(dir / "long_analysis");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_NE(fixtures::readText(runs[0] / "run_status.json").find("cancelled"), std::string::npos);
    for (const char* name : {"blob_properties.csv", "processed_frames.csv", "trajectories.csv"})
        EXPECT_TRUE(fs::exists(runs[0] / name)) << name;
}

TEST(RunTracking, FailedRunEndsWithOne) {
    TrackingClip clip;
    // A plain file where the run wants its analysis folder: the run fails on the worker.
    fixtures::writeText(clip.dir / "square_analysis", "in the way");
    const apptest::Outcome outcome =
        runProgram({"--video", clip.video.string(), "--run-tracking", "--frames", "1"}, true);
    EXPECT_EQ(outcome.exitCode, 1) << outcome;
    EXPECT_EQ(outcome.err, "");
}

} // namespace
