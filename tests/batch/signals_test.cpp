// Stop signals during a batch: SIGINT, SIGTERM, SIGHUP and SIGQUIT stop every running run as
// "Stop" does (each ends "cancelled" with its exports written, none stays "running"), start no
// other, print the CSV lines of the runs that ended and end the program by that signal (a shell
// sees 130, 143, 129, 131), without a core dump. Before any run, while the project, the list or
// the first video is read, a stop signal ends the program at once, however long that read waits.
// A signal ignored at start, as under nohup, stays ignored.
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "analysis/analysis.h"
#include "tests/batch/batch_program.h"
#include "tests/support/fixtures.h"
#include "tests/support/stalled_files.h"

namespace {

namespace fs = std::filesystem;
using batchtest::runBatch;

// The run of `video` has saved the mask of frame 50: under way, and far from its end.
bool underWay(const fs::path& video) {
    const std::vector<fs::path> runs = batchtest::runsOf(video);
    return runs.size() == 1 && fs::exists(runs[0] / "roi_0" / "masks" / "mask_frame_00050.png");
}

// `count` copies of a clip of `frames` frames in `folder`, in their sorted order.
std::vector<fs::path> writeClips(const fs::path& folder, int count, int frames) {
    fs::create_directories(folder);
    std::vector<fs::path> videos;
    for (int i = 0; i < count; ++i) {
        const fs::path video = folder / ("clip" + std::to_string(i) + ".avi");
        if (i == 0)
            fixtures::writeMovingSquare(video, frames, cv::Size(160, 120), 0, 40, 0, 20);
        else
            fs::copy_file(videos[0], video);
        videos.push_back(video);
    }
    return videos;
}

// SIGQUIT (Ctrl+\ on a terminal) ended the program at once before, by its default action: the
// runs stayed "running", and a core file was left behind.
TEST(StopSignals, StopTheRunningRunsStartNoOtherAndEndByTheSignal) {
    fixtures::TempDir clips;
    const std::vector<fs::path> originals = writeClips(clips / "originals", 1, 3000);
    // A core dump would show: in the exit status, and as a file "core" in the working folder.
    const fixtures::CoreDumps cores;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(signal));
        fixtures::TempDir dir;
        std::vector<fs::path> videos;
        for (int i = 0; i < 6; ++i) {
            videos.push_back(dir / ("clip" + std::to_string(i) + ".avi"));
            fs::copy_file(originals[0], videos.back());
        }
        const fs::path project =
            batchtest::writeProject(dir / "set.json", videos[0], fixtures::whiteObjects());
        batchtest::Launch launch;
        launch.args = {"--project", project.string(), "--jobs",
                       "2",         "--masks",        dir.path().string()};
        // Both runs of the first two videos are under way.
        launch.when = [&] { return underWay(videos[0]) && underWay(videos[1]); };
        launch.act = [signal](pid_t pid) { kill(pid, signal); };
        launch.workDir = dir.path();
        const batchtest::Outcome outcome = runBatch(launch);
        EXPECT_EQ(outcome.signal, signal) << outcome;
        EXPECT_FALSE(outcome.coreDumped);
        for (const auto& entry : fs::directory_iterator(dir.path()))
            EXPECT_NE(entry.path().filename().string().rfind("core", 0), 0u) << entry.path();

        const auto rows = batchtest::resultRows(outcome);
        ASSERT_EQ(rows.size(), 2u) << outcome;
        for (int i = 0; i < 2; ++i) {
            const std::vector<std::string> row = batchtest::rowOf(rows, videos[i]);
            ASSERT_EQ(row.size(), 6u) << outcome;
            EXPECT_EQ(row[1], "cancelled");
            const int frames = std::stoi(row[2]);
            EXPECT_GT(frames, 50);
            EXPECT_LT(frames, 3000) << "stopped, not run to its end";
            const std::vector<fs::path> runs = batchtest::runsOf(videos[i]);
            ASSERT_EQ(runs.size(), 1u);
            EXPECT_EQ(row[4], runs[0].string());
            EXPECT_EQ(batchtest::statusOf(runs[0]), "cancelled");
            // Exports written, with the frames the line counts.
            const std::string processed = fixtures::readText(runs[0] / "processed_frames.csv");
            EXPECT_EQ(std::count(processed.begin(), processed.end(), '\n'), frames + 1);
            EXPECT_TRUE(fs::exists(runs[0] / "trajectories.csv"));
        }
        for (int i = 2; i < 6; ++i)
            EXPECT_TRUE(batchtest::runsOf(videos[i]).empty()) << videos[i] << " was started";
    }
}

struct Phase {
    const char* what;
    // Sets `launch` up, in `dir`, to stay in its phase for good; the descriptors in `held` stay
    // open (a writer that never closes) until the program has ended. Files in `dir`/"stalled"
    // never open, as on a network file system that has stalled.
    std::function<void(batchtest::Launch& launch, const fs::path& dir, std::vector<int>& held)>
        make;
    bool stalled = false; // the folder "stalled" is needed (a mount of the test's own)
};

// Before, a signal while `--list -` or a named pipe was read was recorded and no more: the read
// went on (the handler restarts it), and the program with it; an open that stalled failed when
// the signal interrupted it, and the program went on with that failure.
TEST(StopSignals, EndTheProgramAtOnceBeforeAnyRun) {
    const Phase phases[] = {
        {"--list - that its writer keeps open",
         [](batchtest::Launch& launch, const fs::path& dir, std::vector<int>& held) {
             int ends[2];
             ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
             const std::string line = (dir / "clip0.avi").string() + "\n";
             ASSERT_EQ(::write(ends[1], line.data(), line.size()), ssize_t(line.size()));
             launch.inputFd = ends[0];
             held.push_back(ends[1]);
             launch.args.insert(launch.args.end(), {"--jobs", "1", "--list", "-"});
         }},
        {"--list of a named pipe that no writer opens",
         [](batchtest::Launch& launch, const fs::path& dir, std::vector<int>&) {
             fixtures::makeFifo(dir / "list");
             launch.args.insert(launch.args.end(), {"--jobs", "1", "--list", "list"});
         }},
        {"--list of a named pipe that its writer keeps open",
         [](batchtest::Launch& launch, const fs::path& dir, std::vector<int>& held) {
             fixtures::makeFifo(dir / "list");
             // Read and write: opens without waiting for a reader, and is the writer.
             const int fd = ::open((dir / "list").c_str(), O_RDWR | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             const std::string line = (dir / "clip0.avi").string() + "\n";
             ASSERT_EQ(::write(fd, line.data(), line.size()), ssize_t(line.size()));
             held.push_back(fd);
             launch.args.insert(launch.args.end(), {"--jobs", "1", "--list", "list"});
         }},
        {"the project",
         [](batchtest::Launch& launch, const fs::path& dir, std::vector<int>&) {
             launch.args = {"--project", (dir / "stalled" / "set.json").string(), "--jobs", "1",
                            (dir / "clip0.avi").string()};
         },
         true},
        {"the first video, looked at for the default --jobs",
         [](batchtest::Launch& launch, const fs::path& dir, std::vector<int>&) {
             launch.args.push_back((dir / "stalled" / "clip.avi").string());
         },
         true},
    };
    for (const Phase& phase : phases) {
        SCOPED_TRACE(phase.what);
        fixtures::TempDir dir; // outlives the mount, which goes with its thread
        const std::vector<fs::path> videos = writeClips(dir.path(), 1, 10);
        const fs::path project =
            batchtest::writeProject(dir / "set.json", videos[0], fixtures::whiteObjects());
        const auto check = [&] {
            std::unique_ptr<fixtures::StalledFiles> stalled;
            if (phase.stalled) {
                stalled = std::make_unique<fixtures::StalledFiles>(dir / "stalled");
                if (!stalled->refused().empty()) {
                    std::printf("skipped \"%s\": no FUSE here (%s)\n", phase.what,
                                stalled->refused().c_str());
                    return;
                }
            }
            batchtest::Launch launch;
            launch.args = {"--project", project.string()};
            launch.workDir = dir.path();
            launch.timeoutSeconds = 60; // the old program waited here for good
            std::vector<int> held;
            phase.make(launch, dir.path(), held);
            // Once it catches its stop signals, SIGTERM must end it by that signal, whatever it
            // waits for then.
            launch.whenStarted = [](pid_t pid) { return batchtest::catches(pid, SIGTERM); };
            launch.act = [](pid_t pid) { ::kill(pid, SIGTERM); };
            const batchtest::Outcome outcome = runBatch(launch);
            for (const int fd : held)
                ::close(fd);
            EXPECT_EQ(outcome.signal, SIGTERM) << outcome;
            EXPECT_EQ(outcome.out, "") << "no header: nothing started";
            EXPECT_EQ(outcome.err, "");
            EXPECT_TRUE(batchtest::runsOf(videos[0]).empty());
        };
        if (!phase.stalled) {
            check();
            continue;
        }
        const std::string refused = fixtures::withOwnMounts(dir / "probe", check);
        if (!refused.empty())
            std::printf("skipped \"%s\": mounting is not permitted here (%s)\n", phase.what,
                        refused.c_str());
    }
}

// Under nohup SIGHUP is ignored when the program starts: a closed terminal must not stop it.
TEST(StopSignals, AnIgnoredSignalStaysIgnored) {
    fixtures::TempDir dir;
    const std::vector<fs::path> videos = writeClips(dir.path(), 2, 400);
    const fs::path project =
        batchtest::writeProject(dir / "set.json", videos[0], fixtures::whiteObjects());
    batchtest::Launch launch;
    launch.args = {"--project", project.string(), "--jobs", "2", "--masks", dir.path().string()};
    launch.ignoredSignals = {SIGHUP};
    launch.when = [&] { return underWay(videos[0]) && underWay(videos[1]); };
    launch.act = [](pid_t pid) { kill(pid, SIGHUP); };
    const batchtest::Outcome outcome = runBatch(launch);
    EXPECT_EQ(outcome.exitCode, 0) << outcome;
    const auto rows = batchtest::resultRows(outcome);
    ASSERT_EQ(rows.size(), 2u) << outcome;
    for (const auto& row : rows) {
        EXPECT_EQ(row[1], "complete");
        EXPECT_EQ(row[2], "400");
    }
}

} // namespace
