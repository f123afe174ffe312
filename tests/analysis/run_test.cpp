// Whole batch runs on short generated videos whose every number is known: the run folder's file
// list, CSV rows, statuses, mask and verification images, progress values, stops before and
// during the walk, videos cut short, failures after "running" and failures in preparation, full
// disks and runs killed while they work (their tables read by pandas).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core/persistence.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "analysis/analysis.h"
#include "analysis/internal.h"
#include "tests/support/fixtures.h"

namespace {

using fixtures::readText;
using fixtures::whiteObjects;

namespace fs = std::filesystem;
using analysis::Region;
using analysis::Result;
using analysis::Settings;

// Every file and folder below `root`, as sorted relative generic paths.
std::vector<std::string> listTree(const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        names.push_back(fs::relative(entry.path(), root).generic_string());
    std::sort(names.begin(), names.end());
    return names;
}

struct Status {
    std::string status, video, error;
    int processedFrames = -1, tracking = -1;
    double fps = 0;
};

Status readStatus(const fs::path& runFolder) {
    cv::FileStorage fs(readText(runFolder / "run_status.json"),
                       cv::FileStorage::READ | cv::FileStorage::MEMORY);
    Status s;
    s.status = static_cast<std::string>(fs["status"]);
    s.video = static_cast<std::string>(fs["video"]);
    s.error = static_cast<std::string>(fs["error"]);
    s.processedFrames = static_cast<int>(fs["processed_frames"]);
    s.tracking = static_cast<int>(fs["tracking"]);
    s.fps = static_cast<double>(fs["fps"]);
    return s;
}

// The one run folder inside the video's analysis folder.
fs::path onlyRunFolder(const fs::path& analysisFolder) {
    std::vector<fs::path> runs;
    for (const auto& entry : fs::directory_iterator(analysisFolder))
        runs.push_back(entry.path());
    EXPECT_EQ(runs.size(), 1u);
    return runs.empty() ? fs::path() : runs[0];
}

// whiteObjects() through a background model trained on frames 0 to 4: a run reports the training's
// progress before its walk makes the run's folders and opens "mask_metadata.csv".
Settings trainedWhiteObjects() {
    Settings s = whiteObjects();
    s.source = analysis::BackgroundModel;
    s.background.toFrame = 4;
    return s;
}

// Runs a batch analysis of `video` (in a folder of its own) and returns what it threw, "" when
// nothing. At its first progress report `prepare` gets the new run folder, once, to put a fault
// there: with a background model while it trains, with a colour range once the first frame is
// done. `runFolder` is that folder, empty when no report came.
std::string runWithFault(const fs::path& video, const Settings& settings,
                         const std::vector<Region>& regions, bool tracking, bool saveMasks,
                         fs::path& runFolder, const std::function<void(const fs::path&)>& prepare) {
    std::atomic<bool> cancel{false};
    return fixtures::messageOf([&] {
        analysis::run(video.string(), settings, regions, tracking, saveMasks, cancel, [&](float) {
            if (!runFolder.empty())
                return;
            runFolder = onlyRunFolder(video.parent_path() / (video.stem().string() + "_analysis"));
            prepare(runFolder);
        });
    });
}

cv::Mat decodeFrame(const fs::path& video, int frame) {
    cv::VideoCapture capture(video.string());
    capture.set(cv::CAP_PROP_POS_FRAMES, frame);
    cv::Mat image;
    capture.read(image);
    return image;
}

// Cuts an MJPG AVI just before the chunk of frame `frame`: the header still promises every frame,
// but only frames 0 .. frame - 1 can be read.
void cutBeforeFrame(const fs::path& video, int frame) {
    const std::string bytes = readText(video);
    const size_t movi = bytes.find("movi");
    const size_t index = bytes.find("idx1");
    ASSERT_NE(movi, std::string::npos);
    size_t at = movi;
    for (int i = 0; i <= frame; ++i) {
        at = bytes.find("00dc", at + 4);
        ASSERT_LT(at, index) << "video has no frame " << frame;
    }
    fixtures::truncateFile(video, at);
}

// Square A (24 by 24) moves 8 pixels right per frame along the top; square B stands still at
// (200, 160). Both edges lie on 8-pixel JPEG block borders, so the decoded mask is exact.
void writeTwoSquares(const fs::path& path, int frames) {
    fixtures::writeVideo(path, frames, {320, 240}, 25.0, [](int i, cv::Mat& image) {
        cv::rectangle(image, cv::Rect(8 + 8 * i, 16, 24, 24), cv::Scalar(255, 255, 255),
                      cv::FILLED);
        cv::rectangle(image, cv::Rect(200, 160, 24, 24), cv::Scalar(255, 255, 255), cv::FILLED);
    });
}

// 20 frames, start 10, step 4: frames 10, 14 and 18 are processed. Two regions listed as ids 3 and
// 1, tracking and mask saving on.
TEST(Run, TrackingRunWithMasksWritesWholeRunFolder) {
    fixtures::TempDir dir;
    fs::create_directory(dir / "sub");
    const fs::path video = dir / "clip.avi";
    writeTwoSquares(video, 20);

    Settings settings = whiteObjects();
    settings.startFrame = 10;
    settings.frameStep = 4;
    const std::vector<Region> regions = {{3, 0, 0, 320, 120}, {1, 160, 120, 160, 120}};
    std::vector<float> reports;
    std::atomic<bool> cancel{false};
    // Given with a ".." part: the result keeps it (absolute, not normalised).
    const std::string given = (dir / "sub" / ".." / "clip.avi").string();
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const Result r = analysis::run(given, settings, regions, true, true, cancel,
                                   [&](float p) { reports.push_back(p); });

    EXPECT_EQ(r.videoPath, given);
    EXPECT_EQ(r.processedFrames, (std::vector<int>{10, 14, 18}));
    EXPECT_TRUE(r.tracking);
    EXPECT_FALSE(r.cancelled);
    EXPECT_FALSE(r.truncated);
    EXPECT_EQ(r.fps, 25.0);
    EXPECT_EQ(r.blobs.size(), 6u);
    EXPECT_EQ(r.trajectories.size(), 6u);
    // k / 3 after the k-th of three samples.
    EXPECT_EQ(reports, (std::vector<float>{1.0f / 3.0f, 2.0f / 3.0f, 1.0f}));

    const fs::path runFolder(r.runFolder);
    EXPECT_TRUE(fs::equivalent(runFolder.parent_path(), dir / "clip_analysis"));
    const std::string name = runFolder.filename().string();
    ASSERT_EQ(name.rfind("run-", 0), 0u);
    ASSERT_EQ(name.substr(name.size() - 2), "-0");
    const long long ms = std::stoll(name.substr(4, name.size() - 6));
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, before + 60000);

    EXPECT_EQ(
        listTree(runFolder),
        (std::vector<std::string>{
            "blob_properties.csv", "heatmap.png", "mask_metadata.csv", "object_summary.csv",
            "processed_frames.csv", "project.json", "region_summary.csv", "roi_1", "roi_1/masks",
            "roi_1/masks/mask_frame_00010.png", "roi_1/masks/mask_frame_00014.png",
            "roi_1/masks/mask_frame_00018.png", "roi_3", "roi_3/masks",
            "roi_3/masks/mask_frame_00010.png", "roi_3/masks/mask_frame_00014.png",
            "roi_3/masks/mask_frame_00018.png", "rois_metadata.csv", "run_status.json",
            "screenshots", "screenshots/verification_frame_00010.png", "trajectories.csv",
            "trajectories.png"}));

    // A square of n by n pixels has polygon area (n - 1)^2 = 529 and centroid at its corner
    // + 11.5. Region 3's blob comes first in each frame.
    EXPECT_EQ(readText(runFolder / "blob_properties.csv"),
              "frame_number,roi_index,blob_index,area,x,y,width,height\n"
              "10,3,0,529,88,16,24,24\n10,1,0,529,200,160,24,24\n"
              "14,3,0,529,120,16,24,24\n14,1,0,529,200,160,24,24\n"
              "18,3,0,529,152,16,24,24\n18,1,0,529,200,160,24,24\n");
    // Square A keeps id 1 (32 pixels per sample, inside the 50-pixel gate); B keeps id 2.
    EXPECT_EQ(readText(runFolder / "trajectories.csv"),
              "object_id,frame,x,y,area,roi_index\n"
              "1,10,99.5,27.5,529,3\n2,10,211.5,171.5,529,1\n"
              "1,14,131.5,27.5,529,3\n2,14,211.5,171.5,529,1\n"
              "1,18,163.5,27.5,529,3\n2,18,211.5,171.5,529,1\n");
    EXPECT_EQ(readText(runFolder / "rois_metadata.csv"),
              "ROI_Index,x,y,width,height\n3,0,0,320,120\n1,160,120,160,120\n");
    EXPECT_EQ(readText(runFolder / "processed_frames.csv"), "frame_number\n10\n14\n18\n");
    EXPECT_EQ(readText(runFolder / "mask_metadata.csv"),
              "roi_index,frame_number,mask_path\n"
              "3,10,roi_3/masks/mask_frame_00010.png\n1,10,roi_1/masks/mask_frame_00010.png\n"
              "3,14,roi_3/masks/mask_frame_00014.png\n1,14,roi_1/masks/mask_frame_00014.png\n"
              "3,18,roi_3/masks/mask_frame_00018.png\n1,18,roi_1/masks/mask_frame_00018.png\n");

    const Status status = readStatus(runFolder);
    EXPECT_EQ(status.status, "complete");
    EXPECT_EQ(status.error, "");
    EXPECT_EQ(status.video, given);
    EXPECT_EQ(status.processedFrames, 3);
    EXPECT_EQ(status.tracking, 1);
    EXPECT_EQ(status.fps, 25.0);

    std::string projectVideo;
    Settings projectSettings;
    std::vector<Region> projectRegions;
    analysis::loadProject((runFolder / "project.json").string(), projectVideo, projectSettings,
                          projectRegions);
    EXPECT_EQ(projectVideo, video.string());
    EXPECT_EQ(projectSettings.startFrame, 10);
    EXPECT_EQ(projectSettings.frameStep, 4);
    EXPECT_EQ(projectSettings.hsvLower[2], 128.0);
    ASSERT_EQ(projectRegions.size(), 2u);
    EXPECT_EQ(projectRegions[0].id, 3);

    // Mask images: the region's size, 255 exactly on the square.
    const struct {
        const char* file;
        cv::Size size;
        cv::Rect square;
    } masks[] = {{"roi_3/masks/mask_frame_00014.png", {320, 120}, {120, 16, 24, 24}},
                 {"roi_1/masks/mask_frame_00018.png", {160, 120}, {40, 40, 24, 24}}};
    for (const auto& m : masks) {
        SCOPED_TRACE(m.file);
        const cv::Mat image = cv::imread((runFolder / m.file).string(), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(image.type(), CV_8UC1);
        ASSERT_EQ(image.size(), m.size);
        cv::Mat expected = cv::Mat::zeros(m.size, CV_8UC1);
        cv::rectangle(expected, m.square, cv::Scalar(255), cv::FILLED);
        EXPECT_EQ(cv::countNonZero(image != expected), 0);
    }

    // The verification image: decoded frame 10 with both boxes outlined, nothing else drawn.
    const cv::Mat shot = cv::imread(
        (runFolder / "screenshots/verification_frame_00010.png").string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(shot.type(), CV_8UC3);
    cv::Mat expected = decodeFrame(video, 10);
    ASSERT_EQ(shot.size(), expected.size());
    cv::rectangle(expected, cv::Rect(88, 16, 24, 24), cv::Scalar(70, 220, 170), 2);
    cv::rectangle(expected, cv::Rect(200, 160, 24, 24), cv::Scalar(70, 220, 170), 2);
    EXPECT_EQ(shot.at<cv::Vec3b>(16, 88), cv::Vec3b(70, 220, 170));
    cv::Mat difference;
    cv::absdiff(shot, expected, difference);
    EXPECT_EQ(cv::countNonZero(difference.reshape(1)), 0);
}

// No regions: region 0 with a full-size mask image. A component of exactly minArea is neither a
// blob nor drawn; a ring is drawn filled.
TEST(Run, WholeFrameMasksFillHolesAndDropComponentsAtMinArea) {
    fixtures::TempDir dir;
    const fs::path video = dir / "rings";
    fixtures::writeVideo(video.string() + ".avi", 3, {160, 120}, 10.0, [](int, cv::Mat& image) {
        cv::rectangle(image, cv::Rect(8, 8, 24, 24), cv::Scalar(255, 255, 255), cv::FILLED);
        cv::rectangle(image, cv::Rect(64, 48, 48, 48), cv::Scalar(255, 255, 255), cv::FILLED);
        cv::rectangle(image, cv::Rect(80, 64, 16, 16), cv::Scalar(0, 0, 0), cv::FILLED);
    });
    Settings settings = whiteObjects();
    settings.minArea = 529.0; // the 24 by 24 square's area exactly
    std::atomic<bool> cancel{false};
    const Result r =
        analysis::run(video.string() + ".avi", settings, {}, false, true, cancel, nullptr);
    const fs::path runFolder(r.runFolder);
    EXPECT_TRUE(fs::equivalent(runFolder.parent_path(), dir / "rings_analysis"));

    // The ring's outer outline: 47 by 47 pixels of polygon.
    EXPECT_EQ(readText(runFolder / "blob_properties.csv"),
              "frame_number,roi_index,blob_index,area,x,y,width,height\n"
              "0,0,0,2209,64,48,48,48\n1,0,0,2209,64,48,48,48\n2,0,0,2209,64,48,48,48\n");
    EXPECT_EQ(readText(runFolder / "rois_metadata.csv"), "ROI_Index,x,y,width,height\n");
    EXPECT_FALSE(fs::exists(runFolder / "trajectories.csv"));
    EXPECT_EQ(readText(runFolder / "mask_metadata.csv"),
              "roi_index,frame_number,mask_path\n0,0,roi_0/masks/mask_frame_00000.png\n"
              "0,1,roi_0/masks/mask_frame_00001.png\n0,2,roi_0/masks/mask_frame_00002.png\n");
    const cv::Mat mask =
        cv::imread((runFolder / "roi_0/masks/mask_frame_00001.png").string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(mask.size(), cv::Size(160, 120));
    cv::Mat expected = cv::Mat::zeros(120, 160, CV_8UC1);
    cv::rectangle(expected, cv::Rect(64, 48, 48, 48), cv::Scalar(255), cv::FILLED);
    EXPECT_EQ(cv::countNonZero(mask != expected), 0);
    EXPECT_EQ(readStatus(runFolder).tracking, 0);
}

// Mask saving off: no "roi_" folders, the metadata header alone, "screenshots" still made. 500
// frames at step 2 give 250 samples; verification images only for the 1st, 101st and 201st
// (frames 0, 200, 400), each the decoded frame unchanged since nothing is detected.
TEST(Run, VerificationImagesEveryHundredthSampleAndNoMasks) {
    fixtures::TempDir dir;
    const fs::path video = dir / "long.avi";
    fixtures::writeVideo(video, 500, {64, 48}, 30.0, [](int i, cv::Mat& image) {
        image.setTo(cv::Scalar(i % 50, 40, 90)); // dark: below the white threshold
    });
    Settings settings = whiteObjects();
    settings.frameStep = 2;
    std::atomic<bool> cancel{false};
    int reports = 0;
    const Result r =
        analysis::run(video.string(), settings, {}, true, false, cancel, [&](float) { ++reports; });
    EXPECT_EQ(r.processedFrames.size(), 250u);
    EXPECT_EQ(reports, 250); // never for a passed-over frame
    EXPECT_TRUE(r.blobs.empty());
    const fs::path runFolder(r.runFolder);
    EXPECT_EQ(
        listTree(runFolder),
        (std::vector<std::string>{
            "blob_properties.csv", "heatmap.png", "mask_metadata.csv", "object_summary.csv",
            "processed_frames.csv", "project.json", "region_summary.csv", "rois_metadata.csv",
            "run_status.json", "screenshots", "screenshots/verification_frame_00000.png",
            "screenshots/verification_frame_00200.png", "screenshots/verification_frame_00400.png",
            "trajectories.csv", "trajectories.png"}));
    EXPECT_EQ(readText(runFolder / "mask_metadata.csv"), "roi_index,frame_number,mask_path\n");
    EXPECT_EQ(readText(runFolder / "trajectories.csv"), "object_id,frame,x,y,area,roi_index\n");
    const cv::Mat shot =
        cv::imread((runFolder / "screenshots/verification_frame_00200.png").string());
    cv::Mat difference;
    cv::absdiff(shot, decodeFrame(video, 200), difference);
    EXPECT_EQ(cv::countNonZero(difference.reshape(1)), 0);
}

// With the background model as the source, training fills the first fifth of the progress and
// the last of 13 samples reports 0.2 + (0.8 * 13) / 13 = 1.0000001 in single precision.
TEST(Run, BackgroundSourceProgress) {
    fixtures::TempDir dir;
    const fs::path video = dir / "bg.avi";
    fixtures::writeMovingSquare(video, 13, {160, 120}, 8, 40, 8, 24);
    std::atomic<bool> cancel{false};
    std::vector<float> reports;
    const Result r = analysis::run(video.string(), trainedWhiteObjects(), {}, true, false, cancel,
                                   [&](float p) { reports.push_back(p); });
    EXPECT_EQ(r.processedFrames.size(), 13u);
    ASSERT_EQ(reports.size(), 5u + 13u);
    for (int i = 0; i < 5; ++i)
        EXPECT_FLOAT_EQ(reports[i], 0.2f * (i + 1) / 5.0f);
    EXPECT_EQ(reports[4], 0.2f);
    EXPECT_EQ(reports[5], 0.2f + 0.8f / 13.0f);
    EXPECT_EQ(reports.back(), std::nextafter(1.0f, 2.0f));
    EXPECT_EQ(readStatus(r.runFolder).status, "complete");
}

TEST(Run, StopBeforeFirstFrame) {
    for (int source : {analysis::ColorRange, analysis::BackgroundModel}) {
        SCOPED_TRACE(source);
        fixtures::TempDir dir;
        const fs::path video = dir / "clip.avi";
        writeTwoSquares(video, 10);
        Settings settings = whiteObjects();
        settings.source = source;
        settings.background.toFrame = 9;
        std::atomic<bool> cancel{true};
        std::vector<float> reports;
        const Result r = analysis::run(video.string(), settings, {{1, 0, 0, 320, 240}}, true, true,
                                       cancel, [&](float p) { reports.push_back(p); });
        EXPECT_TRUE(r.cancelled);
        EXPECT_FALSE(r.truncated);
        EXPECT_TRUE(r.processedFrames.empty());
        EXPECT_TRUE(reports.empty());
        const fs::path runFolder(r.runFolder);
        EXPECT_EQ(listTree(runFolder),
                  (std::vector<std::string>{"blob_properties.csv", "mask_metadata.csv",
                                            "object_summary.csv", "processed_frames.csv",
                                            "project.json", "region_summary.csv", "roi_1",
                                            "roi_1/masks", "rois_metadata.csv", "run_status.json",
                                            "screenshots", "trajectories.csv"}));
        EXPECT_EQ(readText(runFolder / "mask_metadata.csv"), "roi_index,frame_number,mask_path\n");
        EXPECT_EQ(readText(runFolder / "processed_frames.csv"), "frame_number\n");
        EXPECT_EQ(readText(runFolder / "blob_properties.csv"),
                  "frame_number,roi_index,blob_index,area,x,y,width,height\n");
        const Status status = readStatus(runFolder);
        EXPECT_EQ(status.status, "cancelled");
        EXPECT_EQ(status.error, "");
        EXPECT_EQ(status.processedFrames, 0);
    }
}

// The stop request raised while frame 4 is reported takes effect before frame 5.
TEST(Run, StopInTheMiddle) {
    fixtures::TempDir dir;
    const fs::path video = dir / "clip.avi";
    writeTwoSquares(video, 20);
    std::atomic<bool> cancel{false};
    int reports = 0;
    const Result r =
        analysis::run(video.string(), whiteObjects(), {}, true, false, cancel, [&](float) {
            if (++reports == 5)
                cancel.store(true);
        });
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.processedFrames, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(r.blobs.size(), 10u);
    EXPECT_EQ(r.trajectories.size(), 10u);
    const Status status = readStatus(r.runFolder);
    EXPECT_EQ(status.status, "cancelled");
    EXPECT_EQ(status.processedFrames, 5);
    EXPECT_EQ(readText(fs::path(r.runFolder) / "processed_frames.csv"),
              "frame_number\n0\n1\n2\n3\n4\n");
}

// A container that promises 20 frames but holds fewer: the walk ends at the first frame that
// cannot be read or passed over, and the run returns normally with what it had.
TEST(Run, VideoCutShortEndsTruncated) {
    struct Case {
        int cut; // first frame missing from the file
        int startFrame, frameStep;
        std::vector<int> processed;
    };
    const std::vector<Case> cases = {
        // All three samples (10, 14, 18) are processed; frame 19 cannot be passed over.
        {19, 10, 4, {10, 14, 18}},
        // Frame 7 cannot be decoded.
        {7, 0, 1, {0, 1, 2, 3, 4, 5, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cut);
        fixtures::TempDir dir;
        const fs::path video = dir / "cut.avi";
        writeTwoSquares(video, 20);
        cutBeforeFrame(video, c.cut);
        ASSERT_EQ(cv::VideoCapture(video.string()).get(cv::CAP_PROP_FRAME_COUNT), 20.0);
        Settings settings = whiteObjects();
        settings.startFrame = c.startFrame;
        settings.frameStep = c.frameStep;
        std::atomic<bool> cancel{false};
        const Result r = analysis::run(video.string(), settings, {}, true, false, cancel, nullptr);
        EXPECT_TRUE(r.truncated);
        EXPECT_FALSE(r.cancelled);
        EXPECT_EQ(r.processedFrames, c.processed);
        const Status status = readStatus(r.runFolder);
        EXPECT_EQ(status.status, "truncated");
        EXPECT_EQ(status.error, "The video ended or could not be decoded at frame " +
                                    std::to_string(c.cut) + ".");
        EXPECT_EQ(status.processedFrames, static_cast<int>(c.processed.size()));
        std::string frames = "frame_number\n";
        for (int f : c.processed)
            frames += std::to_string(f) + "\n";
        EXPECT_EQ(readText(fs::path(r.runFolder) / "processed_frames.csv"), frames);
    }
}

// A verification image that cannot be written (its path taken by a folder, which stops root as
// well): the thrown text gains the run folder, the exports hold that frame, the status is
// "failed". The folder is made while the background model trains, before "screenshots" exists.
TEST(Run, FailureAfterRunningIsExportedAndMarked) {
    fixtures::TempDir dir;
    const fs::path video = dir / "clip.avi";
    writeTwoSquares(video, 10);
    fs::path runFolder;
    const std::string text = runWithFault(
        video, trainedWhiteObjects(), {}, true, false, runFolder, [](const fs::path& folder) {
            fs::create_directories(folder / "screenshots" / "verification_frame_00000.png");
        });
    ASSERT_FALSE(runFolder.empty());
    const std::string error =
        "Failed to save verification frame: " +
        (runFolder / "screenshots" / "verification_frame_00000.png").string() + ": Is a directory";
    EXPECT_EQ(text, error + "\nRun folder: " + runFolder.string());
    const Status status = readStatus(runFolder);
    EXPECT_EQ(status.status, "failed");
    EXPECT_EQ(status.error, error);
    EXPECT_EQ(status.processedFrames, 1);
    EXPECT_EQ(readText(runFolder / "processed_frames.csv"), "frame_number\n0\n");
    const std::string blobs = readText(runFolder / "blob_properties.csv");
    std::istringstream lines(blobs);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "frame_number,roi_index,blob_index,area,x,y,width,height");
    while (std::getline(lines, line))
        EXPECT_EQ(line.rfind("0,0,", 0), 0u) << line;
    EXPECT_TRUE(fs::exists(runFolder / "trajectories.csv"));
    EXPECT_EQ(readText(runFolder / "mask_metadata.csv"), "roi_index,frame_number,mask_path\n");
}

// A mask image that cannot be written at the second frame: that frame is already counted and its
// blobs exported; "mask_metadata.csv" keeps the lines written before. (OpenCV's contour search
// reports the lower square first.)
TEST(Run, MaskWriteFailureInTheMiddle) {
    fixtures::TempDir dir;
    const fs::path video = dir / "clip.avi";
    writeTwoSquares(video, 10);
    fs::path runFolder;
    const std::string text =
        runWithFault(video, whiteObjects(), {}, false, true, runFolder, [](const fs::path& folder) {
            fs::create_directories(folder / "roi_0" / "masks" / "mask_frame_00001.png");
        });
    ASSERT_FALSE(runFolder.empty());
    EXPECT_EQ(text, "Failed to save mask: " +
                        (runFolder / "roi_0" / "masks" / "mask_frame_00001.png").string() +
                        ": Is a directory\nRun folder: " + runFolder.string());
    EXPECT_EQ(readStatus(runFolder).status, "failed");
    EXPECT_EQ(readText(runFolder / "processed_frames.csv"), "frame_number\n0\n1\n");
    EXPECT_EQ(readText(runFolder / "blob_properties.csv"),
              "frame_number,roi_index,blob_index,area,x,y,width,height\n"
              "0,0,0,529,200,160,24,24\n0,0,1,529,8,16,24,24\n"
              "1,0,0,529,200,160,24,24\n1,0,1,529,16,16,24,24\n");
    EXPECT_EQ(readText(runFolder / "mask_metadata.csv"),
              "roi_index,frame_number,mask_path\n0,0,roi_0/masks/mask_frame_00000.png\n");
    EXPECT_FALSE(fs::exists(runFolder / "trajectories.csv"));
}

// What a failed run must never leave: a picture listed in "mask_metadata.csv" that is missing,
// empty or unreadable, a 0-byte file anywhere, or a temporary. Checks every listed mask.
void expectOnlyWholeFiles(const fs::path& runFolder, cv::Size maskSize) {
    std::istringstream lines(readText(runFolder / "mask_metadata.csv"));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        const fs::path mask = runFolder / line.substr(line.rfind(',') + 1);
        SCOPED_TRACE(mask.string());
        const cv::Mat image = cv::imread(mask.string(), cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(image.empty());
        EXPECT_EQ(image.size(), maskSize);
    }
    for (const auto& entry : fs::recursive_directory_iterator(runFolder)) {
        if (!entry.is_regular_file())
            continue;
        EXPECT_GT(entry.file_size(), 0u) << entry.path();
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
}

// A link to /dev/full (a full disk: every byte refused) in the place of "mask_metadata.csv", made
// while the background model trains, before the walk writes the list's header. The header goes
// through the checked writer, which replaces nothing that is no regular file: the run stops there
// with the file and the reason, before any frame, keeps what a failed run keeps, and leaves the
// link as it was. (The lines' full disk is a real one: RunFullDisk below.)
TEST(Run, DeviceInPlaceOfTheMaskListEndsTheRun) {
    fixtures::TempDir dir;
    const fs::path video = dir / "clip.avi";
    writeTwoSquares(video, 10);
    fs::path runFolder;
    const std::string text = runWithFault(
        video, trainedWhiteObjects(), {}, true, true, runFolder, [&](const fs::path& folder) {
            fs::create_symlink("/dev/full", folder / "mask_metadata.csv");
        });
    ASSERT_FALSE(runFolder.empty());
    const std::string error =
        "Cannot write " + (runFolder / "mask_metadata.csv").string() + ": not a regular file";
    EXPECT_EQ(text, error + "\nRun folder: " + runFolder.string());
    const Status status = readStatus(runFolder);
    EXPECT_EQ(status.status, "failed");
    EXPECT_EQ(status.error, error);
    EXPECT_EQ(readText(runFolder / "processed_frames.csv"), "frame_number\n");
    EXPECT_EQ(fs::read_symlink(runFolder / "mask_metadata.csv"), "/dev/full");
}

// A real full disk: the masks' folder is a 32 KiB tmpfs, mounted there while the background model
// trains. tmpfs counts whole 4 KiB pages, so some eight masks fit and then a write is refused.
// cv::imwrite reported such masks as saved and left them empty; now the run fails at the first
// one, names it with the system's reason, and lists only whole masks.
TEST(RunFullDisk, MasksFolderOnASmallTmpfs) {
    fixtures::TempDir dir;
    const fs::path video = dir / "clip.avi";
    writeTwoSquares(video, 30);
    const std::string refused = fixtures::withOwnMounts(dir / "probe", [&] {
        fs::path runFolder, masks;
        const std::string text = runWithFault(
            video, trainedWhiteObjects(), {}, true, true, runFolder, [&](const fs::path& folder) {
                masks = folder / "roi_0" / "masks";
                fs::create_directories(masks);
                ASSERT_EQ(::mount("tmpfs", masks.c_str(), "tmpfs", 0, "size=32k"), 0)
                    << std::strerror(errno);
            });
        ASSERT_FALSE(runFolder.empty());
        const Status status = readStatus(runFolder);
        EXPECT_EQ(status.status, "failed");
        // The frame whose mask found the disk full: the last one processed.
        const std::string frames = readText(runFolder / "processed_frames.csv");
        const int full = static_cast<int>(std::count(frames.begin(), frames.end(), '\n')) - 2;
        ASSERT_GE(full, 1) << frames;
        ASSERT_LT(full, 29) << frames;
        char name[32];
        std::snprintf(name, sizeof name, "mask_frame_%05d.png", full);
        const std::string error =
            "Failed to save mask: " + (masks / name).string() + ": No space left on device";
        EXPECT_EQ(status.error, error);
        EXPECT_EQ(text, error + "\nRun folder: " + runFolder.string());
        EXPECT_FALSE(fs::exists(masks / name));
        std::string lines = "roi_index,frame_number,mask_path\n";
        for (int f = 0; f < full; ++f) {
            std::snprintf(name, sizeof name, "mask_frame_%05d.png", f);
            lines += "0," + std::to_string(f) + ",roi_0/masks/" + name + "\n";
        }
        EXPECT_EQ(readText(runFolder / "mask_metadata.csv"), lines);
        expectOnlyWholeFiles(runFolder, {320, 240});
        ::umount(masks.c_str());
    });
    if (!refused.empty())
        GTEST_SKIP() << "Mounting a small tmpfs is not permitted here (" << refused
                     << "); the full disk is covered through /dev/full alone.";
}

// A picture that write(2) took but that never reaches the disk, as on a thin disk that ran out of
// room: "screenshots" is an ext4 file system (without journal, so that nothing else of it fails
// first) in a sparse file on a 1 MiB tmpfs that is full once it is mounted. The verification
// frame's bytes wait in memory, and only their sync, on a thread of the run's, finds that they
// cannot be written. The run fails with that picture and the system's reason, and the status
// says so. (Before, the run synced whole file systems and named a folder.)
TEST(RunFullDisk, PictureWhoseSyncFailsFailsTheRun) {
    fixtures::TempDir dir;
    const fs::path video = dir / "clip.avi";
    writeTwoSquares(video, 10);
    std::string skipped;
    const std::string refused = fixtures::withOwnMounts(dir / "probe", [&] {
        const fs::path backing = dir / "backing";
        fixtures::mountTmpfs(backing, 1024);
        const fs::path disk = backing / "disk.img";
        fixtures::writeText(disk, "");
        fs::resize_file(disk, 64 << 20);
        const fixtures::CommandOutcome made = fixtures::runCommand(
            "mkfs.ext4", {"-q", "-F", "-O", "^has_journal", "-b", "4096", disk.string()});
        fs::path runFolder, screenshots;
        const std::string text = runWithFault(
            video, trainedWhiteObjects(), {}, false, false, runFolder, [&](const fs::path& folder) {
                if (made.exitCode != 0) {
                    skipped = "mkfs.ext4: " + made.err;
                    return;
                }
                screenshots = folder / "screenshots";
                fs::create_directories(screenshots);
                const fixtures::CommandOutcome mounted = fixtures::runCommand(
                    "mount", {"-o", "loop", disk.string(), screenshots.string()});
                if (mounted.exitCode != 0) {
                    skipped = "mount -o loop: " + mounted.err;
                    return;
                }
                fixtures::fillLeaving(backing, 0);
            });
        if (!skipped.empty())
            return;
        ASSERT_FALSE(runFolder.empty());
        const std::string prefix =
            "Write failed: " + (screenshots / "verification_frame_00000.png").string() + ": ";
        const Status status = readStatus(runFolder);
        EXPECT_EQ(status.status, "failed");
        ASSERT_EQ(status.error.rfind(prefix, 0), 0u) << status.error;
        // The loop device passes the tmpfs's refusal on; some kernels make it an I/O error.
        const std::string reason = status.error.substr(prefix.size());
        EXPECT_TRUE(reason == std::strerror(ENOSPC) || reason == std::strerror(EIO)) << reason;
        EXPECT_EQ(text, status.error + "\nRun folder: " + runFolder.string());
        EXPECT_EQ(status.processedFrames, 10);
        ::umount(screenshots.c_str());
    });
    if (!refused.empty())
        GTEST_SKIP() << "Mounting a small tmpfs is not permitted here (" << refused << ")";
    if (!skipped.empty())
        GTEST_SKIP() << "No ext4 file system in a file here (" << skipped << ")";
}

std::vector<fs::path> runFoldersIn(const fs::path& analysisFolder) {
    std::vector<fs::path> runs;
    for (const auto& entry : fs::directory_iterator(analysisFolder))
        runs.push_back(entry.path());
    return runs;
}

// Names every run folder at one instant for one test, so that the test can take that instant's
// candidates beforehand.
class FixedRunFolderClock {
public:
    explicit FixedRunFolderClock(long long ms) {
        analysis::detail::runFolderClock = [ms] { return ms; };
    }
    ~FixedRunFolderClock() { analysis::detail::runFolderClock = nullptr; }
    FixedRunFolderClock(const FixedRunFolderClock&) = delete;
    FixedRunFolderClock& operator=(const FixedRunFolderClock&) = delete;
};

// A run takes the first of run-<ms>-0 ... run-<ms>-9999 that is free; a folder in the way is
// passed over, a file in the way is the file system's error, and with all ten thousand taken
// the run fails before it writes anything. Beyond the first, candidates are taken by symbolic
// links to one folder, which the run sees as folders: ten thousand real folders take seconds
// to delete on a disk that discards freed blocks.
TEST(Run, FirstCandidateTaken) {
    const long long instant = 1718000000000; // any instant: the clock is fixed
    const std::string prefix = "run-" + std::to_string(instant) + "-";
    enum First { Free, Folder, File };
    struct Case {
        const char* what;
        First first;          // what run-<ms>-0 is
        int linked;           // run-<ms>-1 up to this one are links to a folder
        const char* expected; // the run folder's counter, or "" when the run must fail
    };
    const Case cases[] = {
        {"nothing taken", Free, 0, "0"},
        {"first taken", Folder, 0, "1"},
        {"all but the last taken", Folder, 9998, "9999"},
        {"a file in the way", File, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::TempDir dir;
        const fs::path video = dir / "clip.avi";
        writeTwoSquares(video, 3);
        const fs::path analysisFolder = dir / "clip_analysis";
        fs::create_directory(analysisFolder);
        fs::create_directory(dir / "elsewhere");
        if (c.first == Folder)
            fs::create_directory(analysisFolder / (prefix + "0"));
        else if (c.first == File)
            fixtures::writeText(analysisFolder / (prefix + "0"), "x");
        for (int n = 1; n <= c.linked; ++n)
            fs::create_directory_symlink(dir / "elsewhere",
                                         analysisFolder / (prefix + std::to_string(n)));
        const FixedRunFolderClock clock(instant);
        std::atomic<bool> cancel{false};
        const auto runOnce = [&] {
            return analysis::run(video.string(), whiteObjects(), {}, false, false, cancel, nullptr);
        };
        if (c.first == File) {
            EXPECT_THROW(runOnce(), fs::filesystem_error);
            EXPECT_EQ(runFoldersIn(analysisFolder).size(), 1u); // the file alone: nothing made
            continue;
        }
        const Result r = runOnce();
        EXPECT_EQ(fs::path(r.runFolder).filename().string(), prefix + c.expected);
        EXPECT_EQ(readStatus(r.runFolder).status, "complete");
        if (c.linked == 9998) {
            // Now all ten thousand are taken: the next run fails and makes nothing.
            EXPECT_EQ(fixtures::messageOf([&] { runOnce(); }),
                      "Cannot allocate a new analysis directory.");
            EXPECT_EQ(runFoldersIn(analysisFolder).size(), 10000u);
            EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
        }
    }
}

// Failures in preparation reach the caller as they are, and no status file is written.
TEST(Run, PreparationFailures) {
    fixtures::TempDir dir;
    const fs::path video = dir / "clip.avi";
    writeTwoSquares(video, 5);
    std::ofstream(dir / "notes.avi") << "plain text, not a video\n";
    std::atomic<bool> cancel{false};
    auto runWith = [&](const fs::path& path, const Settings& s, const std::vector<Region>& rs) {
        return fixtures::messageOf(
            [&] { analysis::run(path.string(), s, rs, true, true, cancel, nullptr); });
    };

    EXPECT_EQ(runWith(dir / "notes.avi", whiteObjects(), {}),
              "Cannot open video: " + (dir / "notes.avi").string());
    EXPECT_EQ(runWith(dir / "missing.avi", whiteObjects(), {}),
              "Cannot open video: " + (dir / "missing.avi").string() +
                  ": No such file or directory");
    Settings late = whiteObjects();
    late.startFrame = 5; // the video has frames 0 to 4
    EXPECT_EQ(runWith(video, late, {}), "Start frame is beyond the end of the video.");
    EXPECT_EQ(runWith(video, whiteObjects(), {{1, 300, 0, 21, 10}}),
              "Region 1 is outside the video.");
    EXPECT_FALSE(fs::exists(dir / "clip_analysis"));
    EXPECT_FALSE(fs::exists(dir / "notes_analysis"));

    // An analysis folder that cannot be made (a file holds its name; permissions do not stop root).
    std::ofstream(dir / "clip_analysis") << "x";
    EXPECT_THROW(analysis::run(video.string(), whiteObjects(), {}, true, true, cancel, nullptr),
                 fs::filesystem_error);
    EXPECT_TRUE(fs::is_regular_file(dir / "clip_analysis"));
}

// A read-only folder beside the video: the analysis folder cannot be made. Permission bits do not
// stop root, so there the test is skipped (the test above covers the same path with a file).
// Permission bits do not stop root, so as root the run is tried in a child process that first
// gives up its rights to the unprivileged "nobody" account (uid and gid 65534). The child stops
// in preparation, before any parallel work, so forking a process with worker threads is safe.
TEST(Run, ReadOnlyVideoFolder) {
    fixtures::TempDir dir;
    fs::create_directory(dir / "videos");
    const fs::path video = dir / "videos" / "clip.avi";
    writeTwoSquares(video, 3);
    const auto readOnly = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                          fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(dir.path(), readOnly, fs::perm_options::add);
    fs::permissions(video, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::add);
    fs::permissions(dir / "videos", readOnly);

    // 0: the file system's error, as expected; 1: no error; 2: another error.
    auto attempt = [&] {
        std::atomic<bool> cancel{false};
        try {
            analysis::run(video.string(), whiteObjects(), {}, false, false, cancel, nullptr);
            return 1;
        } catch (const fs::filesystem_error&) {
            return 0;
        } catch (...) {
            return 2;
        }
    };
    EXPECT_EQ(fixtures::unprivileged(attempt), 0);
    fs::permissions(dir / "videos", fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(dir / "videos" / "clip_analysis"));
}

// ---------------------------------------------------------------------------------------------
// The walk's threads: decoding runs ahead of the run's thread within a fixed window, and a stop,
// a cut video or a failure met while frames are queued ends the run exactly as a walk that reads
// one frame after another.
// ---------------------------------------------------------------------------------------------

// Sees every frame the decoding thread is about to pass over or read; optionally throws there.
// Installed for one test and removed afterwards.
class DecodingProbe {
public:
    explicit DecodingProbe(std::function<void(int)> onFrame = nullptr) : onFrame_(onFrame) {
        analysis::detail::beforeDecoding = [this](int frame) {
            int seen = furthest.load();
            while (frame > seen && !furthest.compare_exchange_weak(seen, frame)) {
            }
            ++calls;
            if (onFrame_)
                onFrame_(frame);
        };
    }
    ~DecodingProbe() { analysis::detail::beforeDecoding = nullptr; }
    DecodingProbe(const DecodingProbe&) = delete;
    DecodingProbe& operator=(const DecodingProbe&) = delete;

    // Waits (ten seconds at most) until the decoding thread came to `frame`.
    bool reached(int frame) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (furthest.load() < frame) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    std::atomic<int> furthest{-1};
    std::atomic<int> calls{0};

private:
    std::function<void(int)> onFrame_;
};

// How far a run's decoding may go ahead of the frame in hand.
int aheadFor(int source, bool masks) {
    return static_cast<int>(
        analysis::detail::walkSize(source == analysis::ColorRange, masks).framesAhead);
}

std::string framesCsv(const std::vector<int>& frames) {
    std::string text = "frame_number\n";
    for (int f : frames)
        text += std::to_string(f) + "\n";
    return text;
}

// While the run's thread holds a frame, decoding fills the window and then waits: it never runs
// more than the window ahead of the frame in hand, for either source.
TEST(RunPipeline, DecodingRunsAheadWithinTheWindow) {
    for (int source : {analysis::ColorRange, analysis::BackgroundModel}) {
        SCOPED_TRACE(source);
        fixtures::TempDir dir;
        const fs::path video = dir / "clip.avi";
        writeTwoSquares(video, 30);
        Settings settings = whiteObjects();
        settings.source = source;
        settings.background.toFrame = 4;
        DecodingProbe probe;
        std::atomic<bool> cancel{false};
        int processed = 0;
        int furthestWhileHeld = -1;
        int worstLead = 0;
        const Result r =
            analysis::run(video.string(), settings, {}, true, false, cancel, [&](float p) {
                if (source == analysis::BackgroundModel && p <= 0.2f)
                    return; // training
                if (processed++ == 0) {
                    EXPECT_TRUE(probe.reached(aheadFor(source, false)));
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    furthestWhileHeld = probe.furthest.load();
                }
                worstLead = std::max(worstLead, probe.furthest.load() - (processed - 1));
            });
        EXPECT_EQ(furthestWhileHeld, aheadFor(source, false));
        EXPECT_LE(worstLead, aheadFor(source, false));
        EXPECT_EQ(r.processedFrames.size(), 30u);
        EXPECT_EQ(readStatus(r.runFolder).status, "complete");
    }
}

// A stop raised while frames after it are decoded and waiting: none of them is processed or
// written, and the decoding thread is gone when the run returns.
TEST(RunPipeline, StopWhileDecodingIsAhead) {
    for (int source : {analysis::ColorRange, analysis::BackgroundModel}) {
        SCOPED_TRACE(source);
        fixtures::TempDir dir;
        const fs::path video = dir / "clip.avi";
        writeTwoSquares(video, 30);
        Settings settings = whiteObjects();
        settings.source = source;
        settings.background.toFrame = 4;
        DecodingProbe probe;
        std::atomic<bool> cancel{false};
        int processed = 0;
        std::vector<float> reports;
        const Result r =
            analysis::run(video.string(), settings, {}, true, true, cancel, [&](float p) {
                reports.push_back(p);
                if (source == analysis::BackgroundModel && p <= 0.2f)
                    return;
                if (++processed == 3) {
                    ASSERT_TRUE(probe.reached(2 + aheadFor(source, true)));
                    cancel.store(true);
                }
            });
        const int callsAtReturn = probe.calls.load();
        EXPECT_TRUE(r.cancelled);
        EXPECT_FALSE(r.truncated);
        EXPECT_EQ(r.processedFrames, (std::vector<int>{0, 1, 2}));
        if (source == analysis::ColorRange) {
            EXPECT_EQ(r.blobs.size(), 6u);
        }
        EXPECT_EQ(reports.size(), source == analysis::BackgroundModel ? 5u + 3u : 3u);
        const fs::path runFolder(r.runFolder);
        EXPECT_EQ(readText(runFolder / "processed_frames.csv"), framesCsv({0, 1, 2}));
        EXPECT_EQ(readText(runFolder / "mask_metadata.csv"),
                  "roi_index,frame_number,mask_path\n"
                  "0,0,roi_0/masks/mask_frame_00000.png\n"
                  "0,1,roi_0/masks/mask_frame_00001.png\n"
                  "0,2,roi_0/masks/mask_frame_00002.png\n");
        EXPECT_EQ(listTree(runFolder / "roi_0" / "masks"),
                  (std::vector<std::string>{"mask_frame_00000.png", "mask_frame_00001.png",
                                            "mask_frame_00002.png"}));
        const Status status = readStatus(runFolder);
        EXPECT_EQ(status.status, "cancelled");
        EXPECT_EQ(status.processedFrames, 3);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(probe.calls.load(), callsAtReturn);
    }
}

// The decoding thread meets the cut while the frames before it still wait in the window: they are
// all processed, and the run ends truncated at the cut, or cancelled when a stop came first.
TEST(RunPipeline, CutVideoWithFramesQueued) {
    struct Case {
        int cut, frameStep;
        bool stop; // raised at the first frame, after the decoding thread met the cut
        std::vector<int> processed;
    };
    const std::vector<Case> cases = {
        {5, 1, false, {0, 1, 2, 3, 4}},       // frame 5 cannot be read
        {16, 3, false, {0, 3, 6, 9, 12, 15}}, // frame 16 cannot be passed over
        {5, 1, true, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cut << " " << c.frameStep << " " << c.stop);
        fixtures::TempDir dir;
        const fs::path video = dir / "cut.avi";
        writeTwoSquares(video, 30);
        cutBeforeFrame(video, c.cut);
        Settings settings = whiteObjects();
        settings.frameStep = c.frameStep;
        DecodingProbe probe;
        std::atomic<bool> cancel{false};
        std::vector<float> reports;
        const Result r =
            analysis::run(video.string(), settings, {}, true, false, cancel, [&](float p) {
                if (reports.empty()) {
                    EXPECT_TRUE(probe.reached(c.cut));
                    // Leaves the decoding thread time to hand the end over.
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    if (c.stop)
                        cancel.store(true);
                }
                reports.push_back(p);
            });
        EXPECT_EQ(probe.furthest.load(), c.cut);
        EXPECT_EQ(r.processedFrames, c.processed);
        EXPECT_EQ(r.truncated, !c.stop);
        EXPECT_EQ(r.cancelled, c.stop);
        EXPECT_EQ(reports.size(), c.processed.size());
        const Status status = readStatus(r.runFolder);
        if (c.stop) {
            EXPECT_EQ(status.status, "cancelled");
            EXPECT_EQ(status.error, "");
        } else {
            EXPECT_EQ(status.status, "truncated");
            EXPECT_EQ(status.error, "The video ended or could not be decoded at frame " +
                                        std::to_string(c.cut) + ".");
        }
        EXPECT_EQ(readText(fs::path(r.runFolder) / "processed_frames.csv"), framesCsv(c.processed));
    }
}

// The decoding thread itself fails, on a frame it reads or on one it passes over: the frames
// before it are processed and exported, and the failure takes the run's failure path there,
// with its own text. A failure that is no std::exception passes through without exports and
// status, as on one thread.
TEST(RunPipeline, DecodingThreadFailure) {
    struct Case {
        int failAt, frameStep;
        std::vector<int> processed;
    };
    for (const Case& c : std::vector<Case>{{7, 1, {0, 1, 2, 3, 4, 5, 6}}, {8, 3, {0, 3, 6}}}) {
        SCOPED_TRACE(c.failAt);
        fixtures::TempDir dir;
        const fs::path video = dir / "clip.avi";
        writeTwoSquares(video, 12);
        Settings settings = whiteObjects();
        settings.frameStep = c.frameStep;
        DecodingProbe probe([&](int frame) {
            if (frame == c.failAt)
                throw std::runtime_error("Decoder broke.");
        });
        std::atomic<bool> cancel{false};
        int reports = 0;
        const std::string text = fixtures::messageOf([&] {
            analysis::run(video.string(), settings, {}, true, true, cancel,
                          [&](float) { ++reports; });
        });
        const fs::path runFolder = onlyRunFolder(dir / "clip_analysis");
        EXPECT_EQ(text, "Decoder broke.\nRun folder: " + runFolder.string());
        EXPECT_EQ(reports, static_cast<int>(c.processed.size()));
        const Status status = readStatus(runFolder);
        EXPECT_EQ(status.status, "failed");
        EXPECT_EQ(status.error, "Decoder broke.");
        EXPECT_EQ(status.processedFrames, static_cast<int>(c.processed.size()));
        EXPECT_EQ(readText(runFolder / "processed_frames.csv"), framesCsv(c.processed));
        EXPECT_TRUE(fs::exists(runFolder / "trajectories.csv"));
        EXPECT_EQ(listTree(runFolder / "roi_0" / "masks").size(), c.processed.size());
    }

    fixtures::TempDir dir;
    const fs::path video = dir / "clip.avi";
    writeTwoSquares(video, 12);
    DecodingProbe probe([](int frame) {
        if (frame == 3)
            throw 42;
    });
    std::atomic<bool> cancel{false};
    EXPECT_THROW(analysis::run(video.string(), whiteObjects(), {}, true, false, cancel, nullptr),
                 int);
    const fs::path runFolder = onlyRunFolder(dir / "clip_analysis");
    EXPECT_EQ(readStatus(runFolder).status, "running");
    EXPECT_FALSE(fs::exists(runFolder / "processed_frames.csv"));
}

// A mask image that cannot be written deep into the run, with two regions and later frames
// already analysed: region 3's image and line of that frame are written, region 1's is not, and
// nothing of the later frames reaches the folder.
TEST(RunPipeline, MaskWriteFailureWhileFramesAreQueued) {
    fixtures::TempDir dir;
    const fs::path video = dir / "clip.avi";
    writeTwoSquares(video, 20);
    const std::vector<Region> regions = {{3, 0, 0, 320, 120}, {1, 160, 120, 160, 120}};
    DecodingProbe probe;
    fs::path runFolder;
    const std::string text = runWithFault(
        video, whiteObjects(), regions, true, true, runFolder, [&](const fs::path& folder) {
            fs::create_directories(folder / "roi_1" / "masks" / "mask_frame_00005.png");
            EXPECT_TRUE(probe.reached(aheadFor(analysis::ColorRange, true)));
        });
    ASSERT_FALSE(runFolder.empty());
    const std::string error = "Failed to save mask: " +
                              (runFolder / "roi_1" / "masks" / "mask_frame_00005.png").string() +
                              ": Is a directory";
    EXPECT_EQ(text, error + "\nRun folder: " + runFolder.string());
    const Status status = readStatus(runFolder);
    EXPECT_EQ(status.status, "failed");
    EXPECT_EQ(status.error, error);
    EXPECT_EQ(readText(runFolder / "processed_frames.csv"), framesCsv({0, 1, 2, 3, 4, 5}));
    std::string lines = "roi_index,frame_number,mask_path\n";
    for (int f = 0; f <= 5; ++f) {
        char name[32];
        std::snprintf(name, sizeof name, "mask_frame_%05d.png", f);
        lines += "3," + std::to_string(f) + ",roi_3/masks/" + name + "\n";
        if (f < 5)
            lines += "1," + std::to_string(f) + ",roi_1/masks/" + name + "\n";
    }
    EXPECT_EQ(readText(runFolder / "mask_metadata.csv"), lines);
    EXPECT_EQ(listTree(runFolder / "roi_3" / "masks").size(), 6u);
    EXPECT_EQ(listTree(runFolder / "roi_1" / "masks").size(), 6u); // five images, one folder
}

// The calling thread's generator ends where a walk on one thread leaves it: the KNN model draws
// from it for every frame it judges, so its state and the blobs match a plain loop over the same
// frames; a colour run leaves it alone.
TEST(RunPipeline, GeneratorStateAfterRun) {
    fixtures::TempDir dir;
    const fs::path video = dir / "bg.avi";
    fixtures::writeMovingSquare(video, 16, {160, 120}, 8, 40, 8, 24);
    Settings settings = whiteObjects();
    settings.source = analysis::BackgroundModel;
    settings.background.algorithm = analysis::KNN;
    settings.background.toFrame = 5;
    settings.frameStep = 2;
    std::atomic<bool> cancel{false};

    cv::theRNG().state = 777;
    const cv::Ptr<cv::BackgroundSubtractor> model =
        analysis::trainBackground(video.string(), settings.background, cancel, nullptr);
    ASSERT_TRUE(model);
    std::vector<analysis::Blob> expected;
    {
        cv::VideoCapture capture(video.string());
        cv::Mat frame;
        for (int f = 0; capture.read(frame); ++f) {
            if (f % 2 != 0)
                continue;
            const cv::Mat mask = analysis::makeMask(frame, settings, model);
            const std::vector<analysis::Blob> blobs = analysis::detect(mask, f, {}, 0);
            expected.insert(expected.end(), blobs.begin(), blobs.end());
        }
    }
    const std::uint64_t after = cv::theRNG().state;
    ASSERT_NE(after, 777u);

    cv::theRNG().state = 777;
    const Result r = analysis::run(video.string(), settings, {}, true, false, cancel, nullptr);
    EXPECT_EQ(cv::theRNG().state, after);
    ASSERT_EQ(r.blobs.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(r.blobs[i].frame, expected[i].frame);
        EXPECT_EQ(r.blobs[i].bbox, expected[i].bbox);
        EXPECT_EQ(r.blobs[i].area, expected[i].area);
    }

    cv::theRNG().state = 777;
    analysis::run(video.string(), whiteObjects(), {}, true, false, cancel, nullptr);
    EXPECT_EQ(cv::theRNG().state, 777u);
}

// ---------------------------------------------------------------------------------------------
// The walk without its threads: what a run does when they cannot be started, and the reference
// that the pipelined walk must match file for file.
// ---------------------------------------------------------------------------------------------

// While it lives, the walk threads of every run that `refuse` names fail to start the way
// std::thread fails when the system has no thread to give; the others start as usual.
class RefusedThreads {
public:
    using WalkThread = analysis::detail::WalkThread;
    explicit RefusedThreads(std::set<WalkThread> refuse)
        : saved_(analysis::detail::startWalkThread) {
        analysis::detail::startWalkThread = [this, refuse](WalkThread which,
                                                           std::function<void()> body) {
            if (refuse.count(which) == 0)
                return saved_(which, std::move(body));
            ++refused;
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        };
    }
    ~RefusedThreads() { analysis::detail::startWalkThread = saved_; }
    RefusedThreads(const RefusedThreads&) = delete;
    RefusedThreads& operator=(const RefusedThreads&) = delete;

    int refused = 0;

private:
    std::function<std::thread(WalkThread, std::function<void()>)> saved_;
};

// 130 frames of 192 by 144, enough for two verification images: two white squares and a white
// disc crossing each other at different speeds, a light grey square bouncing, and a dark grey
// block that stays (below the colour range's value, part of the background).
void writeBusyClip(const fs::path& path, int frames) {
    fixtures::writeVideo(path, frames, {192, 144}, 25.0, [](int i, cv::Mat& image) {
        cv::rectangle(image, cv::Rect(140, 100, 40, 30), cv::Scalar(90, 90, 90), cv::FILLED);
        cv::rectangle(image, cv::Rect((4 + 3 * i) % 170, 20, 16, 16), cv::Scalar(255, 255, 255),
                      cv::FILLED);
        cv::rectangle(image, cv::Rect((170 - 2 * i % 170 + 170) % 170, 28, 12, 12),
                      cv::Scalar(255, 255, 255), cv::FILLED);
        const int bounce = i % 80 < 40 ? i % 80 : 80 - i % 80;
        cv::rectangle(image, cv::Rect(30 + bounce * 2, 50 + bounce, 22, 18),
                      cv::Scalar(200, 200, 200), cv::FILLED);
        cv::circle(image, cv::Point(180 - (i * 5) % 170, 110), 9, cv::Scalar(255, 255, 255),
                   cv::FILLED);
    });
}

// Every file below the two run folders is the same, byte for byte, once each names its own folder
// where the other names its (a failure's message quotes a path of its run folder), and so is the
// list of them.
void expectSameFolders(const fs::path& a, const fs::path& b) {
    const std::vector<std::string> names = listTree(a);
    ASSERT_EQ(names, listTree(b));
    const auto named = [](std::string text, const fs::path& from, const fs::path& to) {
        for (size_t at = text.find(from.string()); at != std::string::npos;
             at = text.find(from.string(), at + to.string().size()))
            text.replace(at, from.string().size(), to.string());
        return text;
    };
    for (const std::string& name : names) {
        if (fs::is_regular_file(a / name)) {
            EXPECT_TRUE(named(readText(a / name), a, b) == readText(b / name))
                << name << " differs";
        }
    }
}

// Sets how many analysing threads a run starts, for one test.
class Analysers {
public:
    explicit Analysers(int count) { analysis::detail::walkAnalysers = count; }
    ~Analysers() { analysis::detail::walkAnalysers = 0; }
    Analysers(const Analysers&) = delete;
    Analysers& operator=(const Analysers&) = delete;
};

// The same run with all its threads (three analysing threads, and the frames' analyses made to
// end out of order), without the analysing threads, without the subtracting thread and without
// any: the folders match byte for byte, and so do the thrown text, the result and the calling
// thread's generator afterwards, for colour runs and both background models, with and without
// masks and regions, a video cut short, a stop, and a failure of each stage: the decoding, the
// subtractor, the analysis, a mask image and a verification image that cannot be written. With
// the decoding thread every frame is decoded off the calling thread; a background run's frames go
// through the subtractor on one thread of their own; and frames are analysed on the analysing
// threads. Without threads everything is done on the calling thread, and never before the run's
// thread came to the frame, and every file is synced there too.
TEST(OneThreadWalk, SameRunFolderAsPipelined) {
    const std::vector<Region> twoRegions = {{3, 0, 0, 192, 72}, {1, 96, 40, 96, 104}};
    enum Fault { None, Decoding, Subtracting, Analysing, MaskFile, VerificationFile };
    struct Case {
        const char* name;
        int source, algorithm;
        int startFrame, frameStep;
        bool withRegions, saveMasks;
        int cutBefore = -1; // the video ends before this frame, though its header lists all
        int stopAfter = -1; // the stop is raised once this many frames were processed
        Fault fault = None; // what fails at frame `faultAt`
        int faultAt = -1;
    };
    const int colour = analysis::ColorRange, model = analysis::BackgroundModel;
    const int mog2 = analysis::MOG2, knn = analysis::KNN;
    const std::vector<Case> cases = {
        {"colour, regions, every frame", colour, 0, 0, 1, true, true},
        {"colour, start 5, step 3, morphology", colour, 0, 5, 3, false, true},
        {"colour, no masks", colour, 0, 0, 1, true, false},
        {"MOG2, regions, step 2", model, mog2, 2, 2, true, true},
        {"MOG2, start 5, step 3, morphology, no masks", model, mog2, 5, 3, false, false},
        {"KNN, whole frame", model, knn, 0, 1, false, true},
        {"KNN, regions, no masks", model, knn, 1, 1, true, false},
        {"cut, read", colour, 0, 0, 1, true, true, 77},
        {"cut, passed over", colour, 0, 0, 4, false, true, 70},
        {"cut, KNN", model, knn, 0, 1, true, true, 77},
        {"stop", colour, 0, 0, 1, true, true, -1, 40},
        {"stop, KNN", model, knn, 0, 1, false, true, -1, 25},
        {"stop, MOG2, no masks", model, mog2, 0, 2, true, false, -1, 30},
        {"decoding fails", colour, 0, 0, 2, true, true, -1, -1, Decoding, 61},
        {"subtractor fails, KNN", model, knn, 0, 1, true, true, -1, -1, Subtracting, 44},
        {"analysis fails", colour, 0, 0, 1, true, true, -1, -1, Analysing, 50},
        {"analysis fails, MOG2", model, mog2, 1, 2, false, false, -1, -1, Analysing, 33},
        {"mask file fails", colour, 0, 0, 1, true, true, -1, -1, MaskFile, 57},
        {"mask file fails, KNN", model, knn, 0, 1, false, true, -1, -1, MaskFile, 31},
        {"verification file fails, KNN", model, knn, 0, 1, true, true, -1, -1, VerificationFile,
         100},
    };
    // The frames whose analysis ends only once the next sampled frame's has ended, when three
    // analysing threads run: so the run's thread gets them out of order, as on a busy machine.
    const std::set<int> heldBack = {1, 8}; // sampled frames, counted from 0
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixtures::TempDir dir;
        const fs::path video = dir / "clip.avi";
        writeBusyClip(video, 130);
        if (c.cutBefore >= 0)
            cutBeforeFrame(video, c.cutBefore);
        Settings settings = whiteObjects();
        settings.source = c.source;
        settings.background.algorithm = c.algorithm;
        settings.background.toFrame = 9;
        settings.startFrame = c.startFrame;
        settings.frameStep = c.frameStep;
        settings.minArea = 20;
        if (c.frameStep == 3)
            settings.morphology.push_back({cv::MORPH_OPEN, cv::MORPH_RECT, 3, 1, true});
        const std::vector<Region> regions = c.withRegions ? twoRegions : std::vector<Region>{};
        const bool background = c.source == analysis::BackgroundModel;
        const auto sampleOf = [&](int frame) { return (frame - c.startFrame) / c.frameStep; };
        // A folder in the way of the faulty frame's file: the mask image of the last region
        // (written after the first's), or the verification image.
        char name[40];
        std::snprintf(name, sizeof name,
                      c.fault == VerificationFile ? "verification_frame_%05d.png"
                                                  : "mask_frame_%05d.png",
                      c.faultAt);
        const fs::path faultyFile = c.fault == VerificationFile ? fs::path("screenshots") / name
                                    : c.withRegions             ? fs::path("roi_1") / "masks" / name
                                                    : fs::path("roi_0") / "masks" / name;
        const auto obstacle = [&](const fs::path& runFolder) {
            if (c.fault == MaskFile || c.fault == VerificationFile)
                fs::create_directories(runFolder / faultyFile);
        };
        const auto expectedError = [&](const fs::path& runFolder) {
            const std::string folderLine = "\nRun folder: " + runFolder.string();
            switch (c.fault) {
            case None:
                return std::string();
            case MaskFile:
                return "Failed to save mask: " + (runFolder / faultyFile).string() +
                       ": Is a directory" + folderLine;
            case VerificationFile:
                return "Failed to save verification frame: " + (runFolder / faultyFile).string() +
                       ": Is a directory" + folderLine;
            default:
                return "Broke at " + std::to_string(c.faultAt) + "." + folderLine;
            }
        };

        struct Outcome {
            Result result;
            std::string error;
            fs::path runFolder;
            std::uint64_t generator = 0; // the calling thread's, after the run
            std::set<std::thread::id> decodingThreads, subtractingThreads, analysingThreads;
            std::vector<std::pair<int, int>> analysedAndFurthest;
            std::vector<int> analysedOrder;
        };
        using WalkThread = analysis::detail::WalkThread;
        auto runOnce = [&](std::set<WalkThread> refuse) {
            Outcome out;
            std::mutex mutex; // the walk's threads add to the outcome
            std::condition_variable analysed;
            const bool holdBack = refuse.count(WalkThread::Analysing) == 0 &&
                                  (!background || refuse.count(WalkThread::Subtracting) == 0) &&
                                  refuse.count(WalkThread::Decoding) == 0;
            const auto fault = [&](Fault where, int frame) {
                if (c.fault == where && frame == c.faultAt)
                    throw std::runtime_error("Broke at " + std::to_string(frame) + ".");
            };
            DecodingProbe probe([&](int frame) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    out.decodingThreads.insert(std::this_thread::get_id());
                }
                fault(Decoding, frame);
            });
            analysis::detail::beforeSubtracting = [&](int frame) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    out.subtractingThreads.insert(std::this_thread::get_id());
                }
                fault(Subtracting, frame);
            };
            analysis::detail::beforeAnalysing = [&](int frame) { fault(Analysing, frame); };
            analysis::detail::afterAnalysing = [&](int frame) {
                std::unique_lock<std::mutex> lock(mutex);
                if (holdBack && heldBack.count(sampleOf(frame)) != 0) {
                    const int next = frame + c.frameStep;
                    analysed.wait_for(lock, std::chrono::seconds(10), [&] {
                        return std::count(out.analysedOrder.begin(), out.analysedOrder.end(),
                                          next) != 0;
                    });
                }
                out.analysingThreads.insert(std::this_thread::get_id());
                out.analysedAndFurthest.push_back({frame, probe.furthest.load()});
                out.analysedOrder.push_back(frame);
                analysed.notify_all();
            };
            const Analysers analysers(3);
            RefusedThreads refused(refuse);
            std::atomic<bool> cancel{false};
            int processed = 0;
            cv::theRNG().state = 12345; // KNN draws from it for every frame it judges
            const fs::path analysisFolder = dir / "clip_analysis";
            const std::vector<fs::path> earlier =
                fs::exists(analysisFolder) ? runFoldersIn(analysisFolder) : std::vector<fs::path>{};
            bool placed = false;
            out.error = fixtures::messageOf([&] {
                out.result = analysis::run(
                    video.string(), settings, regions, true, c.saveMasks, cancel, [&](float p) {
                        if (!placed) {
                            // The first report (training, or frame 0): the run's folder exists,
                            // the faulty frame's files are not written yet.
                            placed = true;
                            for (const fs::path& folder : runFoldersIn(analysisFolder))
                                if (std::count(earlier.begin(), earlier.end(), folder) == 0)
                                    obstacle(folder);
                        }
                        if (background && p <= 0.2f)
                            return; // training
                        if (++processed == c.stopAfter)
                            cancel.store(true);
                    });
            });
            out.generator = cv::theRNG().state;
            analysis::detail::beforeSubtracting = nullptr;
            analysis::detail::beforeAnalysing = nullptr;
            analysis::detail::afterAnalysing = nullptr;
            // The subtracting thread is tried for background runs, the analysing threads (the
            // first refused ends the attempts) for colour runs and background runs with a
            // subtracting thread, the decoding thread for every run.
            const int subtracting =
                background ? static_cast<int>(refuse.count(WalkThread::Subtracting)) : 0;
            const bool analysersTried = !background || subtracting == 0;
            const int tried =
                static_cast<int>(refuse.count(WalkThread::Decoding)) + subtracting +
                (analysersTried ? static_cast<int>(refuse.count(WalkThread::Analysing)) : 0) +
                static_cast<int>(refuse.count(WalkThread::Sync));
            EXPECT_EQ(refused.refused, tried);
            const std::string marker = "\nRun folder: ";
            out.runFolder =
                out.error.empty()
                    ? fs::path(out.result.runFolder)
                    : fs::path(out.error.substr(out.error.find(marker) + marker.size()));
            return out;
        };
        const Outcome pipelined = runOnce({});
        const Outcome noAnalysers = runOnce({WalkThread::Analysing});
        const Outcome noSubtractor = runOnce({WalkThread::Subtracting});
        const Outcome alone = runOnce({WalkThread::Decoding, WalkThread::Subtracting,
                                       WalkThread::Analysing, WalkThread::Sync});

        const std::set<std::thread::id> caller = {std::this_thread::get_id()};
        EXPECT_EQ(alone.decodingThreads, caller);
        EXPECT_EQ(alone.analysingThreads, caller);
        for (const auto& [frame, furthest] : alone.analysedAndFurthest)
            EXPECT_EQ(furthest, frame);
        for (const Outcome* threaded : {&pipelined, &noAnalysers, &noSubtractor}) {
            ASSERT_EQ(threaded->decodingThreads.size(), 1u);
            EXPECT_NE(threaded->decodingThreads, caller);
            EXPECT_EQ(threaded->analysingThreads.count(*threaded->decodingThreads.begin()), 0u);
        }
        EXPECT_EQ(noAnalysers.analysingThreads, caller);
        // With three analysing threads, the frames held back ended after the frame behind them,
        // and none was analysed on the calling thread.
        EXPECT_EQ(pipelined.analysingThreads.count(std::this_thread::get_id()), 0u);
        EXPECT_GE(pipelined.analysingThreads.size(), 2u);
        EXPECT_LE(pipelined.analysingThreads.size(), 3u);
        const std::vector<int>& order = pipelined.analysedOrder;
        const int firstHeld = c.startFrame + c.frameStep; // sampled frame 1
        const auto held = std::find(order.begin(), order.end(), firstHeld);
        const auto after = std::find(order.begin(), order.end(), firstHeld + c.frameStep);
        EXPECT_TRUE(held != order.end() && after < held) << "frames analysed in order";
        if (background) {
            EXPECT_EQ(alone.subtractingThreads, caller);
            EXPECT_EQ(noSubtractor.subtractingThreads, caller);
            EXPECT_EQ(noSubtractor.analysingThreads, caller);
            for (const Outcome* threaded : {&pipelined, &noAnalysers}) {
                ASSERT_EQ(threaded->subtractingThreads.size(), 1u);
                EXPECT_EQ(threaded->subtractingThreads.count(std::this_thread::get_id()), 0u);
                EXPECT_EQ(threaded->analysingThreads.count(*threaded->subtractingThreads.begin()),
                          0u);
            }
        } else {
            // Colour runs have no subtractor: refusing its thread changes nothing.
            EXPECT_TRUE(alone.subtractingThreads.empty());
            EXPECT_EQ(noSubtractor.analysingThreads.count(std::this_thread::get_id()), 0u);
        }

        EXPECT_EQ(alone.error, expectedError(alone.runFolder));
        if (c.fault != None) {
            EXPECT_EQ(readStatus(alone.runFolder).status, "failed");
        } else {
            EXPECT_EQ(alone.error, "");
            EXPECT_EQ(alone.result.cancelled, c.stopAfter >= 0);
            EXPECT_EQ(alone.result.truncated, c.cutBefore >= 0);
        }
        EXPECT_GT(readStatus(alone.runFolder).processedFrames, 10);
        for (const Outcome* threaded : {&pipelined, &noAnalysers, &noSubtractor}) {
            SCOPED_TRACE(threaded == &pipelined     ? "all threads"
                         : threaded == &noAnalysers ? "no analysing threads"
                                                    : "no subtracting thread");
            EXPECT_NE(threaded->runFolder, alone.runFolder);
            EXPECT_EQ(threaded->error, expectedError(threaded->runFolder));
            EXPECT_EQ(threaded->result.cancelled, alone.result.cancelled);
            EXPECT_EQ(threaded->result.truncated, alone.result.truncated);
            EXPECT_EQ(threaded->result.processedFrames, alone.result.processedFrames);
            EXPECT_EQ(threaded->generator, alone.generator);
            expectSameFolders(threaded->runFolder, alone.runFolder);
        }
    }
}

// A run's blobs, mask images and verification images are what the engine's public functions make
// of the frames one after another (makeMask, detect, and the region's outlines above the minimum
// area filled, encoded as PNG), byte for byte, its heatmap and trajectory pictures those of
// heatmapPicture and trajectoriesPicture over the first frame as decoded (not the verification
// image drawn on it), and the calling thread's generator ends where that
// walk leaves it: for a colour range with morphology, MOG2 and KNN, in two regions, with the
// analysing threads and without any thread. The run takes those steps apart on threads of its own
// (the colour mask band by band, the shadows dropped by a comparison, one contour search for the
// blobs and the images); this holds it to the functions the previews use.
TEST(OneThreadWalk, PicturesAndBlobsAreTheEngineFunctions) {
    fixtures::TempDir dir;
    const fs::path video = dir / "clip.avi";
    writeBusyClip(video, 130);
    const std::vector<Region> regions = {{3, 0, 0, 192, 72}, {1, 96, 40, 96, 104}};
    struct Case {
        const char* name;
        int source, algorithm;
    };
    const Case cases[] = {{"colour", analysis::ColorRange, 0},
                          {"MOG2", analysis::BackgroundModel, analysis::MOG2},
                          {"KNN", analysis::BackgroundModel, analysis::KNN}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings = whiteObjects();
        settings.source = c.source;
        settings.background.algorithm = c.algorithm;
        settings.background.toFrame = 9;
        settings.minArea = 20;
        settings.morphology.push_back({cv::MORPH_CLOSE, cv::MORPH_ELLIPSE, 5, 1, true});
        std::atomic<bool> cancel{false};

        // The functions, frame after frame, from the generator state the runs start with.
        cv::theRNG().state = 4242;
        cv::Ptr<cv::BackgroundSubtractor> model;
        if (c.source == analysis::BackgroundModel)
            model = analysis::trainBackground(video.string(), settings.background, cancel, {});
        std::vector<analysis::Blob> blobs;
        std::map<std::string, std::vector<uchar>> pictures; // by path in the run folder
        cv::VideoCapture capture(video.string());
        cv::Mat frame, first;
        char name[48];
        for (int f = 0; capture.read(frame); ++f) {
            if (f == 0)
                first = frame.clone(); // before its verification boxes

            const cv::Mat mask = analysis::makeMask(frame, settings, model);
            const std::vector<analysis::Blob> frameBlobs =
                analysis::detect(mask, f, regions, settings.minArea);
            blobs.insert(blobs.end(), frameBlobs.begin(), frameBlobs.end());
            for (const Region& region : regions) {
                cv::Mat image = cv::Mat::zeros(region.height, region.width, CV_8U);
                std::vector<std::vector<cv::Point>> contours;
                cv::findContours(mask(cv::Rect(region.x, region.y, region.width, region.height)),
                                 contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
                for (const std::vector<cv::Point>& contour : contours)
                    if (cv::contourArea(contour) > settings.minArea)
                        cv::drawContours(image, std::vector<std::vector<cv::Point>>{contour}, -1,
                                         cv::Scalar(255), cv::FILLED);
                std::snprintf(name, sizeof name, "roi_%d/masks/mask_frame_%05d.png", region.id, f);
                cv::imencode(".png", image, pictures[name]);
            }
            if (f % 100 == 0) {
                for (const analysis::Blob& blob : frameBlobs)
                    cv::rectangle(frame, blob.bbox, cv::Scalar(70, 220, 170), 2);
                std::snprintf(name, sizeof name, "screenshots/verification_frame_%05d.png", f);
                cv::imencode(".png", frame, pictures[name]);
            }
        }
        const std::uint64_t generator = cv::theRNG().state;
        ASSERT_EQ(pictures.size(), 2u * 130u + 2u);
        pictures["heatmap.png"];
        pictures["trajectories.png"];
        ASSERT_GT(blobs.size(), 300u);

        using WalkThread = analysis::detail::WalkThread;
        for (const bool threads : {true, false}) {
            SCOPED_TRACE(threads ? "all threads" : "one thread");
            const Analysers analysers(3);
            RefusedThreads refused(
                threads ? std::set<WalkThread>{}
                        : std::set<WalkThread>{WalkThread::Decoding, WalkThread::Subtracting,
                                               WalkThread::Analysing, WalkThread::Sync});
            cv::theRNG().state = 4242;
            const Result r =
                analysis::run(video.string(), settings, regions, true, true, cancel, nullptr);
            EXPECT_EQ(cv::theRNG().state, generator);
            ASSERT_EQ(r.blobs.size(), blobs.size());
            for (size_t i = 0; i < blobs.size(); ++i) {
                EXPECT_EQ(r.blobs[i].frame, blobs[i].frame);
                EXPECT_EQ(r.blobs[i].regionId, blobs[i].regionId);
                EXPECT_EQ(r.blobs[i].index, blobs[i].index);
                EXPECT_EQ(r.blobs[i].bbox, blobs[i].bbox);
                EXPECT_EQ(r.blobs[i].area, blobs[i].area);
                EXPECT_EQ(r.blobs[i].centroid, blobs[i].centroid);
            }
            // The run's own pictures over the first frame as it was decoded.
            cv::imencode(".png", analysis::heatmapPicture(r, first), pictures["heatmap.png"]);
            cv::imencode(".png", analysis::trajectoriesPicture(r, first),
                         pictures["trajectories.png"]);
            size_t files = 0;
            for (const auto& entry : fs::recursive_directory_iterator(r.runFolder))
                files += entry.path().extension() == ".png";
            EXPECT_EQ(files, pictures.size());
            for (const auto& [path, bytes] : pictures) {
                const std::string written = readText(fs::path(r.runFolder) / path);
                EXPECT_TRUE(written == std::string(bytes.begin(), bytes.end())) << path;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The disk: a run's final status is recorded whatever fills up, its files reach the disk before
// that status does, and long paths get their temporaries.
// ---------------------------------------------------------------------------------------------

// Lines of "mask_metadata.csv" after its header: each whole, each naming a mask that exists and
// decodes at `maskSize`. Returns how many there are.
size_t expectWholeMaskLines(const fs::path& runFolder, cv::Size maskSize) {
    const std::string text = readText(runFolder / "mask_metadata.csv");
    if (text.empty())
        return 0;
    EXPECT_EQ(text.back(), '\n') << "ends in half a line: " << text.substr(text.rfind('\n') + 1);
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "roi_index,frame_number,mask_path");
    size_t count = 0;
    int frame = -1;
    while (std::getline(lines, line) && !lines.eof()) {
        char expected[64];
        std::snprintf(expected, sizeof expected, "0,%zu,roi_0/masks/mask_frame_%05zu.png", count,
                      count);
        EXPECT_EQ(line, expected);
        frame = static_cast<int>(count++);
    }
    if (frame >= 0) {
        char name[32];
        std::snprintf(name, sizeof name, "mask_frame_%05d.png", frame);
        const cv::Mat last =
            cv::imread((runFolder / "roi_0" / "masks" / name).string(), cv::IMREAD_UNCHANGED);
        EXPECT_EQ(last.size(), maskSize) << "the last listed mask, " << name;
    }
    return count;
}

// A real full disk: the video's folder is a 2 MiB tmpfs filled until only some pages are left,
// and a tracking run with masks then fills the rest. Wherever the disk fills up (a mask, a
// verification frame, "mask_metadata.csv": with this build's PNG encoder, 108 pages end at the
// 101st verification frame and 116 at the mask list, the others at a mask), the run fails with
// that file and the system's reason,
// "run_status.json" says "failed" with that error (its space was held when the run began), and
// "mask_metadata.csv" holds whole lines whose masks exist and decode. No temporary stays.
TEST(RunFullDisk, FinalStatusIsRecordedWhateverFillsUp) {
    fixtures::TempDir dir;
    const fs::path clip = dir / "clip.avi";
    writeTwoSquares(clip, 200);
    const std::string refused = fixtures::withOwnMounts(dir / "probe", [&] {
        for (const std::uintmax_t pagesLeft : {20, 40, 60, 108, 112, 116}) {
            SCOPED_TRACE(std::to_string(pagesLeft) + " pages left");
            const fs::path disk = dir / ("disk" + std::to_string(pagesLeft));
            fixtures::mountTmpfs(disk, 2048);
            // The video stays on the real disk; its run folder goes beside the link.
            fs::create_symlink(clip, disk / "clip.avi");
            fixtures::fillLeaving(disk, pagesLeft);

            std::atomic<bool> cancel{false};
            const std::string text = fixtures::messageOf([&] {
                analysis::run((disk / "clip.avi").string(), whiteObjects(), {}, true, true, cancel,
                              nullptr);
            });
            const fs::path runFolder = onlyRunFolder(disk / "clip_analysis");
            const std::string marker = "\nRun folder: " + runFolder.string();
            ASSERT_GE(text.size(), marker.size()) << text;
            ASSERT_EQ(text.substr(text.size() - marker.size()), marker) << text;
            const std::string error = text.substr(0, text.size() - marker.size());
            const std::string reason = ": No space left on device";
            ASSERT_GE(error.size(), reason.size());
            EXPECT_EQ(error.substr(error.size() - reason.size()), reason) << error;
            bool known = false;
            for (const std::string& start :
                 {"Failed to save mask: " + (runFolder / "roi_0" / "masks").string() + "/",
                  "Failed to save verification frame: " + (runFolder / "screenshots").string() +
                      "/",
                  "Write failed: " + (runFolder / "mask_metadata.csv").string() + ":"})
                known = known || error.rfind(start, 0) == 0;
            EXPECT_TRUE(known) << error;

            const Status status = readStatus(runFolder);
            EXPECT_EQ(status.status, "failed");
            EXPECT_EQ(status.error, error);
            const size_t listed = expectWholeMaskLines(runFolder, {320, 240});
            // The frame whose file found the disk full is counted; its mask may be listed.
            EXPECT_GE(status.processedFrames, static_cast<int>(listed));
            EXPECT_LE(status.processedFrames, static_cast<int>(listed) + 1);
            for (const auto& entry : fs::recursive_directory_iterator(runFolder))
                EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
            ::umount(disk.c_str());
        }
    });
    if (!refused.empty())
        GTEST_SKIP() << "Mounting a small tmpfs is not permitted here (" << refused << ")";
}

// What pandas makes of each file with read_csv, as the README's example reads a run's tables:
// its columns joined by commas, a space and its number of rows; or "!" and the error.
std::vector<std::string> readWithPandas(const std::vector<fs::path>& files) {
    static const char* const kReader = R"(
import sys, pandas
for path in sys.argv[1:]:
    try:
        table = pandas.read_csv(path)
        print(','.join(table.columns) + ' ' + str(len(table)))
    except Exception as e:
        print('!' + type(e).__name__ + ': ' + ascii(str(e)))
)";
    std::vector<std::string> args = {"-I", "-c", kReader};
    for (const fs::path& file : files)
        args.push_back(file.string());
    const fixtures::CommandOutcome python = fixtures::runCommand(PELLORIN_PYTHON3, args);
    EXPECT_EQ(python.exitCode, 0) << python.err;
    std::vector<std::string> lines;
    std::istringstream text(python.out);
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    EXPECT_EQ(lines.size(), files.size()) << python.out << python.err;
    lines.resize(files.size());
    return lines;
}

// A masks run on a disk with little room left when it begins, the video's folder a 2 MiB tmpfs
// filled until that much is free: whatever write the disk refuses first, "mask_metadata.csv"
// holds its header and whole lines, and pandas reads it; or, when not even its header fits, the
// run fails at the header with the writer's message and there is no list at all. (With 20 KiB the
// project, the final status's held space and "running" take all five pages; from 24 KiB on the
// header fits and a mask fills the disk.) The header and lines used to wait in a buffer, and the
// first refused write cut the file back to its last whole line: 0 bytes, which pandas refuses.
TEST(RunFullDisk, MaskListAlwaysHasItsHeader) {
    fixtures::TempDir dir;
    const fs::path clip = dir / "clip.avi";
    writeTwoSquares(clip, 60);
    const std::string refused = fixtures::withOwnMounts(dir / "probe", [&] {
        std::vector<fs::path> lists;
        std::vector<std::string> expected;
        for (const int kib : {20, 24, 32, 48, 64, 128}) {
            SCOPED_TRACE(std::to_string(kib) + " KiB free");
            const fs::path disk = dir / ("disk" + std::to_string(kib));
            fixtures::mountTmpfs(disk, 2048);
            fs::create_symlink(clip, disk / "clip.avi");
            fixtures::fillLeaving(disk, kib / 4);

            std::atomic<bool> cancel{false};
            const std::string text = fixtures::messageOf([&] {
                analysis::run((disk / "clip.avi").string(), whiteObjects(), {}, true, true, cancel,
                              nullptr);
            });
            const fs::path runFolder = onlyRunFolder(disk / "clip_analysis");
            const Status status = readStatus(runFolder);
            EXPECT_EQ(status.status, "failed");
            EXPECT_EQ(text, status.error + "\nRun folder: " + runFolder.string());
            const fs::path list = runFolder / "mask_metadata.csv";
            if (!fs::exists(list)) {
                EXPECT_EQ(status.error,
                          "Write failed: " + list.string() + ": No space left on device");
                EXPECT_EQ(status.processedFrames, 0);
                continue;
            }
            lists.push_back(list);
            expected.push_back("roi_index,frame_number,mask_path " +
                               std::to_string(expectWholeMaskLines(runFolder, {320, 240})));
        }
        EXPECT_GE(lists.size(), 5u) << "the header did not fit where it should";
        // In this thread, the only one that sees the disks.
        EXPECT_EQ(readWithPandas(lists), expected);
    });
    if (!refused.empty())
        GTEST_SKIP() << "Mounting a small tmpfs is not permitted here (" << refused << ")";
}

// A run that fails before its "running" status is on the disk leaves nothing it made: a real full
// disk (a tmpfs, with a limit on its inodes for the folders) refuses in turn the run folder, the
// project, the final status's held space and the "running" status. The run throws the file
// system's or the writer's own message, with no run folder to name, and the disk holds what it
// held before: the analysis folder goes too when this run made it, and stays, with the runs in it,
// when it was there before. (The run folder, its "project.json" and the analysis folder stayed.)
// Pages: "project.json" takes one, the held status three (twice the "running" text and 8 KiB, in
// whole pages), "running" one.
TEST(RunFullDisk, ARunThatFailsBeforeRunningLeavesNothing) {
    fixtures::TempDir dir;
    const fs::path clip = dir / "clip.avi";
    writeTwoSquares(clip, 5);
    const FixedRunFolderClock clock(1718000000000);
    const std::string runName = "clip_analysis/run-1718000000000-0";
    const std::string noSpace = ": No space left on device";
    struct Case {
        const char* what;
        bool earlierRun;     // clip_analysis/run-1-0 is there before
        int inodesLeft;      // -1: no limit but the tmpfs's own
        int pagesLeft;       // -1: the rest of the 2 MiB
        std::string failure; // the message, "%" standing for the run folder
    };
    const Case cases[] = {
        {"the run folder", false, 1, -1, ""},
        {"the run folder, beside earlier runs", true, 0, -1, ""},
        {"project.json", false, -1, 0, "Write failed: %/project.json" + noSpace},
        {"project.json, beside earlier runs", true, -1, 0,
         "Write failed: %/project.json" + noSpace},
        {"the held status", false, -1, 1, "Cannot write %/run_status.json" + noSpace},
        {"the running status", false, -1, 4, "Write failed: %/run_status.json" + noSpace},
    };
    const std::string refused = fixtures::withOwnMounts(dir / "probe", [&] {
        int n = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const fs::path disk = dir / ("disk" + std::to_string(n++));
            fixtures::mountTmpfs(disk, 2048, 64);
            // The video stays on the real disk; its run folder goes beside the link.
            fs::create_symlink(clip, disk / "clip.avi");
            if (c.earlierRun)
                fs::create_directories(disk / "clip_analysis" / "run-1-0");
            if (c.pagesLeft >= 0)
                fixtures::fillLeaving(disk, static_cast<std::uintmax_t>(c.pagesLeft));
            if (c.inodesLeft >= 0)
                fixtures::fillInodesLeaving(disk, static_cast<std::uintmax_t>(c.inodesLeft));
            const std::vector<std::string> before = listTree(disk);

            std::atomic<bool> cancel{false};
            const std::string text = fixtures::messageOf([&] {
                analysis::run((disk / "clip.avi").string(), whiteObjects(), {}, true, true, cancel,
                              nullptr);
            });
            const fs::path runFolder = disk / runName;
            std::string failure = c.failure;
            if (failure.empty()) // the file system's own words, as std::filesystem puts them
                failure = fs::filesystem_error("cannot create directory", runFolder,
                                               std::make_error_code(std::errc::no_space_on_device))
                              .what();
            else
                failure.replace(failure.find('%'), 1, runFolder.string());
            EXPECT_EQ(text, failure);
            EXPECT_EQ(listTree(disk), before);
            ::umount(disk.c_str());
        }
    });
    if (!refused.empty())
        GTEST_SKIP() << "Mounting a small tmpfs is not permitted here (" << refused << ")";
}

// Ends a process of the test's own when it goes out of scope, unless it was waited for.
struct OwnChild {
    pid_t pid = -1;
    ~OwnChild() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// A run killed (SIGKILL) while it works leaves a "mask_metadata.csv" that pandas reads: its header
// alone when the kill comes before the first frame's line (the run is held in its copy of the test
// as the first frame is about to be analysed), the header and the three frames' lines after three
// frames (held at the third progress report). Before, the header waited in the buffer with the
// first frame's lines, and a run killed before them left 0 bytes.
TEST(RunKilled, MaskListReadsWithItsHeader) {
    if (const char* argument = fixtures::childArgument()) {
        // The copy: "<frames> <folder>"; it runs until it is held, and waits there to be killed.
        const std::string text = argument;
        const int frames = std::atoi(text.c_str());
        const fs::path folder = text.substr(text.find(' ') + 1);
        const auto hold = [&] {
            fixtures::writeText(folder / "held", "");
            for (;;)
                ::pause();
        };
        if (frames == 0)
            analysis::detail::beforeAnalysing = [&](int) { hold(); };
        int reports = 0;
        std::atomic<bool> cancel{false};
        analysis::run((folder / "clip.avi").string(), whiteObjects(), {}, true, true, cancel,
                      [&](float) {
                          if (++reports == frames)
                              hold();
                      });
        ADD_FAILURE() << "the run ended without being held";
        return;
    }
    fixtures::TempDir dir;
    std::vector<fs::path> lists;
    std::vector<std::string> expected;
    for (const int frames : {0, 3}) {
        SCOPED_TRACE(std::to_string(frames) + " frames before the kill");
        const fs::path folder = dir / std::to_string(frames);
        fs::create_directory(folder);
        writeTwoSquares(folder / "clip.avi", 10);
        OwnChild child{fixtures::startThisTest(std::to_string(frames) + " " + folder.string())};
        ASSERT_GT(child.pid, 0);
        // However long a loaded machine takes to get there; a copy that ended is a failure.
        int status = 0;
        while (!fs::exists(folder / "held")) {
            ASSERT_EQ(::waitpid(child.pid, &status, WNOHANG), 0) << "the copy ended first";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
        ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
        child.pid = -1;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        const fs::path runFolder = onlyRunFolder(folder / "clip_analysis");
        EXPECT_EQ(readStatus(runFolder).status, "running");
        lists.push_back(runFolder / "mask_metadata.csv");
        expected.push_back("roi_index,frame_number,mask_path " + std::to_string(frames));
        EXPECT_EQ(expectWholeMaskLines(runFolder, {320, 240}), static_cast<size_t>(frames));
    }
    EXPECT_EQ(readWithPandas(lists), expected);
}

// Run folders whose paths leave little room. At 4052 characters the longest name,
// screenshots/verification_frame_00000.png, ends at 4093, below the system's limit (4095): every
// temporary has a longer name than its file, yet each is made inside its open folder, so the run
// completes (with the temporary's whole path, one character too long, it failed). At 4065 (a
// video path of 4040 characters) the first mask's path is 4098 characters long: no program could
// open that mask by its path, so it is not made, and the run fails there with the reason.
TEST(Run, RunFoldersNearThePathLimit) {
    fixtures::TempDir dir;
    writeTwoSquares(dir / "clip.avi", 3);
    const FixedRunFolderClock clock(1718000000000);
    const std::string runName = "/clip_analysis/run-1718000000000-0";
    for (const size_t runLength : {4052, 4065}) {
        SCOPED_TRACE(runLength);
        // The video's folder: names of 200 characters, then one to make up the length.
        std::string folder = (dir / std::to_string(runLength)).string();
        const size_t length = runLength - runName.size();
        while (folder.size() + 201 < length)
            folder += "/" + std::string(200, 'd');
        folder += "/" + std::string(length - folder.size() - 1, 'e');
        ASSERT_EQ(folder.size(), length);
        fs::create_directories(folder);
        const fs::path video = fs::path(folder) / "clip.avi";
        fs::create_symlink(dir / "clip.avi", video);
        const fs::path runFolder = folder + runName;

        std::atomic<bool> cancel{false};
        const std::string text = fixtures::messageOf([&] {
            analysis::run(video.string(), whiteObjects(), {}, true, true, cancel, nullptr);
        });
        if (runLength == 4052) {
            EXPECT_EQ(text, "");
            EXPECT_EQ(readStatus(runFolder).status, "complete");
            EXPECT_EQ(readText(runFolder / "processed_frames.csv"), "frame_number\n0\n1\n2\n");
            EXPECT_EQ(expectWholeMaskLines(runFolder, {320, 240}), 3u);
            EXPECT_FALSE(
                cv::imread((runFolder / "screenshots" / "verification_frame_00000.png").string())
                    .empty());
        } else {
            const fs::path mask = runFolder / "roi_0" / "masks" / "mask_frame_00000.png";
            ASSERT_EQ(mask.string().size(), 4098u);
            EXPECT_EQ(text, "Failed to save mask: " + mask.string() +
                                ": File name too long\nRun folder: " + runFolder.string());
            EXPECT_TRUE(fs::is_empty(runFolder / "roi_0" / "masks"));
            EXPECT_EQ(readText(runFolder / "mask_metadata.csv"),
                      "roi_index,frame_number,mask_path\n");
        }
    }
}

// A path as strace quoted it in `arguments`: the `n`th quoted string (0 for the first), joined to
// the folder of the descriptor before it when it is relative ("3</run>, \"a.tmp\"" gives
// "/run/a.tmp"); "" when there is none.
std::string quotedPath(const std::string& arguments, int n) {
    size_t open = std::string::npos, close = 0;
    for (int k = 0; k <= n; ++k) {
        open = arguments.find('"', k == 0 ? 0 : close + 1);
        if (open == std::string::npos)
            return "";
        close = arguments.find('"', open + 1);
        if (close == std::string::npos)
            return "";
    }
    const std::string path = arguments.substr(open + 1, close - open - 1);
    if (path.rfind('/', 0) == 0)
        return fs::path(path).lexically_normal().string();
    // The descriptor's path that strace put in <> just before the string.
    const size_t end = arguments.rfind('>', open);
    const size_t start = end == std::string::npos ? end : arguments.rfind('<', end);
    if (start == std::string::npos)
        return "";
    return (fs::path(arguments.substr(start + 1, end - start - 1)) / path)
        .lexically_normal()
        .string();
}

// The descriptor's path that strace put after the first argument, or "".
std::string descriptorPath(const fixtures::SystemCall& c) {
    const size_t open = c.arguments.find('<');
    const size_t comma = c.arguments.find(',');
    if (open == std::string::npos || (comma != std::string::npos && comma < open))
        return "";
    return c.arguments.substr(open + 1, c.arguments.find('>', open) - open - 1);
}

// The folders in which a successful call made, renamed or removed an entry.
std::vector<std::string> foldersChangedBy(const fixtures::SystemCall& c) {
    if (c.result < 0)
        return {};
    std::vector<std::string> paths;
    if (c.name == "mkdir" || c.name == "mkdirat" || c.name == "unlink" || c.name == "unlinkat" ||
        ((c.name == "openat" || c.name == "open") &&
         c.arguments.find("O_CREAT") != std::string::npos))
        paths = {quotedPath(c.arguments, 0)};
    else if (c.name.rfind("rename", 0) == 0)
        paths = {quotedPath(c.arguments, 0), quotedPath(c.arguments, 1)};
    std::vector<std::string> folders;
    for (const std::string& path : paths) {
        if (!path.empty())
            folders.push_back(fs::path(path).parent_path().string());
    }
    return folders;
}

// Checks what a run with masks in two regions that ended in `runFolder` (of the video in
// `videoFolder`, which had no analysis folder yet) did, from the system calls strace saw: nothing
// synced a whole file system; every file of the run folder was synced after its last write, and
// every folder that got a new entry after the last one, all before the final status was renamed
// over "run_status.json"; the final status's space was held before the first mask; and the status
// itself was written into that space, synced, renamed and its folder synced.
void expectSyncedBeforeFinalStatus(const std::vector<fixtures::SystemCall>& calls,
                                   const fs::path& videoFolder, const fs::path& runFolder) {
    const std::string run = runFolder.string();
    for (const fixtures::SystemCall& c : calls) {
        EXPECT_NE(c.name, "syncfs") << "a whole file system was synced: " << c.arguments;
        EXPECT_NE(c.name, "sync") << "every file system was synced";
    }
    const auto synced = [](const fixtures::SystemCall& c) {
        return (c.name == "fsync" || c.name == "fdatasync") && c.result == 0;
    };

    // The final status: the last rename over "run_status.json", and the temporary it came from.
    size_t finalRename = calls.size();
    std::string held;
    for (size_t i = 0; i < calls.size(); ++i) {
        const fixtures::SystemCall& c = calls[i];
        if (c.name.rfind("rename", 0) == 0 && c.result == 0 &&
            quotedPath(c.arguments, 1) == run + "/run_status.json") {
            finalRename = i;
            held = quotedPath(c.arguments, 0);
        }
    }
    ASSERT_LT(finalRename, calls.size()) << "no rename over run_status.json";

    // Every file, by its name or by a temporary of the writer's ("<name>.<16 hex digits>.tmp").
    std::vector<fs::path> files, folders = {videoFolder, runFolder.parent_path(), runFolder};
    for (const auto& entry : fs::recursive_directory_iterator(runFolder)) {
        if (entry.is_directory())
            folders.push_back(entry.path());
        else if (entry.path().filename() != "run_status.json")
            files.push_back(entry.path());
    }
    ASSERT_GT(files.size(), 5u);
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.string());
        const std::string name = file.string();
        const auto isFile = [&](const std::string& path) {
            return path == name ||
                   (path.rfind(name + ".", 0) == 0 && path.size() == name.size() + 21 &&
                    path.compare(path.size() - 4, 4, ".tmp") == 0);
        };
        size_t lastWrite = calls.size(), sync = calls.size();
        for (size_t i = 0; i < finalRename; ++i) {
            const fixtures::SystemCall& c = calls[i];
            if ((c.name == "write" || c.name == "pwrite64") && c.result > 0 &&
                isFile(descriptorPath(c)))
                lastWrite = i;
        }
        ASSERT_LT(lastWrite, calls.size()) << "never written";
        for (size_t i = lastWrite + 1; i < finalRename && sync == calls.size(); ++i) {
            if (synced(calls[i]) && isFile(descriptorPath(calls[i])))
                sync = i;
        }
        EXPECT_LT(sync, finalRename) << "not synced after its last write, before the final status";
    }
    // The video's folder, the analysis folder, the run folder, "screenshots", and each region's
    // folder and mask folder.
    size_t changedFolders = 0;
    for (const fs::path& folder : folders) {
        SCOPED_TRACE(folder.string());
        const std::string name = folder.string();
        size_t lastChange = calls.size(), sync = calls.size();
        for (size_t i = 0; i < finalRename; ++i) {
            const std::vector<std::string> changed = foldersChangedBy(calls[i]);
            if (std::find(changed.begin(), changed.end(), name) != changed.end())
                lastChange = i;
        }
        if (lastChange == calls.size())
            continue; // a folder in the way of a mask
        ++changedFolders;
        for (size_t i = lastChange + 1; i < finalRename && sync == calls.size(); ++i) {
            if (synced(calls[i]) && descriptorPath(calls[i]) == name)
                sync = i;
        }
        EXPECT_LT(sync, finalRename)
            << "not synced after its last new entry (" << calls[lastChange].name << "("
            << calls[lastChange].arguments << ")), before the final status";
    }
    EXPECT_EQ(changedFolders, 8u);

    size_t heldCreated = calls.size(), heldAllocated = calls.size(), firstMask = calls.size();
    size_t heldWritten = calls.size(), heldSynced = calls.size(), folderSynced = calls.size();
    for (size_t i = 0; i < calls.size(); ++i) {
        const fixtures::SystemCall& c = calls[i];
        const std::string path = descriptorPath(c);
        if (c.name == "openat" && c.result >= 0 && quotedPath(c.arguments, 0) == held &&
            heldCreated == calls.size())
            heldCreated = i;
        if (c.name == "fallocate" && path == held && c.result >= 0)
            heldAllocated = i;
        if (c.name == "openat" && c.arguments.find("mask_frame_") != std::string::npos &&
            firstMask == calls.size())
            firstMask = i;
        if (c.name == "pwrite64" && path == held && c.result >= 0)
            heldWritten = i;
        if (c.name == "fsync" && path == held && c.result >= 0)
            heldSynced = i;
        if (c.name == "fsync" && path == run && c.result >= 0 && i > finalRename)
            folderSynced = std::min(folderSynced, i);
    }
    EXPECT_LT(heldCreated, firstMask) << "the final status's space was not held from the start";
    EXPECT_LT(heldAllocated, firstMask) << "the final status's space was not allocated";
    EXPECT_LT(heldWritten, heldSynced);
    EXPECT_LT(heldSynced, finalRename) << "the final status was renamed before its sync";
    EXPECT_LT(folderSynced, calls.size()) << "the run folder was not synced after the rename";
}

// The system calls of whole runs with masks in two regions, as strace sees them on every thread
// (see expectSyncedBeforeFinalStatus): a complete run; the same when no thread can be started to
// sync the pictures, so that the run's thread syncs each itself; and a run that fails at frame 3,
// whose mask's name a folder takes, and syncs on its way out what it wrote until then. Before,
// a run synced whole file systems (syncfs), which writes out every other program's files too.
TEST(RunDurability, EverythingIsOnTheDiskBeforeTheFinalStatus) {
    struct Case {
        const char* name;
        bool syncThreads;
        bool failAtFrame3;
    };
    const Case cases[] = {
        {"complete", true, false},
        {"no threads to sync", false, false},
        {"failed", true, true},
    };
    const std::vector<Region> regions = {{3, 0, 0, 320, 120}, {1, 160, 120, 160, 120}};
    if (const char* traced = fixtures::tracedArgument()) {
        const std::string argument = traced;
        const Case& c = cases[std::stoi(argument.substr(argument.rfind('|') + 1))];
        const fs::path video = fs::path(argument.substr(0, argument.rfind('|'))) / "clip.avi";
        std::set<analysis::detail::WalkThread> refuse;
        if (!c.syncThreads)
            refuse.insert(analysis::detail::WalkThread::Sync);
        RefusedThreads refused(refuse);
        fs::path runFolder;
        const std::string text = runWithFault(
            video, whiteObjects(), regions, true, true, runFolder, [&](const fs::path& folder) {
                if (c.failAtFrame3)
                    fs::create_directories(folder / "roi_3" / "masks" / "mask_frame_00003.png");
            });
        EXPECT_EQ(text.empty(), !c.failAtFrame3) << text;
        EXPECT_EQ(refused.refused, c.syncThreads ? 0 : 1);
        return;
    }
    for (size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].name);
        fixtures::TempDir dir;
        const fs::path videoFolder = fs::canonical(dir.path());
        writeTwoSquares(videoFolder / "clip.avi", 5);
        std::string why;
        const std::vector<fixtures::SystemCall> calls = fixtures::traceThisTest(
            videoFolder.string() + "|" + std::to_string(k),
            "open,openat,write,pwrite64,fsync,fdatasync,syncfs,sync,fallocate,ftruncate,close,"
            "rename,renameat,renameat2,mkdir,mkdirat,unlink,unlinkat",
            why);
        if (calls.empty())
            GTEST_SKIP() << why;
        const fs::path runFolder = onlyRunFolder(videoFolder / "clip_analysis");
        ASSERT_EQ(readStatus(runFolder).status, cases[k].failAtFrame3 ? "failed" : "complete");
        expectSyncedBeforeFinalStatus(calls, videoFolder, runFolder);
    }
}

} // namespace
