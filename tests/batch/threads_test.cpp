// pellorin-batch under a limit on threads, as a user's `ulimit -u` or a container's pids.max
// sets one: from one thread (the batch's main thread alone) up to a little below what a run uses.
// The batch must end by itself, never abort (TBB ended it with "pthread_create has failed") nor
// hang (GStreamer waited for good for a thread it could not start); each video ends complete with
// the files it has without the limit, or failed with a message; no run folder stays "running".
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "analysis/analysis.h"
#include "tests/batch/batch_program.h"
#include "tests/support/fixtures.h"

namespace {

namespace fs = std::filesystem;

// A clip in a codec whose FFmpeg decoder starts threads of its own as it opens (H.264, else
// MPEG-4), which then fails to open when they cannot all start. False when neither can be written.
bool writeThreadedClip(const fs::path& path) {
    for (const char* fourcc : {"avc1", "mp4v"}) {
        cv::VideoWriter writer(path.string(), cv::CAP_FFMPEG,
                               cv::VideoWriter::fourcc(fourcc[0], fourcc[1], fourcc[2], fourcc[3]),
                               25.0, cv::Size(160, 120));
        if (!writer.isOpened())
            continue;
        for (int i = 0; i < 30; ++i) {
            cv::Mat image = cv::Mat::zeros(120, 160, CV_8UC3);
            cv::rectangle(image, cv::Rect(10 + 3 * i, 40, 24, 24), cv::Scalar(255, 255, 255),
                          cv::FILLED);
            writer.write(image);
        }
        return true;
    }
    return false;
}

// The videos of one batch, in a folder of its own: two MJPG clips, a threaded clip and a text
// file named .mp4 (which every back end is asked about, GStreamer's too).
struct Videos {
    fixtures::TempDir dir;
    std::vector<fs::path> videos;
    fs::path text = dir / "notes.mp4";
    explicit Videos(const fs::path& threaded) {
        videos = {dir / "a.avi", dir / "b.avi", dir / "c.mp4", text};
        fixtures::writeMovingSquare(videos[0], 40, cv::Size(160, 120), 4, 30, 2, 20);
        fixtures::writeMovingSquare(videos[1], 25, cv::Size(96, 64), 2, 10, 1, 12);
        fs::copy_file(threaded, videos[2]);
        fixtures::writeText(text, "not a video\n");
    }
};

// Every file of a run folder with the batch's own folder in its text (the video's path in
// "project.json" and "run_status.json") written as "DIR", so that runs of copies in two folders
// compare byte for byte.
std::map<std::string, std::string> filesOf(const fs::path& runFolder, const fs::path& dir) {
    std::map<std::string, std::string> files = batchtest::filesOf(runFolder);
    for (auto& [name, bytes] : files)
        for (std::size_t at = bytes.find(dir.string()); at != std::string::npos;
             at = bytes.find(dir.string(), at + 3))
            bytes.replace(at, dir.string().size(), "DIR");
    return files;
}

// What goes before a program run under a limit on threads: under AddressSanitizer, no leak check
// at its end, which needs a thread of its own that the limit would refuse (the check then ends
// the program as a sanitizer report would).
std::vector<std::string> underLimit() {
#if defined(__SANITIZE_ADDRESS__)
    const char* options = std::getenv("ASAN_OPTIONS");
    return {"env",
            std::string("ASAN_OPTIONS=") + (options != nullptr ? options : "") + ":detect_leaks=0"};
#else
    return {};
#endif
}

struct Ended {
    std::string status, error;
    fs::path folder;
};

// One batch of `videos` with `project`'s settings, as user `uid` under a limit of `limit` threads
// (0: none); each video's line by its file name. Fails the calling test when the batch did not
// end by itself, with exit code 0 or 1, within its time.
std::map<std::string, Ended> runBatch(const Videos& videos, const fs::path& project,
                                      const std::vector<std::string>& options, unsigned uid,
                                      int limit, const std::string& where) {
    for (const auto& entry : fs::recursive_directory_iterator(videos.dir.path()))
        EXPECT_EQ(::chown(entry.path().c_str(), uid, uid), 0) << entry.path();
    EXPECT_EQ(::chown(videos.dir.path().c_str(), uid, uid), 0);
    batchtest::Launch launch;
    launch.args = {"--project", project.string()};
    launch.args.insert(launch.args.end(), options.begin(), options.end());
    launch.args.push_back(videos.dir.path().string());
    if (limit > 0)
        launch.wrapper = {"prlimit", "--nproc=" + std::to_string(limit), "--"};
    // Root passes the limit: the batch runs as a user of its own, alone under it.
    for (const std::string& word :
         {std::string("setpriv"), "--reuid=" + std::to_string(uid),
          "--regid=" + std::to_string(uid), std::string("--clear-groups"), std::string("--")})
        launch.wrapper.push_back(word);
    if (limit > 0)
        for (const std::string& word : underLimit())
            launch.wrapper.push_back(word);
    launch.timeoutSeconds = 240;
    const batchtest::Outcome outcome = batchtest::runBatch(launch);
    EXPECT_EQ(outcome.signal, 0) << where << ": " << outcome;
    EXPECT_TRUE(outcome.exitCode == 0 || outcome.exitCode == 1) << where << ": " << outcome;
    std::map<std::string, Ended> runs;
    for (const auto& row : batchtest::resultRows(outcome))
        if (row.size() == 6)
            runs[fs::path(row[0]).filename().string()] = {row[1], row[5], row[4]};
    EXPECT_EQ(runs.size(), videos.videos.size()) << where << ": " << outcome;
    return runs;
}

// The limits, from the batch's main thread alone to a little below what one run of these videos
// uses on this machine: eight threads that sync its files, FFmpeg's decoding threads (one per
// processor) and OpenCV's loop threads (one per processor but one), its decoding and analysing
// threads and its own.
std::vector<int> limits() {
    const int processors = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const int run = 2 * processors + 12;
    std::vector<int> all = {1, 2, 3, 4, 6, 9, 13, run * 2 / 3, run - 3};
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
}

// The threads the program has before it starts a run: its main thread, and ThreadSanitizer's
// own when the program is built with it.
#if defined(__SANITIZE_THREAD__)
constexpr int kOwnThreads = 2;
#else
constexpr int kOwnThreads = 1;
#endif

struct Project {
    const char* what;
    analysis::Settings settings;
    std::vector<std::string> options;
};

TEST(ThreadLimit, NoAbortNoHangAndEachVideoCompleteAsWithoutItOrFailedWithAMessage) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to run the batch as a user of its own under the limit";
    fixtures::TempDir dir;
    const fs::path threaded = dir / "threaded.mp4";
    ASSERT_TRUE(writeThreadedClip(threaded)) << "no codec to write a threaded clip with";
    // A colour run makes its masks on OpenCV's loop threads; a background run with masks uses
    // every thread a run has: training on a capture of its own, the subtracting and analysing
    // threads, and the subtractor's loops.
    analysis::Settings background = fixtures::whiteObjects();
    background.source = analysis::BackgroundModel;
    background.background.toFrame = 9;
    const Project projects[] = {
        {"colour", fixtures::whiteObjects(), {"--jobs", "3"}},
        {"background, masks", background, {"--jobs", "3", "--masks"}},
    };
    // Users of their own, one per batch, so that batches run side by side each under its own
    // limit: RLIMIT_NPROC counts every thread of the user.
    unsigned nextUid = 0x6a000000u + static_cast<unsigned>(::getpid() % 0x10000) * 64u;

    for (const Project& project : projects) {
        SCOPED_TRACE(project.what);
        const fs::path projectFile = dir / (std::string(project.what) + ".json");
        batchtest::writeProject(projectFile, threaded, project.settings);
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);

        // Without a limit: every video but the text file complete.
        Videos unlimited(threaded);
        const auto reference =
            runBatch(unlimited, projectFile, project.options, nextUid++, 0, "no limit");
        for (const fs::path& video : unlimited.videos) {
            const Ended& run = reference.at(video.filename().string());
            EXPECT_EQ(run.status, video == unlimited.text ? "failed" : "complete") << video;
        }

        std::mutex mutex;
        std::vector<std::thread> batches;
        for (const int limit : limits()) {
            const unsigned uid = nextUid++;
            batches.emplace_back([&, limit, uid] {
                const std::string where = "limit " + std::to_string(limit);
                Videos limited(threaded);
                const auto runs =
                    runBatch(limited, projectFile, project.options, uid, limit, where);
                for (const fs::path& video : limited.videos) {
                    const std::string name = video.filename().string();
                    if (runs.count(name) == 0)
                        continue;
                    const Ended& run = runs.at(name);
                    if (run.status == "complete") {
                        const fs::path expected = reference.at(name).folder;
                        EXPECT_TRUE(filesOf(run.folder, limited.dir.path()) ==
                                    filesOf(expected, unlimited.dir.path()))
                            << where << ": " << name << " ran to other files than without it";
                    } else {
                        EXPECT_EQ(run.status, "failed") << where << ": " << name;
                        EXPECT_FALSE(run.error.empty()) << where << ": " << name;
                        // Given a thread for its run, an MJPG clip (whose decoder starts no
                        // threads) always completes: every other thread gives way.
                        EXPECT_FALSE(limit >= kOwnThreads + 1 && video.extension() == ".avi")
                            << where << ": " << name << " failed: " << run.error;
                    }
                    // Nothing left "running", whatever happened.
                    for (const fs::path& folder : batchtest::runsOf(video)) {
                        const std::string status = batchtest::statusOf(folder);
                        EXPECT_TRUE(status == "complete" || status == "failed")
                            << where << ": " << folder << " reads " << status;
                    }
                }
                std::lock_guard<std::mutex> lock(mutex);
                std::ostringstream line;
                line << where << ":";
                for (const auto& [name, run] : runs)
                    line << " " << name << " " << run.status;
                std::printf("%s\n", line.str().c_str());
            });
        }
        for (std::thread& batch : batches)
            batch.join();
    }
}

} // namespace
