// Closing the real window, as a user closes it, on a display of the test's own: with unsaved
// changes (a region drawn with the mouse) the program asks and the answer decides, typed as a
// user types it (Enter saves, Tab then Enter does not, Escape cancels); without a file of its own
// "Save" goes through the real zenity save dialog; with a run going it says the run will stop;
// a stop signal never asks. The title is read from the window as the desktop reads it.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/analysis.h"
#include "tests/app/run_program.h"
#include "tests/app/zenity_dialogs.h"
#include "tests/support/fixtures.h"
#include "tests/support/x_display.h"

namespace {

namespace fs = std::filesystem;
using apptest::runProgram;
using Clock = std::chrono::steady_clock;

// Standard output of a shell command.
std::string shell(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        while (fgets(buffer, sizeof buffer, pipe) != nullptr)
            out += buffer;
        pclose(pipe);
    }
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The program's window on the display; empty until it shows.
std::string windowOf(pid_t pid) {
    return shell("xdotool search --onlyvisible --pid " + std::to_string(pid) +
                 " --name Pellorin 2>/dev/null | head -1");
}

std::string titleOf(const std::string& window) {
    return shell("xdotool getwindowname " + window + " 2>/dev/null");
}

// Waits up to `seconds` for `done`; true when it came.
template <typename F> bool waitFor(F done, double seconds = 30.0) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

void keys(const std::string& window, const std::string& names) {
    shell("xdotool windowfocus --sync " + window +
          " 2>/dev/null; xdotool key --delay 150 "
          "--window " +
          window + " " + names);
}

// Drags across the "Regions" preview of a 1440x900 window: a region is drawn.
void drawRegion(const std::string& window) {
    shell("xdotool mousemove --window " + window +
          " 700 420 mousedown 1 sleep 0.2 "
          "mousemove --window " +
          window + " 760 470 sleep 0.2 mousemove --window " + window +
          " 820 520 sleep 0.2 mouseup 1");
}

struct Project {
    fixtures::TempDir dir;
    fs::path video = dir / "clip.avi";
    fs::path file = dir / "p.json";
    Project() {
        fixtures::writeMovingSquare(video, 20, cv::Size(320, 240), 10, 40, 4, 20);
        analysis::saveProject(file.string(), video.string(), analysis::Settings{}, {});
    }
    std::size_t savedRegions() const {
        std::string v;
        analysis::Settings s;
        std::vector<analysis::Region> regions;
        analysis::loadProject(file.string(), v, s, regions);
        return regions.size();
    }
};

bool skipWithoutTools() {
    return std::system("command -v xdotool >/dev/null && command -v zenity >/dev/null && "
                       "command -v Xvfb >/dev/null") != 0;
}

// A project opened from its file, changed with the mouse, then its window closed and the
// question answered each way. Escape keeps the window and the changes; the window then closes
// with "Don't save".
TEST(Closing, WithUnsavedChangesAsksAndTheAnswerDecides) {
    if (skipWithoutTools())
        GTEST_SKIP() << "xdotool, zenity and Xvfb are installed by scripts/setup.sh";
    struct Case {
        const char* what;
        const char* answer;
        bool stays; // the window is still open a second after the answer
        bool saved; // p.json holds the drawn region
    };
    const Case cases[] = {
        {"Enter: Save", "Return", false, true},
        {"Tab, Enter: Don't save", "Tab Return", false, false},
        {"Escape: Cancel", "Escape", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Project project;
        fixtures::PrivateDisplay display;
        ASSERT_TRUE(display.ok());
        std::vector<std::string> seen;
        bool stayed = false;
        const auto script = [&](pid_t pid) {
            std::string window;
            if (!waitFor([&] { return !(window = windowOf(pid)).empty(); }))
                return true;
            waitFor([&] { return titleOf(window) == "p.json - Pellorin"; }, 10.0);
            seen.push_back(titleOf(window));
            drawRegion(window);
            waitFor([&] { return titleOf(window) == "*p.json - Pellorin"; }, 10.0);
            seen.push_back(titleOf(window));
            apptest::closeWindow(pid);
            std::this_thread::sleep_for(std::chrono::seconds(1));
            seen.push_back(windowOf(pid).empty() ? "closed without asking" : "asked");
            keys(window, c.answer);
            std::this_thread::sleep_for(std::chrono::seconds(1));
            stayed = !windowOf(pid).empty();
            if (stayed) {
                seen.push_back(titleOf(window));
                apptest::closeWindow(pid);
                std::this_thread::sleep_for(std::chrono::seconds(1));
                keys(window, "Tab Return");
            }
            return true;
        };
        const apptest::Outcome outcome =
            runProgram({"--project", project.file.string(), "--view", "3"}, true, {}, 120, script,
                       [](pid_t) { return true; });
        EXPECT_EQ(outcome.exitCode, 0) << outcome;
        std::vector<std::string> expected = {"p.json - Pellorin", "*p.json - Pellorin", "asked"};
        if (c.stays)
            expected.push_back("*p.json - Pellorin");
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(stayed, c.stays);
        EXPECT_EQ(project.savedRegions(), c.saved ? 1u : 0u);
    }
}

// A video without a project file: "Save" opens the save dialog; the window closes once the
// project is saved there, and stays when the dialog is ended without a file.
TEST(Closing, SaveWithoutAFileGoesThroughTheSaveDialog) {
    if (skipWithoutTools())
        GTEST_SKIP() << "xdotool, zenity and Xvfb are installed by scripts/setup.sh";
    for (const bool typed : {true, false}) {
        SCOPED_TRACE(typed ? "a file typed" : "the dialog ended");
        Project project;
        const fs::path target = project.dir / "typed.json";
        fixtures::PrivateDisplay display;
        ASSERT_TRUE(display.ok());
        std::string title;
        bool stayed = false;
        const auto script = [&](pid_t pid) {
            std::string window;
            if (!waitFor([&] { return !(window = windowOf(pid)).empty(); }))
                return true;
            waitFor([&] { return titleOf(window) == "clip.avi - Pellorin"; }, 10.0);
            drawRegion(window);
            waitFor([&] { return titleOf(window) == "*clip.avi - Pellorin"; }, 10.0);
            title = titleOf(window);
            apptest::closeWindow(pid);
            std::this_thread::sleep_for(std::chrono::seconds(1));
            keys(window, "Return");
            if (!waitFor([] { return apptest::zenityShown(); }))
                return true;
            if (typed) {
                apptest::answerZenity(target.string());
            } else {
                kill(apptest::zenityOf(pid), SIGTERM);
                std::this_thread::sleep_for(std::chrono::seconds(1));
                stayed = !windowOf(pid).empty();
                apptest::closeWindow(pid);
                std::this_thread::sleep_for(std::chrono::seconds(1));
                keys(window, "Tab Return");
            }
            return true;
        };
        const apptest::Outcome outcome =
            runProgram({"--video", project.video.string(), "--view", "3"}, true, {}, 120, script,
                       [](pid_t) { return true; });
        EXPECT_EQ(outcome.exitCode, 0) << outcome;
        EXPECT_EQ(title, "*clip.avi - Pellorin");
        EXPECT_EQ(fs::exists(target), typed);
        EXPECT_EQ(stayed, !typed);
        if (typed) {
            std::string v;
            analysis::Settings s;
            std::vector<analysis::Region> regions;
            analysis::loadProject(target.string(), v, s, regions);
            EXPECT_EQ(regions.size(), 1u);
        }
    }
}

// A run that takes about a minute over 300 frames (a 99-pixel ellipse dilated 20 times is slow
// to compute): still going whenever the test acts.
struct LongRun {
    fixtures::TempDir dir;
    fs::path video = dir / "long.avi";
    fs::path project = dir / "long.json";
    LongRun() {
        fixtures::writeMovingSquare(video, 300, cv::Size(320, 240), 0, 40, 1, 20);
        analysis::Settings settings;
        settings.morphology.push_back(analysis::MorphStep{1, 2, 99, 20, true});
        analysis::saveProject(project.string(), video.string(), settings, {});
    }
    fs::path run() const {
        std::vector<fs::path> runs;
        if (fs::is_directory(dir / "long_analysis"))
            for (const auto& entry : fs::directory_iterator(dir / "long_analysis"))
                runs.push_back(entry.path());
        return runs.size() == 1 ? runs[0] : fs::path();
    }
    bool underWay() const { return masks() >= 3; }
    std::string status() const { return fixtures::readText(run() / "run_status.json"); }
    std::size_t masks() const {
        std::size_t count = 0;
        std::error_code error;
        for (auto it = fs::directory_iterator(run() / "roi_0" / "masks", error);
             !error && it != fs::directory_iterator(); ++it)
            ++count;
        return count;
    }
};

// Closing during a run asks first ("Stop and close" or "Cancel"); stopping keeps what the run did
// (status "cancelled"). A stop signal ends it as before, without asking.
TEST(Closing, DuringARunSaysTheRunWillStop) {
    if (skipWithoutTools())
        GTEST_SKIP() << "xdotool, zenity and Xvfb are installed by scripts/setup.sh";
    enum class End { Enter, EscapeThenEnter, Signal };
    struct Case {
        const char* what;
        End end;
    };
    const Case cases[] = {
        {"Enter: Stop and close", End::Enter},
        {"Escape keeps the run going", End::EscapeThenEnter},
        {"SIGTERM asks nothing", End::Signal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LongRun clip;
        fixtures::PrivateDisplay display;
        ASSERT_TRUE(display.ok());
        bool asked = false, keptRunning = false;
        const auto script = [&](pid_t pid) {
            std::string window;
            if (!waitFor([&] { return !(window = windowOf(pid)).empty(); }) ||
                !waitFor([&] { return clip.underWay(); }, 60.0))
                return true;
            if (c.end == End::Signal) {
                kill(pid, SIGTERM);
                return true;
            }
            apptest::closeWindow(pid);
            std::this_thread::sleep_for(std::chrono::seconds(1));
            asked = !windowOf(pid).empty();
            if (c.end == End::EscapeThenEnter) {
                keys(window, "Escape");
                const std::size_t before = clip.masks();
                waitFor([&] { return clip.masks() > before; }, 20.0);
                keptRunning = !windowOf(pid).empty() && clip.masks() > before;
                apptest::closeWindow(pid);
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
            keys(window, "Return");
            return true;
        };
        const apptest::Outcome outcome =
            runProgram({"--project", clip.project.string(), "--run-tracking"}, true, {}, 120,
                       script, [](pid_t) { return true; });
        if (c.end == End::Signal) {
            EXPECT_EQ(outcome.signal, SIGTERM) << outcome;
        } else {
            EXPECT_EQ(outcome.exitCode, 0) << outcome;
            EXPECT_TRUE(asked);
        }
        EXPECT_EQ(keptRunning, c.end == End::EscapeThenEnter);
        EXPECT_NE(clip.status().find("\"cancelled\""), std::string::npos) << clip.status();
    }
}

} // namespace
