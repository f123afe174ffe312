// Where a run's files went: once a run ends in the window, the bar names its folder with "Copy
// path" and "Open folder", and "Open folder" starts the desktop's file manager through xdg-open
// (a real program on PATH here: scripts that record how they were started) or says why it could
// not.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <sys/stat.h>

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include "analysis/analysis.h"
#include "app/app.h"
#include "tests/app/app_harness.h"
#include "tests/support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using apptest::AppHarness;

// Runs a colour run of a short clip to its end in the harness.
void runToTheEnd(AppHarness& h, const fs::path& clip) {
    ASSERT_TRUE(h.app.loadVideo(clip.string()));
    h.app.state.startAnalysis(false, false);
    ASSERT_EQ(h.app.state.job, BatchAnalysis) << h.app.state.error;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (h.app.state.job != Idle && std::chrono::steady_clock::now() < end) {
        h.frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(h.app.state.job, Idle);
}

// PATH pointing at one folder for the life of the object.
class PathTo {
public:
    explicit PathTo(const fs::path& folder) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        setenv("PATH", folder.c_str(), 1);
    }
    ~PathTo() { setenv("PATH", old_.c_str(), 1); }

private:
    std::string old_;
};

TEST(RunFolder, NamedWithItsButtonsOnceARunEnds) {
    fixtures::TempDir dir;
    const fs::path clip = dir / "clip.avi";
    fixtures::writeMovingSquare(clip, 12, cv::Size(160, 120), 10, 40, 4, 20);
    AppHarness h;
    ASSERT_TRUE(h.app.loadVideo(clip.string()));
    EXPECT_EQ(h.frame().find("Open folder"), std::string::npos) << "no run yet";
    runToTheEnd(h, clip);
    ASSERT_TRUE(h.app.state.result);
    EXPECT_EQ(h.app.finishedRunFolder, h.app.state.result->runFolder);
    const std::string text = h.frame();
    EXPECT_NE(text.find("Complete - results saved"), std::string::npos) << text;
    // Shortened in its middle where the bar is too narrow: its start and its own name show.
    EXPECT_NE(text.find("Run folder: /"), std::string::npos) << text;
    EXPECT_NE(text.find(fs::path(h.app.finishedRunFolder).filename().string() + " [ Copy path ]"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Copy path"), std::string::npos) << text;
    EXPECT_NE(text.find("Open folder"), std::string::npos) << text;
    // Another video: that run is not its run.
    ASSERT_TRUE(h.app.loadVideo(clip.string()));
    EXPECT_EQ(h.frame().find("Open folder"), std::string::npos);
}

// While a run goes, the bar shows "Stop" and the frames done of all, then, once a second of frames
// has been seen, the rate and the time left. A 99-pixel ellipse dilated 20 times keeps each frame
// slow.
TEST(ProgressBar, ShowsFramesOfAllRateAndTimeLeft) {
    fixtures::TempDir dir;
    const fs::path clip = dir / "slow.avi";
    fixtures::writeMovingSquare(clip, 300, cv::Size(320, 240), 0, 40, 1, 20);
    AppHarness h;
    ASSERT_TRUE(h.app.loadVideo(clip.string()));
    h.app.state.settings.morphology.push_back(analysis::MorphStep{1, 2, 99, 20, true});
    h.app.state.startAnalysis(false, false);
    ASSERT_EQ(h.app.state.job, BatchAnalysis) << h.app.state.error;
    std::string first, timed;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (h.app.state.job != Idle && timed.empty() && std::chrono::steady_clock::now() < end) {
        const std::string text = h.frame();
        const auto at = text.find("Analyzing: ");
        if (at != std::string::npos && first.empty())
            first = text.substr(at, text.find('\n', at) - at);
        if (at != std::string::npos && text.find(" fps, ") != std::string::npos) {
            timed = text.substr(at, text.find('\n', at) - at);
            EXPECT_NE(text.find("[ Stop ]"), std::string::npos) << text;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    h.app.state.requestStop();
    EXPECT_NE(first.find(" of 300 frames"), std::string::npos) << first;
    // "Analyzing: 12 of 300 frames, 5.9 fps, 0:49 left"
    EXPECT_NE(timed.find(" of 300 frames, "), std::string::npos) << timed;
    EXPECT_EQ(timed.substr(timed.size() - 5), " left") << timed;
}

// "Open folder": xdg-open gets the folder, started as from a shell (no signal blocked) and
// reaped; when it fails or is not there, the error dialog says so with the folder.
TEST(RunFolder, OpenFolderStartsXdgOpenOrSaysWhy) {
    fixtures::TempDir dir;
    const fs::path clip = dir / "clip.avi";
    fixtures::writeMovingSquare(clip, 12, cv::Size(160, 120), 10, 40, 4, 20);
    struct Case {
        const char* what;
        const char* script;  // the xdg-open on PATH; nullptr: none
        std::string message; // the error dialog's start; empty: no error
    };
    const Case cases[] = {
        {"a file manager",
         "PATH=/usr/bin:/bin; grep SigBlk /proc/$$/status > \"$0.log\"; echo \"$1\" >> \"$0.log\"",
         ""},
        {"xdg-open finds nothing to open with", "exit 3",
         "The file manager could not open the run folder (xdg-open ended with exit code 3).\n"
         "Run folder: "},
        {"no xdg-open", nullptr,
         "No file manager was found to open the run folder (xdg-open is not installed).\n"
         "Run folder: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::TempDir bin;
        const fs::path opener = bin / "xdg-open";
        if (c.script != nullptr) {
            fixtures::writeText(opener, std::string("#!/bin/sh\n") + c.script + "\n");
            ASSERT_EQ(chmod(opener.c_str(), 0755), 0);
        }
        AppHarness h;
        runToTheEnd(h, clip);
        const std::string folder = h.app.finishedRunFolder;
        ASSERT_FALSE(folder.empty());
        {
            const PathTo path(bin.path());
            h.app.openRunFolder();
        }
        // The script's end comes back on its own thread.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        const fs::path log = bin / "xdg-open.log";
        while (std::chrono::steady_clock::now() < end && h.app.popupMessage.empty() &&
               !(c.message.empty() && fs::exists(log) &&
                 fixtures::readText(log).find('\n') != fixtures::readText(log).rfind('\n'))) {
            h.frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (c.message.empty()) {
            EXPECT_EQ(fixtures::readText(log), "SigBlk:\t0000000000000000\n" + folder + "\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            h.frame();
            EXPECT_EQ(h.app.popupMessage, "") << "xdg-open ended with 0";
        } else {
            EXPECT_EQ(h.app.popupMessage, c.message + folder);
        }
    }
}

} // namespace
