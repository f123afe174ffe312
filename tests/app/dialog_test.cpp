// File dialogs: one that cannot be shown reports "File dialog failed: " in the error dialog and
// allows a new request at once; real zenity dialogs under Xvfb, driven with xdotool as a user
// would type, open a video, save a project and export a run's video at the exact path typed, show
// the filters and the suggested file name the shell asked for, and end on a user's SIGTERM like any
// program.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "app/app.h"
#include "tests/app/app_harness.h"
#include "tests/app/zenity_dialogs.h"
#include "tests/support/fixtures.h"
#include "tests/support/gl_window.h"
#include "tests/support/x_display.h"

namespace {

namespace fs = std::filesystem;

TEST(Dialog, ThatCannotBeShownReportsAndAllowsANewRequest) {
    apptest::AppHarness h; // its dialogs go to a driver that does not exist
    for (App::DialogKind kind :
         {App::OpenVideo, App::OpenProject, App::SaveProject, App::ExportVideo}) {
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

// The arguments of the dialog that this test process has started, once its window shows; empty
// when none showed within 5 seconds.
std::vector<std::string> shownDialogArguments() {
    for (int i = 0; i < 100; ++i) {
        if (apptest::zenityShown())
            return apptest::commandLine(apptest::zenityOf(getpid()));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
}

// Where `arg` is in `args`; args.size() when it is not.
std::size_t indexOf(const std::vector<std::string>& args, const std::string& arg) {
    return static_cast<std::size_t>(std::find(args.begin(), args.end(), arg) - args.begin());
}

std::string joined(const std::vector<std::string>& args) {
    std::string all;
    for (const std::string& arg : args)
        all += "[" + arg + "] ";
    return all;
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
        if (app)
            app->cleanup();
        // The clean-up ended any dialog still open and reaped it.
        EXPECT_EQ(apptest::zenityOf(getpid()), -1) << "a zenity dialog was left behind";
        app.reset();
        if (context)
            ImGui::DestroyContext(context);
        gl.reset();
        SDL_ResetHint(SDL_HINT_FILE_DIALOG_DRIVER);
        display.reset();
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
    const std::vector<std::string> args = shownDialogArguments();
    // A second request while this one is up does nothing.
    app->dialog(App::OpenProject);
    std::thread typist(apptest::answerZenity, clip.string());
    const bool answered = waitAndUpdate(60.0);
    typist.join();
    ASSERT_TRUE(answered);
    EXPECT_EQ(app->state.videoPath, clip.string()) << app->popupMessage;
    EXPECT_TRUE(app->video.isLoaded());
    EXPECT_EQ(app->popupMessage, "");
    // One file, modal to the program's window, with the video filters in their order; "All
    // files" lists names without an extension too ("*", not "*.*").
    EXPECT_EQ(indexOf(args, "--file-selection"), 1u) << joined(args);
    EXPECT_EQ(indexOf(args, "--multiple"), args.size()) << joined(args);
    EXPECT_EQ(indexOf(args, "--save"), args.size()) << joined(args);
    const std::size_t modal = indexOf(args, "--modal");
    ASSERT_LT(modal + 2, args.size()) << joined(args);
    EXPECT_EQ(args[modal + 1], "--attach");
    EXPECT_EQ(args[modal + 2].rfind("0x", 0), 0u) << joined(args);
    const std::size_t videos =
        indexOf(args, "--file-filter=Video files | *.mp4 *.avi *.mkv *.mov *.wmv *.m4v");
    EXPECT_LT(videos, args.size()) << joined(args);
    EXPECT_EQ(indexOf(args, "--file-filter=All files | *"), videos + 1) << joined(args);
}

TEST_F(Zenity, SaveDialogSuggestsTheProjectNameAndSavesTheTypedPath) {
    fixtures::TempDir dir;
    const fs::path clip = dir / "clip.avi";
    fixtures::writeMovingSquare(clip, 10, cv::Size(160, 120), 10, 40, 4, 20);
    app->video.createsTexture = false;
    ASSERT_TRUE(app->loadVideo(clip.string()));

    app->dialog(App::SaveProject);
    const std::vector<std::string> args = shownDialogArguments();
    const fs::path target = dir / "typed-project"; // saved as typed, without an extension
    std::thread typist(apptest::answerZenity, target.string());
    const bool answered = waitAndUpdate(60.0);
    typist.join();
    ASSERT_TRUE(answered);
    EXPECT_EQ(app->popupMessage, "");
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(app->state.status, "Project saved");
    const std::size_t save = indexOf(args, "--save");
    ASSERT_LT(save + 1, args.size()) << joined(args);
    EXPECT_EQ(args[save + 1], "--confirm-overwrite");
    const std::size_t filename = indexOf(args, "--filename");
    ASSERT_LT(filename + 1, args.size()) << joined(args);
    EXPECT_EQ(args[filename + 1], (dir / "clip.pellorin.json").string());
    EXPECT_LT(indexOf(args, "--file-filter=Pellorin project | *.json"), args.size())
        << joined(args);
}

// "Export video" asks where to save the run's annotated video, proposing overlay.mp4 in the run
// folder; the path typed starts the export there.
TEST_F(Zenity, ExportDialogProposesOverlayMp4InTheRunFolderAndExportsToTheTypedPath) {
    fixtures::TempDir dir;
    const fs::path clip = dir / "clip.avi";
    fixtures::writeMovingSquare(clip, 10, cv::Size(160, 120), 10, 40, 4, 20);
    app->video.createsTexture = false;
    ASSERT_TRUE(app->loadVideo(clip.string()));
    app->state.settings = fixtures::whiteObjects();
    app->state.startAnalysis(true, false);
    app->state.pending.wait();
    app->state.poll();
    ASSERT_TRUE(app->state.result) << app->state.error;
    const fs::path run = app->state.result->runFolder;

    app->state.exportRequested = true; // as the Results panel's button sets it
    app->update();
    const std::vector<std::string> args = shownDialogArguments();
    const fs::path target = dir / "typed.mp4";
    std::thread typist(apptest::answerZenity, target.string());
    const bool answered = waitAndUpdate(60.0);
    typist.join();
    ASSERT_TRUE(answered);
    EXPECT_EQ(app->state.job, OverlayExport) << app->popupMessage;
    app->state.pending.wait();
    app->state.poll();
    ASSERT_TRUE(app->state.exported) << app->state.error;
    // Named for its codec: .mp4 where OpenCV's FFmpeg writes H.264, else .avi.
    EXPECT_EQ(fs::path(app->state.exported->path).parent_path(), dir.path());
    EXPECT_EQ(fs::path(app->state.exported->path).stem(), "typed");
    EXPECT_TRUE(fs::exists(app->state.exported->path));
    const std::size_t save = indexOf(args, "--save");
    ASSERT_LT(save + 1, args.size()) << joined(args);
    EXPECT_EQ(args[save + 1], "--confirm-overwrite");
    const std::size_t filename = indexOf(args, "--filename");
    ASSERT_LT(filename + 1, args.size()) << joined(args);
    EXPECT_EQ(args[filename + 1], (run / "overlay.mp4").string());
    EXPECT_LT(indexOf(args, "--file-filter=Video (MP4, AVI) | *.mp4 *.avi"), args.size())
        << joined(args);
}

// The dialog starts as any program does: no signal blocked (SDL3's zenity inherited SIGHUP,
// SIGINT, SIGQUIT and SIGTERM blocked from SDL3's thread, and `kill -TERM` did nothing to it). A
// user who ends it gets what a cancel gives, nothing at all, and the next dialog opens and works.
TEST_F(Zenity, EndsWhenToldAndTheNextOneWorks) {
    fixtures::TempDir dir;
    const fs::path clip = dir / "next.avi";
    fixtures::writeMovingSquare(clip, 10, cv::Size(160, 120), 10, 40, 4, 20);

    app->dialog(App::OpenVideo);
    ASSERT_FALSE(shownDialogArguments().empty()) << "no dialog showed";
    const pid_t dialog = apptest::zenityOf(getpid());
    EXPECT_EQ(apptest::statusField(dialog, "SigBlk"), "0000000000000000");
    ASSERT_EQ(kill(dialog, SIGTERM), 0);
    ASSERT_TRUE(waitAndUpdate(30.0)) << "the dialog did not end on SIGTERM";
    EXPECT_FALSE(apptest::exists(dialog)) << "the ended dialog was not reaped";
    EXPECT_EQ(app->popupMessage, "");
    EXPECT_FALSE(app->video.isLoaded());

    app->dialog(App::OpenVideo);
    std::thread typist(apptest::answerZenity, clip.string());
    const bool answered = waitAndUpdate(60.0);
    typist.join();
    ASSERT_TRUE(answered);
    EXPECT_EQ(app->state.videoPath, clip.string()) << app->popupMessage;
}

} // namespace
