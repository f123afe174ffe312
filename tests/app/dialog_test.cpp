// File dialogs through SDL3: one that cannot be shown reports "File dialog failed: " in the
// error dialog and allows a new request at once; real zenity dialogs under Xvfb, driven with
// xdotool as a user would type, open a video and save a project at the exact path typed, and
// show the filters and the suggested file name the shell asked for.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "app/app.h"
#include "tests/app/app_harness.h"
#include "tests/support/fixtures.h"
#include "tests/support/gl_window.h"
#include "tests/support/x_display.h"

namespace {

namespace fs = std::filesystem;

TEST(Dialog, ThatCannotBeShownReportsAndAllowsANewRequest) {
    apptest::AppHarness h; // its dialogs go to a driver that does not exist
    for (App::DialogKind kind : {App::OpenVideo, App::OpenProject, App::SaveProject}) {
        h.app.dialog(kind);
        ASSERT_TRUE(h.waitForDialog());
        h.frame();
        EXPECT_EQ(h.app.popupMessage,
                  "File dialog failed: File dialog driver unsupported (supported values for "
                  "SDL_HINT_FILE_DIALOG_DRIVER are 'zenity' and 'portal')");
        EXPECT_FALSE(h.app.mailbox->dialogOpen.load());
        h.app.popupMessage.clear();
    }
}

// The command line of the zenity that this test process started (its arguments joined by
// spaces), or "". Only a child of ours counts: other test suites on the machine may have a
// dialog of their own open at the same time.
std::string zenityCommandLine() {
    const std::string command = "pgrep -n -x -P " + std::to_string(getpid()) + " zenity";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return "";
    char pid[32] = {};
    const bool found = std::fgets(pid, sizeof pid, pipe) != nullptr;
    pclose(pipe);
    if (!found)
        return "";
    std::ifstream in("/proc/" + std::string(pid, std::strlen(pid) - 1) + "/cmdline");
    std::string line, all;
    while (std::getline(in, line, '\0'))
        all += line + " ";
    return all;
}

// Types `path` into the visible zenity file chooser and confirms it, once the chooser is up;
// tries again while the chooser stays open (a keystroke can arrive before GTK listens).
void answerZenity(const std::string& path) {
    const std::string script =
        "for i in $(seq 1 200); do "
        "  W=$(xdotool search --onlyvisible --class zenity 2>/dev/null | head -1); "
        "  [ -n \"$W\" ] && break; sleep 0.1; "
        "done; [ -n \"$W\" ] || exit 1; "
        "for attempt in 1 2 3; do "
        "  sleep 0.5; xdotool windowfocus --sync \"$W\"; xdotool key --window \"$W\" ctrl+l; "
        "  sleep 0.3; xdotool key --window \"$W\" ctrl+a; "
        "  xdotool type --window \"$W\" --delay 20 '" +
        path +
        "'; sleep 0.3; xdotool key --window \"$W\" Return; "
        "  for i in $(seq 1 30); do "
        "    xdotool search --onlyvisible --class zenity >/dev/null 2>&1 || exit 0; sleep 0.1; "
        "  done; "
        "done";
    std::system(script.c_str());
}

class Zenity : public testing::Test {
protected:
    void SetUp() override {
        if (std::system("command -v zenity >/dev/null && command -v xdotool >/dev/null && "
                        "command -v Xvfb >/dev/null") != 0)
            GTEST_SKIP() << "zenity, xdotool and Xvfb are installed by scripts/setup.sh";
        display = std::make_unique<fixtures::PrivateDisplay>();
        ASSERT_TRUE(display->ok()) << "Xvfb did not start a display";
        SDL_SetHint(SDL_HINT_FILE_DIALOG_DRIVER, "zenity");
        gl = std::make_unique<fixtures::GlWindow>(320, 240, true);
        ASSERT_TRUE(gl->ok()) << gl->error();
        context = ImGui::CreateContext();
        app = std::make_unique<App>(gl->window());
    }
    void TearDown() override {
        EXPECT_TRUE(dialogThreadsEnded(10.0)) << "SDL3's zenity thread is still running";
        if (app)
            app->cleanup();
        app.reset();
        if (context)
            ImGui::DestroyContext(context);
        gl.reset();
        SDL_ResetHint(SDL_HINT_FILE_DIALOG_DRIVER);
        display.reset();
    }
    // SDL3 runs zenity on a detached thread of its own that frees the dialog's arguments only
    // after the callback returned. Waiting here for that thread to end leaves none of them behind
    // when the test program ends, so the leak check needs no suppression over the dialog code,
    // under which SDL3 also calls our callback. The thread is named by SDL3 before it runs the
    // dialog, and Linux keeps the name's first 15 characters.
    static bool dialogThreadsEnded(double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            bool running = false;
            std::error_code error;
            for (const auto& task : fs::directory_iterator("/proc/self/task", error))
                running =
                    running || fixtures::readText(task.path() / "comm") == "SDL_ZenityFileD\n";
            if (!running)
                return true;
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Runs frames' worth of updates until the dialog has reported and been carried out.
    bool waitAndUpdate(double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (app->mailbox->dialogOpen.load()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            SDL_PumpEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        app->update();
        return true;
    }

    std::unique_ptr<fixtures::PrivateDisplay> display;
    std::unique_ptr<fixtures::GlWindow> gl;
    ImGuiContext* context = nullptr;
    std::unique_ptr<App> app;
};

TEST_F(Zenity, OpenDialogOpensTheTypedVideo) {
    fixtures::TempDir dir;
    const fs::path clip = dir / "typed.avi";
    fixtures::writeMovingSquare(clip, 10, cv::Size(160, 120), 10, 40, 4, 20);

    app->dialog(App::OpenVideo);
    ASSERT_TRUE(app->mailbox->dialogOpen.load());
    std::string arguments;
    for (int i = 0; i < 100 && arguments.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        arguments = zenityCommandLine();
    }
    // A second request while this one is up does nothing.
    app->dialog(App::OpenProject);
    std::thread typist(answerZenity, clip.string());
    const bool answered = waitAndUpdate(60.0);
    typist.join();
    ASSERT_TRUE(answered);
    EXPECT_EQ(app->state.videoPath, clip.string()) << app->popupMessage;
    EXPECT_TRUE(app->video.isLoaded());
    EXPECT_EQ(app->popupMessage, "");
    // The video filters, in their order.
    EXPECT_NE(arguments.find("--file-selection"), std::string::npos) << arguments;
    const auto videos = arguments.find("--file-filter=Video files | *.mp4 *.avi *.mkv *.mov "
                                       "*.wmv *.m4v");
    const auto all = arguments.find("--file-filter=All files | *");
    EXPECT_NE(videos, std::string::npos) << arguments;
    EXPECT_NE(all, std::string::npos) << arguments;
    EXPECT_LT(videos, all);
    EXPECT_EQ(arguments.find("--multiple"), std::string::npos);
}

TEST_F(Zenity, SaveDialogSuggestsTheProjectNameAndSavesTheTypedPath) {
    fixtures::TempDir dir;
    const fs::path clip = dir / "clip.avi";
    fixtures::writeMovingSquare(clip, 10, cv::Size(160, 120), 10, 40, 4, 20);
    app->video.createsTexture = false;
    ASSERT_TRUE(app->loadVideo(clip.string()));

    app->dialog(App::SaveProject);
    std::string arguments;
    for (int i = 0; i < 100 && arguments.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        arguments = zenityCommandLine();
    }
    const fs::path target = dir / "typed-project"; // saved as typed, without an extension
    std::thread typist(answerZenity, target.string());
    const bool answered = waitAndUpdate(60.0);
    typist.join();
    ASSERT_TRUE(answered);
    EXPECT_EQ(app->popupMessage, "");
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(app->state.status, "Project saved");
    EXPECT_NE(arguments.find("--save"), std::string::npos) << arguments;
    EXPECT_NE(arguments.find("--filename " + (dir / "clip.pellorin.json").string()),
              std::string::npos)
        << arguments;
    EXPECT_NE(arguments.find("--file-filter=Pellorin project | *.json"), std::string::npos)
        << arguments;
}

} // namespace
