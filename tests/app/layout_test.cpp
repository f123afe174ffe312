// The layout while a job runs and with the error dialog: the status row's bar, status text and
// "Stop" (clicked through Dear ImGui's input), and real rendered frames of the same states,
// checked at known pixels.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include "tests/app/app_harness.h"
#include "tests/app/shell_frames.h"
#include "tests/support/fixtures.h"

namespace {

namespace fs = std::filesystem;

// A clip long enough that a run is still going after a few frames.
fs::path longClip(const fixtures::TempDir& dir) {
    const fs::path clip = dir / "long.avi";
    fixtures::writeMovingSquare(clip, 1500, cv::Size(320, 240), 0, 40, 0, 20);
    return clip;
}

TEST(StatusRow, StopButtonStopsARunningJob) {
    fixtures::TempDir dir;
    apptest::AppHarness h;
    ASSERT_TRUE(h.app.loadVideo(longClip(dir).string()));
    h.app.state.startAnalysis(true, true);
    ASSERT_EQ(h.app.state.job, BatchAnalysis);
    std::string text = h.frame();
    EXPECT_NE(text.find("Analyzing: "), std::string::npos) << text;
    EXPECT_NE(text.find(" of 1,500 frames"), std::string::npos) << text;
    EXPECT_NE(text.find("[ Stop ]"), std::string::npos) << text;
    EXPECT_EQ(text.find('%'), std::string::npos) << text; // the bar shows no percentage

    // "Stop" opens the status row, below the 30-point transport row of the 94-point bar at the
    // bottom (12 points of margin above): where the playback buttons start, 96 points wide.
    const ImGuiStyle& style = ImGui::GetStyle();
    const float rowY = 900.0f - 94.0f + 12.0f + ImGui::GetFrameHeight() + style.ItemSpacing.y;
    const float stopX = 236.0f + style.WindowPadding.x;
    ImGuiIO& io = ImGui::GetIO();
    io.AddMousePosEvent(stopX + 48.0f, rowY + 15.0f);
    h.frame();
    io.AddMouseButtonEvent(0, true);
    h.frame();
    io.AddMouseButtonEvent(0, false);
    h.frame(); // the release clicks "Stop", after this frame's status text was drawn
    EXPECT_TRUE(h.app.state.cancel.load());
    text = h.frame();
    EXPECT_NE(text.find("Stopping after the current frame..."), std::string::npos) << text;

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (h.app.state.job != Idle && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        text = h.frame();
    }
    EXPECT_EQ(h.app.state.status, "Stopped - partial results saved");
    // Back to the dimmed status line: no bar and no "Stop".
    EXPECT_EQ(text.find("Stop\n"), std::string::npos) << text;
}

// Theme colours as 8-bit BGR: window background (0.075, 0.09, 0.115), frame background
// (0.14, 0.17, 0.21), accent (0.27, 0.82, 0.68).
const cv::Scalar kWindowBg(29, 23, 19);
const cv::Scalar kFrameBg(54, 43, 36);
const cv::Scalar kAccent(173, 209, 69);

bool near(const cv::Vec3b& pixel, const cv::Scalar& bgr, int tolerance = 3) {
    for (int c = 0; c < 3; ++c)
        if (std::abs(pixel[c] - bgr[c]) > tolerance)
            return false;
    return true;
}

TEST(Rendered, RunningJobShowsItsProgressBar) {
    fixtures::TempDir dir;
    apptest::ShellFrames shell;
    ASSERT_TRUE(shell.ready()) << shell.error();
    App& app = *shell.app;
    ASSERT_TRUE(app.loadVideo(longClip(dir).string()));
    app.state.startAnalysis(true, true);
    ASSERT_EQ(app.state.job, BatchAnalysis);
    // Wait for visible progress so the bar has a filled part at its left end.
    while (app.state.progress.load() < 0.05f && app.state.job != Idle)
        shell.render(1);
    const cv::Mat shot = shell.render(3, "running_job");
    ASSERT_EQ(shot.cols, 1440);
    // The bar: 220 by 30 at x 362 on the status row (y 858 to 888), after the 96-point "Stop",
    // filled from the left in the accent colour over the frame background; below it, the bar's
    // window.
    EXPECT_TRUE(near(shot.at<cv::Vec3b>(873, 364), kAccent)) << shot.at<cv::Vec3b>(873, 364);
    EXPECT_TRUE(near(shot.at<cv::Vec3b>(873, 575), kFrameBg)) << shot.at<cv::Vec3b>(873, 575);
    EXPECT_TRUE(near(shot.at<cv::Vec3b>(894, 400), kWindowBg)) << shot.at<cv::Vec3b>(894, 400);
    // The row fits the 94-point bar: no scroll bar appears at its right edge.
    for (int y = 810; y < 895; y += 5)
        EXPECT_TRUE(near(shot.at<cv::Vec3b>(y, 1432), kWindowBg)) << y;
    app.state.requestStop();
}

TEST(Rendered, ErrorDialogOverTheWelcomePage) {
    apptest::ShellFrames shell;
    ASSERT_TRUE(shell.ready()) << shell.error();
    App& app = *shell.app;
    app.state.error = "Cannot write /data/experiments/2024/very/long/folder/name/that/keeps/"
                      "going/blob_properties.csv\nRun folder: /data/experiments/2024/run-17-0";
    const cv::Mat shot = shell.render(4, "error_dialog");
    // The modal dims everything behind it: the sidebar's background is no longer its own.
    EXPECT_FALSE(near(shot.at<cv::Vec3b>(880, 10), kWindowBg)) << shot.at<cv::Vec3b>(880, 10);
    EXPECT_EQ(app.popupMessage.rfind("Cannot write", 0), 0u);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Every panel at the default and at the minimum window size
// ---------------------------------------------------------------------------------------------

// The panels' windows drawn this frame inside "Analysis" (the work area and its children).
std::vector<ImGuiWindow*> analysisWindows() {
    std::vector<ImGuiWindow*> found;
    for (ImGuiWindow* window : GImGui->Windows)
        if (window->WasActive && window->RootWindow != nullptr &&
            std::string(window->RootWindow->Name) == "Analysis")
            found.push_back(window);
    return found;
}

// All six panels with a trained model and a finished run (masks saved), at 1440x900 and at the
// window's minimum size: content taller than its window must be reachable through a shown scroll
// bar (never cut off by a window that cannot scroll), and the work area itself never scrolls, so
// each panel's columns fit its height and scroll on their own.
TEST(Rendered, EveryPanelFitsOrScrolls) {
    fixtures::TempDir dir;
    apptest::ShellFrames shell;
    ASSERT_TRUE(shell.ready()) << shell.error();
    App& app = *shell.app;
    for (std::unique_ptr<IModule>& panel : makePanels())
        app.registerModule(std::move(panel));
    app.init();
    const fs::path clip = dir / "square.avi";
    fixtures::writeMovingSquare(clip, 40, cv::Size(320, 240), 0, 40, 4, 30);
    ASSERT_TRUE(app.loadVideo(clip.string()));
    app.state.settings.source = analysis::BackgroundModel;
    app.state.settings.background.toFrame = 10;
    for (bool training : {true, false}) {
        if (training)
            app.state.startTraining();
        else
            app.state.startAnalysis(true, true);
        ASSERT_NE(app.state.job, Idle) << app.state.error;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (app.state.job != Idle && std::chrono::steady_clock::now() < end)
            shell.render(1);
        ASSERT_EQ(app.state.job, Idle);
        ASSERT_TRUE(app.state.error.empty()) << app.state.error;
    }
    ASSERT_FALSE(app.state.model.empty());
    ASSERT_TRUE(app.state.result);

    const struct {
        int width, height;
    } sizes[] = {{1440, 900}, {1060, 720}};
    for (const auto& size : sizes) {
        SDL_SetWindowSize(shell.window(), size.width, size.height);
        SDL_SyncWindow(shell.window());
        for (int panel = 0; panel < 6; ++panel) {
            app.selectModule(panel);
            const cv::Mat shot = shell.render(4, "panel" + std::to_string(panel) + "_" +
                                                     std::to_string(size.width));
            ASSERT_EQ(shot.cols, size.width);
            const std::vector<ImGuiWindow*> windows = analysisWindows();
            ASSERT_FALSE(windows.empty());
            for (ImGuiWindow* window : windows) {
                SCOPED_TRACE(std::string(window->Name) + " at " + std::to_string(size.width));
                // More content than room: reachable only through a scroll bar.
                if (window->ScrollMax.y > 0.0f) {
                    EXPECT_TRUE(window->ScrollbarY);
                    EXPECT_FALSE(window->Flags & ImGuiWindowFlags_NoScrollWithMouse);
                }
            }
            // The work area itself never scrolls: its panels fit their columns to it.
            EXPECT_EQ(ImGui::FindWindowByName("Analysis")->ScrollMax.y, 0.0f);
        }
    }
}
