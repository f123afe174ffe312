// What ends the program from outside its window, on the program itself: its X server going away
// (a display of the test's own, ended mid-run), and the stop signals SIGINT, SIGTERM and SIGHUP
// sent to it during a run and while its window sits idle. A run stopped either way ends as "Stop"
// ends it (status "cancelled", exports written); a lost display then ends the program with 1 and
// one line, a signal ends it by that signal.
#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/app/idle_wait.h"
#include "tests/app/run_program.h"
#include "tests/support/fixtures.h"
#include "tests/support/x_display.h"

namespace {

namespace fs = std::filesystem;
using apptest::runProgram;

// 3000 frames of a still white square: a run of it is still going when the test acts.
struct LongClip {
    fixtures::TempDir dir;
    fs::path video = dir / "long.avi";
    LongClip() { fixtures::writeMovingSquare(video, 3000, cv::Size(320, 240), 0, 40, 0, 20); }

    // The run's folder, once there is exactly one.
    fs::path run() const {
        std::vector<fs::path> runs;
        if (fs::is_directory(dir / "long_analysis"))
            for (const auto& entry : fs::directory_iterator(dir / "long_analysis"))
                runs.push_back(entry.path());
        return runs.size() == 1 ? runs[0] : fs::path();
    }
    // The run has saved the mask of frame 50, so it is under way and far from its end.
    bool underWay() const {
        const fs::path folder = run();
        return !folder.empty() && fs::exists(folder / "roi_0" / "masks" / "mask_frame_00050.png");
    }
};

// A run stopped as "Stop" stops it: marked "cancelled", every export written, with the frames
// processed up to the stop.
void expectCancelledRun(const LongClip& clip) {
    const fs::path run = clip.run();
    ASSERT_FALSE(run.empty());
    EXPECT_NE(fixtures::readText(run / "run_status.json").find("\"cancelled\""), std::string::npos)
        << fixtures::readText(run / "run_status.json");
    for (const char* name : {"blob_properties.csv", "rois_metadata.csv", "trajectories.csv"})
        EXPECT_TRUE(fs::exists(run / name)) << name;
    const std::string frames = fixtures::readText(run / "processed_frames.csv");
    const auto lines = std::count(frames.begin(), frames.end(), '\n');
    EXPECT_GT(lines, 51) << "header and frames 0 to 50 at least";
    EXPECT_LT(lines, 3001) << "the run was not stopped";
}

// Xlib's own handler called exit() while the run's thread was writing masks: a crash (exit code
// 139), and the run stayed "running". Now the program ends the run and itself cleanly, also in
// interactive use, and also with no run at all.
TEST(LostDisplay, StopsTheRunAndEndsWithOneAndOneLine) {
    struct Case {
        const char* what;
        bool run;
        bool unattended;
    };
    const Case cases[] = {
        {"unattended run", true, true},
        {"interactive run", true, false},
        {"no run", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LongClip clip;
        fixtures::PrivateDisplay display;
        ASSERT_TRUE(display.ok()) << "Xvfb did not start a display";
        std::vector<std::string> args = {"--video", clip.video.string()};
        if (c.run)
            args.push_back("--run-tracking");
        if (c.unattended)
            args.insert(args.end(), {"--frames", "1"});
        // Without a run: once the program has started up whole and waits for events.
        const auto moment = [&](pid_t pid) {
            return c.run ? clip.underWay() : apptest::inIdleWait(pid, pid);
        };
        const auto endServer = [&](pid_t) {
            display.stop();
            return true;
        };
        const apptest::Outcome outcome = runProgram(args, true, {}, 120, moment, endServer);
        EXPECT_EQ(outcome.exitCode, 1) << outcome;
        EXPECT_EQ(outcome.out, "");
        // One line, naming the display and, after a run, where its results are.
        const std::string head = "Lost the connection to the display " + display.name();
        EXPECT_EQ(outcome.err.rfind(head, 0), 0u) << outcome.err;
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
        EXPECT_EQ(outcome.err.back(), '\n');
        if (c.run) {
            expectCancelledRun(clip);
            EXPECT_NE(outcome.err.find(clip.run().string()), std::string::npos) << outcome.err;
        } else {
            EXPECT_EQ(outcome.err, head + ".\n");
        }
    }
}

// Ctrl+C on `xvfb-run ... --run-tracking` reaches the program and its X server at once: the old
// program crashed as above. Whichever of the two it meets first, it now stops the run, says at
// most one line (the lost display, when the server went before the program was done with it) and
// ends by the signal.
TEST(LostDisplay, WithASignalToo) {
    LongClip clip;
    fixtures::PrivateDisplay display;
    ASSERT_TRUE(display.ok()) << "Xvfb did not start a display";
    const auto interruptBoth = [&](pid_t pid) {
        kill(pid, SIGINT);
        display.stop();
        return true;
    };
    const apptest::Outcome outcome = runProgram(
        {"--video", clip.video.string(), "--run-tracking", "--frames", "1"}, true, {}, 120,
        [&](pid_t) { return clip.underWay(); }, interruptBoth);
    EXPECT_EQ(outcome.signal, SIGINT) << outcome;
    EXPECT_EQ(outcome.out, "");
    EXPECT_LE(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    if (!outcome.err.empty()) {
        const std::string head = "Lost the connection to the display " + display.name();
        EXPECT_EQ(outcome.err.rfind(head, 0), 0u) << outcome.err;
    }
    expectCancelledRun(clip);
}

// SIGHUP (a closed terminal, a dropped SSH session) killed the program on the spot and left the
// run "running"; SIGINT and SIGTERM stopped it but the program then ended with 0, which a script
// or a scheduler took for success. Now each stops the run as "Stop" does, and the program ends
// by that very signal, as a shell sees it: 128 + n.
TEST(StopSignal, StopsTheRunAndEndsByThatSignal) {
    struct Case {
        int signal;
        bool unattended;
    };
    const Case cases[] = {
        {SIGINT, true},
        {SIGTERM, true},
        {SIGHUP, true},
        {SIGHUP, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(strsignal(c.signal) + std::string(c.unattended ? ", unattended" : ""));
        LongClip clip;
        std::vector<std::string> args = {"--video", clip.video.string(), "--run-tracking"};
        if (c.unattended)
            args.insert(args.end(), {"--frames", "1"});
        const apptest::Outcome outcome = runProgram(
            args, true, {}, 120, [&](pid_t) { return clip.underWay(); },
            apptest::sendSignal(c.signal));
        EXPECT_EQ(outcome.signal, c.signal) << outcome;
        EXPECT_EQ(outcome.out, "");
        expectCancelledRun(clip);
    }
}

// A window with nothing to do waits for events; a signal still ends it at once, by that signal.
// The signal is sent only once the program is seen waiting, so it arrives during the wait.
TEST(StopSignal, EndsAnIdleWindowByThatSignal) {
    fixtures::TempDir dir;
    fixtures::writeMovingSquare(dir / "clip.avi", 10, cv::Size(160, 120), 10, 40, 4, 20);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        const apptest::Outcome outcome = runProgram(
            {"--video", (dir / "clip.avi").string()}, true, {}, 60,
            [](pid_t pid) { return apptest::inIdleWait(pid, pid); }, apptest::sendSignal(signal));
        EXPECT_EQ(outcome.signal, signal) << outcome;
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(outcome.out, "");
    }
}

// Closing the window keeps its exit codes: 0 after a good start, 1 after a failed start-up load.
TEST(CloseWindow, KeepsTheExitCode) {
    fixtures::TempDir dir;
    fixtures::writeMovingSquare(dir / "clip.avi", 10, cv::Size(160, 120), 10, 40, 4, 20);
    fixtures::writeText(dir / "notes.avi", "not a video");
    for (const auto& [name, code] : {std::pair{"clip.avi", 0}, std::pair{"notes.avi", 1}}) {
        SCOPED_TRACE(name);
        const apptest::Outcome outcome =
            runProgram({"--video", (dir / name).string()}, true, {}, 60,
                       [](pid_t pid) { return apptest::inIdleWait(pid, pid); });
        EXPECT_EQ(outcome.exitCode, code) << outcome;
        EXPECT_EQ(outcome.signal, 0);
    }
}

} // namespace
