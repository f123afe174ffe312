// What ends the program from outside its window, on the program itself: its X server going away
// (a display of the test's own, ended mid-run), and the stop signals SIGINT, SIGTERM, SIGHUP and
// SIGQUIT sent to it during a run and while its window sits idle. A run stopped either way ends as
// "Stop" ends it (status "cancelled", exports written); a lost display then ends the program with 1
// and one line, a signal ends it by that signal. Every way of ending also ends a file dialog that
// is open.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include "analysis/analysis.h"
#include "tests/app/idle_wait.h"
#include "tests/app/run_program.h"
#include "tests/app/zenity_dialogs.h"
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

// The last frame a run folder's processed_frames.csv lists; -1 when it lists none.
int lastProcessedFrame(const fs::path& run) {
    const std::string frames = fixtures::readText(run / "processed_frames.csv");
    const auto start = frames.rfind('\n', frames.size() >= 2 ? frames.size() - 2 : 0);
    const std::string last = frames.substr(start == std::string::npos ? 0 : start + 1);
    return last.empty() || last == "frame_number\n" ? -1 : std::stoi(last);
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
// program crashed as above. Whichever of the two it meets first, it now stops the run, ends by the
// signal, and its log says where the run's results are: in the line of the lost display when it
// met that first, else in the line of the stopped run, which the lost display's plain line may
// follow (the server went before the program was done with it).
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
    expectCancelledRun(clip);
    const std::string lost = "Lost the connection to the display " + display.name();
    const std::string stopped = "The run was stopped by SIGINT after frame " +
                                std::to_string(lastProcessedFrame(clip.run())) +
                                ". | Run folder: " + clip.run().string() + "\n";
    if (outcome.err.rfind(lost, 0) == 0) {
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
        EXPECT_NE(outcome.err.find(clip.run().string()), std::string::npos) << outcome.err;
    } else {
        EXPECT_TRUE(outcome.err == stopped || outcome.err == stopped + lost + ".\n") << outcome.err;
    }
}

// SIGHUP (a closed terminal, a dropped SSH session) killed the program on the spot and left the
// run "running"; SIGINT and SIGTERM stopped it but the program then ended with 0, which a script
// or a scheduler took for success. Now each stops the run as "Stop" does, and the program ends
// by that very signal, as a shell sees it: 128 + n. A run that ends by itself says so in its log,
// with the signal, the last frame and the run folder (it printed nothing); in interactive use the
// program stays silent. SIGQUIT (Ctrl+\ on a terminal) ended it at once, the run left "running"
// and a core file in the working folder; now it is a stop signal like the others, and ending by
// it leaves no core dump.
TEST(StopSignal, StopsTheRunAndEndsByThatSignal) {
    struct Case {
        int signal;
        bool unattended;
        const char* name;
    };
    const Case cases[] = {
        {SIGINT, true, "SIGINT"}, {SIGTERM, true, "SIGTERM"}, {SIGHUP, true, "SIGHUP"},
        {SIGHUP, false, ""},      {SIGQUIT, true, "SIGQUIT"},
    };
    const fixtures::CoreDumps cores;
    for (const Case& c : cases) {
        SCOPED_TRACE(strsignal(c.signal) + std::string(c.unattended ? ", unattended" : ""));
        LongClip clip;
        std::vector<std::string> args = {"--video", clip.video.string(), "--run-tracking"};
        if (c.unattended)
            args.insert(args.end(), {"--frames", "1"});
        const apptest::Outcome outcome = runProgram(
            args, true, clip.dir.path(), 120, [&](pid_t) { return clip.underWay(); },
            apptest::sendSignal(c.signal));
        EXPECT_EQ(outcome.signal, c.signal) << outcome;
        EXPECT_FALSE(outcome.coreDumped);
        for (const auto& entry : fs::directory_iterator(clip.dir.path()))
            EXPECT_NE(entry.path().filename().string().rfind("core", 0), 0u) << entry.path();
        EXPECT_EQ(outcome.out, "");
        expectCancelledRun(clip);
        const fs::path run = clip.run();
        EXPECT_EQ(outcome.err, c.unattended
                                   ? "The run was stopped by " + std::string(c.name) +
                                         " after frame " + std::to_string(lastProcessedFrame(run)) +
                                         ". | Run folder: " + run.string() + "\n"
                                   : "");
    }
}

// A window with nothing to do waits for events; a signal still ends it at once, by that signal.
// The signal is sent only once the program is seen waiting, so it arrives during the wait.
TEST(StopSignal, EndsAnIdleWindowByThatSignal) {
    fixtures::TempDir dir;
    fixtures::writeMovingSquare(dir / "clip.avi", 10, cv::Size(160, 120), 10, 40, 4, 20);
    const fixtures::CoreDumps cores;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(signal));
        const apptest::Outcome outcome = runProgram(
            {"--video", (dir / "clip.avi").string()}, true, dir.path(), 60,
            [](pid_t pid) { return apptest::inIdleWait(pid, pid); }, apptest::sendSignal(signal));
        EXPECT_EQ(outcome.signal, signal) << outcome;
        EXPECT_FALSE(outcome.coreDumped);
        EXPECT_FALSE(fs::exists(dir / "core")) << "left by SIGQUIT's default action";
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

// A key pressed in the program's window, as xdotool sends it; false while it has no window.
bool pressKey(pid_t pid, const std::string& key) {
    const std::string command = "W=$(xdotool search --pid " + std::to_string(pid) +
                                " 2>/dev/null | head -1); [ -n \"$W\" ] && xdotool key --window "
                                "\"$W\" " +
                                key + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// A project whose run takes a long time over few frames: a large ellipse dilated again and
// again is slow to compute: 300 frames take the run about a minute, where a dialog shows within
// seconds. The video is cheap to write, and cutting it short ends the run within a frame.
struct SlowRun {
    fixtures::TempDir dir;
    fs::path video = dir / "slow.avi";
    fs::path project = dir / "slow.json";
    SlowRun() {
        fixtures::writeMovingSquare(video, 300, cv::Size(320, 240), 0, 40, 1, 20);
        analysis::Settings settings;
        // cv::MORPH_DILATE (1) with cv::MORPH_ELLIPSE (2), 99 pixels wide, 20 times: about a
        // sixth of a second a frame on 8 free cores.
        settings.morphology.push_back(analysis::MorphStep{1, 2, 99, 20, true});
        analysis::saveProject(project.string(), video.string(), settings, {});
    }
};

// SDL3 started zenity from a thread that blocks the stop signals, and the dialog inherited the
// mask: when the program ended with a dialog open, however it ended, the dialog stayed on screen
// for good, deaf to everything but SIGKILL (and a dialog whose X server had gone stayed a zombie,
// never reaped). Now the program ends its dialog and reaps it on every way out: its window
// closed, a stop signal, its X server gone, the end of a run that ends by itself. The dialog
// opens with Control+O, pressed in the window as a user does, and each way of ending comes once
// its window shows.
TEST(FileDialog, EndsWithTheProgramHoweverItEnds) {
    if (std::system("command -v zenity >/dev/null && command -v xdotool >/dev/null") != 0)
        GTEST_SKIP() << "zenity and xdotool are installed by scripts/setup.sh";
    // A dialog the program leaves behind then comes to this process, running or unreaped, where
    // the test sees it and ends it, rather than to init.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    enum class End { CloseWindow, Signal, LoseDisplay, RunEnds };
    struct Case {
        const char* what;
        End end;
        int signal;   // End::Signal: the signal sent, and the one that ends the program
        int exitCode; // otherwise
    };
    const Case cases[] = {
        {"window closed", End::CloseWindow, 0, 0},
        {"SIGINT", End::Signal, SIGINT, -1},
        {"SIGTERM", End::Signal, SIGTERM, -1},
        {"SIGHUP", End::Signal, SIGHUP, -1},
        {"X server gone", End::LoseDisplay, 0, 1},
        // A tracking run ends by itself once its video is cut short, and the program with it.
        {"unattended end", End::RunEnds, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SlowRun slow;
        fixtures::PrivateDisplay display;
        ASSERT_TRUE(display.ok()) << "Xvfb did not start a display";
        std::vector<std::string> args = {"--video", slow.video.string()};
        if (c.end == End::RunEnds)
            args = {"--project", slow.project.string(), "--run-tracking", "--frames", "1"};
        pid_t dialog = -1;
        auto pressed = std::chrono::steady_clock::time_point();
        const auto dialogShown = [&](pid_t pid) {
            if (apptest::zenityShown()) {
                dialog = apptest::zenityOf(pid);
                return dialog > 0;
            }
            // Again now and then: a key that comes before the window takes keys is lost, and
            // one more while the dialog is on its way does nothing.
            const auto now = std::chrono::steady_clock::now();
            if (now - pressed > std::chrono::seconds(1) && pressKey(pid, "ctrl+o"))
                pressed = now;
            return false;
        };
        const apptest::Action end = [&](pid_t pid) {
            switch (c.end) {
            case End::CloseWindow:
                return apptest::closeWindow(pid);
            case End::Signal:
                return kill(pid, c.signal) == 0;
            case End::LoseDisplay:
                display.stop();
                return true;
            case End::RunEnds:
                fixtures::truncateFile(slow.video, fixtures::aviFrameOffset(slow.video, 1));
                return true;
            }
            return false;
        };
        const apptest::Outcome outcome = runProgram(args, true, {}, 120, dialogShown, end);
        ASSERT_GT(dialog, 0) << "no dialog showed\n" << outcome;
        if (c.end == End::Signal) {
            EXPECT_EQ(outcome.signal, c.signal) << outcome;
        } else {
            EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome;
        }
        EXPECT_FALSE(apptest::exists(dialog))
            << "the dialog outlived the program: " << apptest::statusField(dialog, "State");
        if (apptest::exists(dialog)) {
            kill(dialog, SIGKILL);
            waitpid(dialog, nullptr, 0);
        }
    }
}

} // namespace
