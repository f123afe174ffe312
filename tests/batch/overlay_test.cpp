// pellorin-batch's annotated videos, the program run as a user runs it: --overlay writes
// overlay.mp4 into each run folder after its run, --overlay-only for run folders that exist. Read
// back with OpenCV (frames, size, rate) and the CSV lines with Python's csv module; SIGTERM during
// an export, a run folder on a full tmpfs, a run folder whose video is gone: the promised line,
// exit status and file, and never a temporary left behind. Command lines that make no sense.
#include <atomic>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "analysis/analysis.h"
#include "tests/batch/batch_program.h"
#include "tests/support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using batchtest::runBatch;

constexpr double kFps = 25.0;

// A white square of side 24 moving right by 2 px a frame over a grey ground, at 25 fps.
void writeClip(const fs::path& video, int frames, cv::Size size) {
    fixtures::writeVideo(video, frames, size, kFps, [](int i, cv::Mat& m) {
        m.setTo(cv::Scalar::all(40));
        cv::rectangle(m, cv::Rect(10 + 2 * (i % 100), 40, 24, 24), cv::Scalar::all(255),
                      cv::FILLED);
    });
}

// Noise under a moving white square: costly to encode, so that an export lasts long enough to be
// stopped, and big, so that it fills a small disk.
void writeNoisyClip(const fs::path& video, int frames, cv::Size size) {
    cv::RNG random(7);
    fixtures::writeVideo(video, frames, size, kFps, [&](int i, cv::Mat& m) {
        random.fill(m, cv::RNG::UNIFORM, 0, 120);
        cv::rectangle(m, cv::Rect(10 + (i % 200), 40, 40, 40), cv::Scalar::all(255), cv::FILLED);
    });
}

analysis::Settings squareSettings(int frameStep) {
    analysis::Settings settings = fixtures::whiteObjects(frameStep);
    settings.minArea = 300;
    return settings;
}

// A tracking run of `video` in-process: its run folder, as a run of the window or the batch
// leaves it.
analysis::Result runOf(const fs::path& video, int frameStep) {
    const std::atomic<bool> cancel{false};
    return analysis::run(video.string(), squareSettings(frameStep), {}, true, false, cancel,
                         nullptr);
}

struct Video {
    int frames = -1;
    cv::Size size;
    double fps = 0;
    bool lastDecodes = false;
};

// A video read back as a player reads it: what its header says, and whether its last frame
// decodes.
Video readBack(const fs::path& file) {
    Video video;
    cv::VideoCapture capture(file.string(), cv::CAP_FFMPEG);
    if (!capture.isOpened())
        return video;
    video.frames = static_cast<int>(capture.get(cv::CAP_PROP_FRAME_COUNT));
    video.size = cv::Size(static_cast<int>(capture.get(cv::CAP_PROP_FRAME_WIDTH)),
                          static_cast<int>(capture.get(cv::CAP_PROP_FRAME_HEIGHT)));
    video.fps = capture.get(cv::CAP_PROP_FPS);
    cv::Mat last;
    video.lastDecodes = video.frames > 0 && capture.set(cv::CAP_PROP_POS_FRAMES, video.frames - 1) &&
                        capture.read(last) && last.size() == video.size;
    return video;
}

// Temporaries of the writers left in `folder`: any name that holds ".tmp".
std::vector<std::string> leftovers(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().find(".tmp") != std::string::npos)
            names.push_back(entry.path().filename().string());
    return names;
}

// --overlay-only's lines after its header, which must be the header.
std::vector<std::vector<std::string>> overlayRows(const batchtest::Outcome& outcome) {
    std::vector<std::vector<std::string>> rows = batchtest::csvRows(outcome.out);
    EXPECT_FALSE(rows.empty()) << outcome;
    if (rows.empty())
        return rows;
    EXPECT_EQ(rows.front(), (std::vector<std::string>{"run_folder", "status", "video", "error"}));
    rows.erase(rows.begin());
    for (const auto& row : rows)
        EXPECT_EQ(row.size(), 4u) << outcome;
    return rows;
}

// --- --overlay ---------------------------------------------------------------------------------

TEST(BatchOverlay, EachRunFolderGetsTheVideoOfItsFrames) {
    struct Case {
        std::vector<std::string> options;
        cv::Size size; // of the video written
    };
    // Frames of 162x122 halve to 81x61, which H.264 (even sides only) writes as 80x60.
    const Case cases[] = {{{"--overlay"}, cv::Size(162, 122)},
                          {{"--overlay", "--overlay-half", "--overlay-trail", "0.5"},
                           cv::Size(80, 60)},
                          // A region analysis follows no objects: its boxes are drawn.
                          {{"--overlay", "--regions"}, cv::Size(162, 122)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.back());
        fixtures::TempDir dir;
        // Sampled every third frame: a's last sample is frame 39 of 41, b's frame 60 of 61, so
        // their videos hold frames 0..39 and 0..60.
        const fs::path a = dir / "a.avi", b = dir / "b.avi";
        writeClip(a, 41, cv::Size(162, 122));
        writeClip(b, 61, cv::Size(162, 122));
        const fs::path project = batchtest::writeProject(dir / "p.json", a, squareSettings(3),
                                                         {{1, 0, 0, 162, 122}});
        std::vector<std::string> args = {"--project", project.string(), "--jobs", "2"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(dir.path().string());
        const batchtest::Outcome outcome = runBatch(args);
        ASSERT_EQ(outcome.exitCode, 0) << outcome;
        const auto rows = batchtest::resultRows(outcome);
        for (const auto& [video, frames] : {std::pair{a, 40}, std::pair{b, 61}}) {
            SCOPED_TRACE(video.filename().string());
            const std::vector<std::string> row = batchtest::rowOf(rows, video);
            ASSERT_EQ(row.size(), 6u) << outcome;
            EXPECT_EQ(row[1], "complete");
            EXPECT_EQ(row[5], "") << "the run's line says nothing of a whole video";
            const fs::path written = fs::path(row[4]) / "overlay.mp4";
            const Video back = readBack(written);
            EXPECT_EQ(back.frames, frames);
            EXPECT_EQ(back.size, c.size);
            EXPECT_DOUBLE_EQ(back.fps, kFps);
            EXPECT_TRUE(back.lastDecodes);
            EXPECT_TRUE(leftovers(row[4]).empty());
            EXPECT_NE(outcome.err.find("Wrote " + written.string() + ": frames 0 to " +
                                       std::to_string(frames - 1) + " (H.264, " +
                                       std::to_string(c.size.width) + "x" +
                                       std::to_string(c.size.height) + ", 25 fps)."),
                      std::string::npos)
                << outcome;
        }
    }
}

// A run whose folder lies on a disk with room for the run's files but not for its video: the run
// keeps its status, its line says why the video is missing, and the exit code says that
// something asked for is not there.
TEST(BatchOverlay, AVideoThatCannotBeWrittenKeepsTheRunAndMakesTheExitCodeOne) {
    fixtures::TempDir dir;
    const fs::path video = dir / "noisy.avi";
    writeNoisyClip(video, 150, cv::Size(320, 240));
    const fs::path project = batchtest::writeProject(dir / "p.json", video, squareSettings(50));
    // The room a run folder takes without its video, in whole pages as tmpfs counts: a first run.
    ASSERT_EQ(runBatch({"--project", project.string(), video.string()}).exitCode, 0);
    std::uintmax_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "noisy_analysis"))
        bytes += entry.is_regular_file() ? (entry.file_size() + 4095) / 4096 * 4096 : 4096;
    batchtest::Outcome outcome;
    const std::string refused = fixtures::withOwnMounts(dir / "probe", [&] {
        // The run folder goes into "noisy_analysis", here a disk of its own with room for the
        // run's files and 128 KiB more, less than the video of 150 frames of noise takes. It
        // hides the first run.
        fixtures::mountTmpfs(dir / "noisy_analysis", static_cast<int>(bytes / 1024) + 128);
        outcome = runBatch({"--project", project.string(), "--overlay", video.string()});
        const std::vector<fs::path> runs = batchtest::runsOf(video);
        ASSERT_EQ(runs.size(), 1u) << outcome;
        EXPECT_EQ(batchtest::statusOf(runs[0]), "complete");
        EXPECT_FALSE(fs::exists(runs[0] / "overlay.mp4"));
        EXPECT_TRUE(leftovers(runs[0]).empty());
        ASSERT_EQ(outcome.exitCode, 1) << outcome;
        const std::vector<std::string> row = batchtest::rowOf(batchtest::resultRows(outcome), video);
        ASSERT_EQ(row.size(), 6u) << outcome;
        EXPECT_EQ(row[1], "complete");
        EXPECT_EQ(row[5], "Overlay video: Cannot write " + (runs[0] / "overlay.mp4").string() +
                              ": No space left on device");
    });
    if (!refused.empty())
        GTEST_SKIP() << "Mounting a small tmpfs is not permitted here (" << refused << ")";
}

// --- --overlay-only ----------------------------------------------------------------------------

TEST(BatchOverlay, OverlayOnlyWritesTheVideosOfRunFoldersAndSaysWhichFailed) {
    fixtures::TempDir dir;
    const fs::path kept = dir / "kept.avi", gone = dir / "gone.avi";
    writeClip(kept, 31, cv::Size(160, 120));
    writeClip(gone, 31, cv::Size(160, 120));
    // Every fifth frame: frames 0..30, 31 of them.
    const analysis::Result keptRun = runOf(kept, 5);
    const analysis::Result goneRun = runOf(gone, 5);
    fs::remove(gone);
    const fs::path notARun = dir / "empty";
    fs::create_directories(notARun);

    const batchtest::Outcome outcome = runBatch(
        {"--overlay-only", goneRun.runFolder, keptRun.runFolder, notARun.string()});
    EXPECT_EQ(outcome.exitCode, 1) << outcome;
    const auto rows = overlayRows(outcome);
    ASSERT_EQ(rows.size(), 3u) << outcome;
    // In the order named.
    EXPECT_EQ(rows[0], (std::vector<std::string>{
                           goneRun.runFolder, "failed", "",
                           "Cannot open the run's video: " + gone.string() +
                               ": No such file or directory"}));
    const std::string written = (fs::path(keptRun.runFolder) / "overlay.mp4").string();
    EXPECT_EQ(rows[1], (std::vector<std::string>{keptRun.runFolder, "written", written, ""}));
    EXPECT_EQ(rows[2][0], notARun.string());
    EXPECT_EQ(rows[2][1], "failed");
    EXPECT_NE(rows[2][3].find("project.json"), std::string::npos) << rows[2][3];

    const Video back = readBack(written);
    EXPECT_EQ(back.frames, 31);
    EXPECT_EQ(back.size, cv::Size(160, 120));
    EXPECT_TRUE(back.lastDecodes);
    EXPECT_FALSE(fs::exists(fs::path(goneRun.runFolder) / "overlay.mp4"));
    for (const fs::path& folder : {fs::path(goneRun.runFolder), fs::path(keptRun.runFolder), notARun})
        EXPECT_TRUE(leftovers(folder).empty()) << folder;
    EXPECT_NE(outcome.err.find("1 of 3 overlay videos made, 2 failed"), std::string::npos)
        << outcome;
}

// A run folder copied onto a disk too small for its video: the message, and nothing left there.
TEST(BatchOverlay, OverlayOnlyOnAFullDiskSaysSoAndLeavesNothing) {
    fixtures::TempDir dir;
    const fs::path video = dir / "noisy.avi";
    writeNoisyClip(video, 150, cv::Size(320, 240));
    const analysis::Result run = runOf(video, 50);
    batchtest::Outcome outcome;
    const std::string refused = fixtures::withOwnMounts(dir / "probe", [&] {
        const fs::path disk = dir / "disk";
        fixtures::mountTmpfs(disk, 512);
        const fs::path folder = disk / "run";
        fs::create_directories(folder);
        for (const char* name : {"project.json", "run_status.json", "blob_properties.csv",
                                 "processed_frames.csv", "trajectories.csv", "roi_counts.csv"})
            if (fs::exists(fs::path(run.runFolder) / name))
                fs::copy_file(fs::path(run.runFolder) / name, folder / name);
        const auto before = batchtest::filesOf(folder);
        outcome = runBatch({"--overlay-only", folder.string()});
        EXPECT_EQ(outcome.exitCode, 1) << outcome;
        const auto rows = overlayRows(outcome);
        ASSERT_EQ(rows.size(), 1u) << outcome;
        EXPECT_EQ(rows[0], (std::vector<std::string>{
                               folder.string(), "failed", "",
                               "Cannot write " + (folder / "overlay.mp4").string() +
                                   ": No space left on device"}));
        EXPECT_EQ(batchtest::filesOf(folder), before);
    });
    if (!refused.empty())
        GTEST_SKIP() << "Mounting a small tmpfs is not permitted here (" << refused << ")";
}

// --- A stop signal during an export ------------------------------------------------------------

// SIGTERM while the video is being written, after the run in --overlay, and in --overlay-only: the
// video keeps the frames written and plays to its last one, the line says which frames it holds,
// and the program ends by the signal (a shell sees 143).
TEST(BatchOverlay, SigtermStopsTheExportWhichKeepsAShorterVideoThatPlays) {
    struct Case {
        bool only; // --overlay-only; else --overlay
    };
    for (const Case c : {Case{false}, Case{true}}) {
        SCOPED_TRACE(c.only ? "--overlay-only" : "--overlay");
        fixtures::TempDir dir;
        const fs::path video = dir / "noisy.avi";
        // Frames 0..600 sampled every 100th: a quick run, a long export.
        writeNoisyClip(video, 601, cv::Size(320, 240));
        fs::path folder;
        batchtest::Launch launch;
        if (c.only) {
            folder = runOf(video, 100).runFolder;
            launch.args = {"--overlay-only", folder.string()};
        } else {
            const fs::path project =
                batchtest::writeProject(dir / "p.json", video, squareSettings(100));
            launch.args = {"--project", project.string(), "--overlay", video.string()};
        }
        // The temporary holds more than a frame's worth of encoded noise: frames are written.
        launch.when = [&] {
            const std::vector<fs::path> runs = batchtest::runsOf(video);
            if (runs.size() != 1)
                return false;
            for (const auto& entry : fs::directory_iterator(runs[0]))
                if (entry.path().filename().string().find(".tmp.mp4") != std::string::npos &&
                    entry.file_size() > 200 * 1024)
                    return true;
            return false;
        };
        launch.act = [](pid_t pid) { kill(pid, SIGTERM); };
        const batchtest::Outcome outcome = runBatch(launch);
        EXPECT_EQ(outcome.signal, SIGTERM) << outcome;
        EXPECT_FALSE(outcome.coreDumped);
        const std::vector<fs::path> runs = batchtest::runsOf(video);
        ASSERT_EQ(runs.size(), 1u);
        const fs::path written = runs[0] / "overlay.mp4";
        const Video back = readBack(written);
        ASSERT_GT(back.frames, 0) << outcome;
        ASSERT_LT(back.frames, 601) << outcome;
        EXPECT_TRUE(back.lastDecodes);
        EXPECT_TRUE(leftovers(runs[0]).empty());
        const std::string said = "Stopped at frame " + std::to_string(back.frames - 1) + ": " +
                                 written.string() + " holds frames 0 to " +
                                 std::to_string(back.frames - 1) + ".";
        if (c.only) {
            const auto rows = overlayRows(outcome);
            ASSERT_EQ(rows.size(), 1u) << outcome;
            EXPECT_EQ(rows[0], (std::vector<std::string>{runs[0].string(), "stopped",
                                                         written.string(), said}));
        } else {
            // The run itself had ended: its status stays, its line says what the video holds.
            EXPECT_EQ(batchtest::statusOf(runs[0]), "complete");
            const std::vector<std::string> row =
                batchtest::rowOf(batchtest::resultRows(outcome), video);
            ASSERT_EQ(row.size(), 6u) << outcome;
            EXPECT_EQ(row[1], "complete");
            EXPECT_EQ(row[5], "Overlay video: " + said);
        }
    }
}

// --- The command line --------------------------------------------------------------------------

TEST(BatchOverlay, OptionsThatMakeNoSenseTogetherAreRefused) {
    fixtures::TempDir dir;
    const fs::path video = dir / "a.avi";
    writeClip(video, 5, cv::Size(64, 64));
    const std::string project =
        batchtest::writeProject(dir / "p.json", video, squareSettings(1)).string();
    struct Case {
        std::vector<std::string> args;
        std::string message; // the first line on standard error
    };
    const Case cases[] = {
        {{"--overlay-only"}, "--overlay-only needs at least one run folder"},
        {{"--overlay-only", "--project", project, "r"}, "--project excludes --overlay-only"},
        {{"--overlay-only", "--summarize", "r"}, "--summarize excludes --overlay-only"},
        {{"--overlay", "--overlay-only", "r"}, "--overlay excludes --overlay-only"},
        {{"--overlay", "--summarize", "r"}, "--summarize excludes --overlay"},
        {{"--overlay-half", "--project", project},
         "--overlay-half and --overlay-trail need --overlay or --overlay-only"},
        {{"--overlay", "--overlay-trail", "-1", "--project", project},
         "--overlay-trail must be a number of seconds, 0 or more (0: the last 60 frames), for "
         "example 2.5: -1"},
        {{"--overlay-only", "--overlay-trail", "nan", "r"},
         "--overlay-trail must be a number of seconds, 0 or more (0: the last 60 frames), for "
         "example 2.5: nan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const batchtest::Outcome outcome = runBatch(c.args);
        EXPECT_EQ(outcome.exitCode, 2) << outcome;
        EXPECT_EQ(outcome.err.substr(0, outcome.err.find('\n')), c.message) << outcome;
        EXPECT_EQ(outcome.out, "");
    }
    EXPECT_TRUE(batchtest::runsOf(video).empty());
}

} // namespace
