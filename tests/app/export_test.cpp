// "Export video" in the window, in-process with Dear ImGui's input: the button asks the shell for
// the file, the answer starts the export, the status row shows its frames and time left beside
// "Stop", which stops it with a shorter video that plays; the one-job rule as the buttons show it;
// a stop signal's line in the log of a run that ends by itself.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <imgui_internal.h>
#include <opencv2/videoio.hpp>

#include "analysis/analysis.h"
#include "tests/app/app_harness.h"
#include "tests/support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The frames of a video as OpenCV reads them back.
int framesIn(const fs::path& video) {
    cv::VideoCapture back(video.string());
    int frames = 0;
    for (cv::Mat image; back.read(image);)
        ++frames;
    return frames;
}

// The program's panels around a published tracking run of a still white square, 600 frames of
// 320x240: long enough that an export is still going when the test acts.
class Exporting : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(h.sdlReady()) << SDL_GetError();
        for (std::unique_ptr<IModule>& panel : makePanels())
            h.app.registerModule(std::move(panel));
        h.app.init();
        fixtures::writeMovingSquare(clip, 600, cv::Size(320, 240), 40, 40, 0, 20);
        ASSERT_TRUE(h.app.loadVideo(clip.string())) << h.app.state.error;
        h.app.state.settings = fixtures::whiteObjects();
        h.app.state.startAnalysis(true, false);
        ASSERT_TRUE(frameUntil([&] { return h.app.state.job == Idle; }));
        ASSERT_TRUE(h.app.state.result) << h.app.popupMessage;
        h.app.selectModule(5);
        h.frame();
        h.frame();
    }

    // Frames until `done` says so; false at the deadline.
    template <typename Done> bool frameUntil(Done done) {
        const auto end = std::chrono::steady_clock::now() + 300s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(2ms);
            text = h.frame();
        }
        return true;
    }

    // Presses `label` in the "Analysis" window the way keyboard navigation does.
    void press(const char* label) {
        ImGuiWindow* window = ImGui::FindWindowByName("Analysis");
        ASSERT_NE(window, nullptr);
        ImGui::ActivateItemByID(window->GetID(label));
        // The press, the shell's request in the next update, its answer in the one after.
        h.frame();
        h.frame();
        text = h.frame();
    }

    // The answer of the file dialog, as a dialog's callback leaves it.
    void answer(const fs::path& path) {
        std::lock_guard<std::mutex> lock(h.app.mailbox->mutex);
        h.app.mailbox->selections.push_back({App::ExportVideo, path.string(), ""});
    }

    fixtures::TempDir dir;
    fs::path clip = dir / "still.avi";
    apptest::AppHarness h;
    std::string text;
};

} // namespace

TEST_F(Exporting, TheButtonAsksForTheFileAndStopEndsTheExportWithAVideoThatPlays) {
    // The harness's dialogs fail at once: the press reached the shell's save dialog.
    press("Export video");
    EXPECT_EQ(h.app.popupMessage.rfind("File dialog failed: ", 0), 0u) << h.app.popupMessage;
    EXPECT_FALSE(h.app.state.exportRequested);
    h.app.popupMessage.clear();
    ImGui::ClosePopupToLevel(0, true); // as "Close" in the error dialog
    h.frame();

    const fs::path target = fs::path(h.app.state.result->runFolder) / "overlay.mp4";
    answer(target);
    text = h.frame();
    ASSERT_EQ(h.app.state.job, OverlayExport) << h.app.popupMessage;
    EXPECT_TRUE(has(text, "Exporting the video: its progress and Stop are in the bar below."))
        << text;
    // A second export is no button to press while this one goes.
    press("Export video");
    EXPECT_FALSE(h.app.state.exportRequested);
    EXPECT_FALSE(h.app.mailbox->dialogOpen.load());
    // The run buttons say why they wait.
    h.app.selectModule(4);
    text = h.frame();
    EXPECT_TRUE(has(text, ui::kWaitForExport)) << text;
    h.app.selectModule(5);

    ASSERT_TRUE(frameUntil([&] { return h.app.state.framesDone.load() >= 3; }));
    text = h.frame();
    EXPECT_TRUE(has(text, "Exporting video: ")) << text;
    EXPECT_TRUE(has(text, " of 600 frames, about ")) << text;

    // "Stop" first in the status row, below the transport row, as for a run.
    const ImGuiStyle& style = ImGui::GetStyle();
    const float rowY = 900.0f - 94.0f + 12.0f + ImGui::GetFrameHeight() + style.ItemSpacing.y;
    const float stopX = 236.0f + style.WindowPadding.x;
    ImGuiIO& io = ImGui::GetIO();
    io.AddMousePosEvent(stopX + 8.0f, rowY + 8.0f);
    h.frame();
    io.AddMouseButtonEvent(0, true);
    h.frame();
    io.AddMouseButtonEvent(0, false);
    h.frame();
    EXPECT_TRUE(h.app.state.cancel.load());
    ASSERT_TRUE(frameUntil([&] { return h.app.state.job == Idle; }));

    ASSERT_TRUE(h.app.state.exported) << h.app.popupMessage;
    const analysis::OverlayOutcome& kept = *h.app.state.exported;
    ASSERT_TRUE(kept.stopped);
    ASSERT_GE(kept.lastFrame, 2);
    ASSERT_LT(kept.lastFrame, 599);
    EXPECT_EQ(h.app.state.status, kept.message);
    text = h.frame();
    EXPECT_TRUE(has(text, kept.message)) << text; // in Results and the status row
    EXPECT_EQ(h.app.popupMessage, "");
    EXPECT_EQ(framesIn(kept.path), kept.lastFrame + 1);
    for (const auto& entry : fs::directory_iterator(h.app.state.result->runFolder))
        EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
}

// A dialog answered while a run goes (the run started with the dialog open) starts nothing and
// says why: one job at a time.
TEST_F(Exporting, AnAnswerWhileARunGoesStartsNothing) {
    h.app.state.settings.morphology = {{1, 2, 45, 20, true}}; // a slow run
    h.app.state.startAnalysis(true, false);
    ASSERT_EQ(h.app.state.job, BatchAnalysis);
    const fs::path target = dir / "late.mp4";
    answer(target);
    text = h.frame();
    EXPECT_EQ(h.app.state.job, BatchAnalysis);
    EXPECT_EQ(h.app.popupMessage, "The video was not exported: another job is running. Export "
                                  "again when it has finished.");
    EXPECT_TRUE(has(text, "A run or a training is going: the video can be exported once it has "
                          "ended."))
        << text;
    h.app.state.requestStop();
    ASSERT_TRUE(frameUntil([&] { return h.app.state.job == Idle; }));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(dir / "late.avi"));
}

// A stop signal during an export stops it as "Stop" does; a run that ends by itself says in its
// log what the export kept.
TEST_F(Exporting, AStopSignalStopsTheExportAndTheLogSaysWhatItKept) {
    h.app.echoErrors = true;
    answer(fs::path(h.app.state.result->runFolder) / "overlay.mp4");
    h.frame();
    ASSERT_EQ(h.app.state.job, OverlayExport);
    ASSERT_TRUE(frameUntil([&] { return h.app.state.framesDone.load() >= 3; }));
    testing::internal::CaptureStderr();
    h.app.stopForSignal(SIGTERM);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(h.app.state.job, Idle);
    ASSERT_TRUE(h.app.state.exported);
    ASSERT_TRUE(h.app.state.exported->stopped);
    EXPECT_EQ(log, "The export was stopped by SIGTERM. | " + h.app.state.exported->message + "\n");
    EXPECT_EQ(framesIn(h.app.state.exported->path), h.app.state.exported->lastFrame + 1);
}

TEST(ExportProgress, FramesOfAllAndTheTimeLeft) {
    struct Case {
        int done, total;
        double elapsed;
        const char* text;
    } cases[] = {
        {0, 300, 0.0, "Exporting video: starting..."},
        // 100 frames in 10 s: the other 200 take 20 s more.
        {100, 300, 10.0, "Exporting video: 100 of 300 frames, about 20 s left"},
        // 10 frames in 1.01 s: 990 more take 99.99 s, shown rounded up.
        {10, 1000, 1.01, "Exporting video: 10 of 1000 frames, about 1 min 40 s left"},
        {300, 300, 30.0, "Exporting video: 300 of 300 frames"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(exportProgressText(c.done, c.total, c.elapsed), c.text);
}
