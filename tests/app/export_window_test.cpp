// "Export video" in the real program under a display of the test's own, driven as a user drives
// it: a tracking run started from the command line, a click on "Export video" in Results, the path
// typed into the save dialog (zenity, with xdotool). A whole export reads back with OpenCV at the
// run's frame count, size and rate; SIGTERM mid-export ends the program by that signal and leaves
// a shorter video that plays, or none, and never a temporary.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/videoio.hpp>

#include "analysis/analysis.h"
#include "tests/app/run_program.h"
#include "tests/app/zenity_dialogs.h"
#include "tests/support/fixtures.h"
#include "tests/support/x_display.h"

namespace {

namespace fs = std::filesystem;

// 300 frames of 1280x720 at 25 per second, a white square moving 3 px a frame: a run of it is
// quick, and its export takes long enough to be stopped.
struct Clip {
    fixtures::TempDir dir;
    fs::path video = dir / "walk.avi";
    fs::path project = dir / "walk.json";
    Clip() {
        fixtures::writeMovingSquare(video, 300, cv::Size(1280, 720), 20, 300, 3, 40);
        analysis::saveProject(project.string(), video.string(), fixtures::whiteObjects(), {});
    }
    fs::path run() const {
        std::vector<fs::path> runs;
        if (fs::is_directory(dir / "walk_analysis"))
            for (const auto& entry : fs::directory_iterator(dir / "walk_analysis"))
                runs.push_back(entry.path());
        return runs.size() == 1 ? runs[0] : fs::path();
    }
    bool runComplete() const {
        const fs::path folder = run();
        return !folder.empty() && fixtures::readText(folder / "run_status.json")
                                          .find("\"complete\"") != std::string::npos;
    }
};

// The run folder's files whose names hold `part`.
std::vector<std::string> namesWith(const fs::path& folder, const std::string& part) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().find(part) != std::string::npos)
            names.push_back(entry.path().filename().string());
    return names;
}

// A left click at (x, y) of the program's window; false while it has no window.
bool clickAt(pid_t pid, int x, int y) {
    const std::string command = "W=$(xdotool search --pid " + std::to_string(pid) +
                                " 2>/dev/null | head -1); [ -n \"$W\" ] && xdotool mousemove "
                                "--window \"$W\" " +
                                std::to_string(x) + " " + std::to_string(y) +
                                " click 1 >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Where "Export video" sits in the program's 1440x900 window on "Results": below the panel's
// heading, the "Run" list and the run's status line, at the left of the work area (which starts
// 236 points in).
constexpr int kExportX = 300;
constexpr int kExportY = 169;

// Waits for the run, clicks "Export video" until the save dialog shows, types `target` into it,
// and says yes once `ready` does.
apptest::Action exportVia(const Clip& clip, const fs::path& target,
                          const std::function<bool()>& ready, bool& answered) {
    auto clicked = std::make_shared<std::chrono::steady_clock::time_point>();
    return [&clip, target, ready, &answered, clicked](pid_t pid) {
        if (!answered) {
            if (!clip.runComplete())
                return false;
            if (apptest::zenityShown()) {
                apptest::answerZenity(target.string());
                answered = true;
                return false;
            }
            // Again now and then: the Results panel shows the run a few frames after it ends.
            const auto now = std::chrono::steady_clock::now();
            if (now - *clicked > std::chrono::milliseconds(1500) && clickAt(pid, kExportX, kExportY))
                *clicked = now;
            return false;
        }
        return ready();
    };
}

class ExportWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("command -v zenity >/dev/null && command -v xdotool >/dev/null && "
                        "command -v Xvfb >/dev/null") != 0)
            GTEST_SKIP() << "zenity, xdotool and Xvfb are installed by scripts/setup.sh";
        display = std::make_unique<fixtures::PrivateDisplay>();
        ASSERT_TRUE(display->ok()) << "Xvfb did not start a display";
    }
    std::unique_ptr<fixtures::PrivateDisplay> display;
};

} // namespace

TEST_F(ExportWindow, AWholeExportReadsBackAtTheRunsFramesSizeAndRate) {
    Clip clip;
    bool answered = false;
    fs::path target;
    const auto written = [&] { return !clip.run().empty() && fs::exists(clip.run() / "overlay.mp4"); };
    const apptest::Action when = [&](pid_t pid) {
        if (target.empty() && clip.runComplete())
            target = clip.run() / "overlay.mp4";
        return !target.empty() && exportVia(clip, target, written, answered)(pid);
    };
    const apptest::Outcome outcome =
        apptest::runProgram({"--project", clip.project.string(), "--run-tracking", "--view", "5"}, true, {},
                   240, when, apptest::closeWindow);
    ASSERT_TRUE(answered) << "the save dialog never showed\n" << outcome;
    EXPECT_EQ(outcome.exitCode, 0) << outcome;
    const fs::path video = clip.run() / "overlay.mp4";
    ASSERT_TRUE(fs::exists(video)) << outcome;
    cv::VideoCapture back(video.string());
    ASSERT_TRUE(back.isOpened());
    EXPECT_EQ(back.get(cv::CAP_PROP_FRAME_WIDTH), 1280);
    EXPECT_EQ(back.get(cv::CAP_PROP_FRAME_HEIGHT), 720);
    EXPECT_NEAR(back.get(cv::CAP_PROP_FPS), 25.0, 0.01);
    int frames = 0;
    for (cv::Mat image; back.read(image);)
        ++frames;
    EXPECT_EQ(frames, 300);
    EXPECT_TRUE(namesWith(clip.run(), ".tmp").empty());
}

// SIGTERM once the export's temporary is on the disk: the program ends by SIGTERM, the export
// kept a shorter video that plays to its last frame or none at all, and no temporary is left.
TEST_F(ExportWindow, SigtermMidExportEndsBySigtermAndKeepsAVideoThatPlaysOrNone) {
    Clip clip;
    bool answered = false;
    fs::path target;
    const auto underWay = [&] { return !namesWith(clip.run(), ".tmp.").empty(); };
    const apptest::Action when = [&](pid_t pid) {
        if (target.empty() && clip.runComplete())
            target = clip.run() / "overlay.mp4";
        return !target.empty() && exportVia(clip, target, underWay, answered)(pid);
    };
    const apptest::Outcome outcome =
        apptest::runProgram({"--project", clip.project.string(), "--run-tracking", "--view", "5"}, true, {},
                   240, when, apptest::sendSignal(SIGTERM));
    ASSERT_TRUE(answered) << "the save dialog never showed\n" << outcome;
    EXPECT_EQ(outcome.signal, SIGTERM) << outcome;
    EXPECT_FALSE(outcome.coreDumped);
    EXPECT_TRUE(namesWith(clip.run(), ".tmp").empty());
    // The run it was made of stays as it was.
    EXPECT_TRUE(clip.runComplete());
    const std::vector<std::string> kept = namesWith(clip.run(), "overlay");
    ASSERT_LE(kept.size(), 1u);
    if (!kept.empty()) {
        cv::VideoCapture back((clip.run() / kept[0]).string());
        int frames = 0;
        for (cv::Mat image; back.read(image);)
            ++frames;
        EXPECT_GT(frames, 0);
        EXPECT_LT(frames, 300) << "the export was not stopped";
        EXPECT_EQ(frames, static_cast<int>(back.get(cv::CAP_PROP_FRAME_COUNT)))
            << "the video does not play to its last frame";
    }
}
