// The frame slider of the playback bar, driven in-process on the whole layout with the six real
// panels and "Object tracking" shown: a typed frame is one jump, taken when typing ends, so
// neither the frame shown nor the tracking preview visits the frames typed on the way; dragging
// the slider moves the frame live.
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "app/app.h"
#include "tests/support/fixtures.h"
#include "tests/ui/panel_driver.h"
#include "ui/panels/object_tracker.h"

namespace {

class FrameSlider : public ::testing::Test {
protected:
    void SetUp() override {
        app.video.createsTexture = false; // no OpenGL context here
        for (std::unique_ptr<IModule>& panel : makePanels())
            app.registerModule(std::move(panel));
        app.init();
        // A square moving right one pixel a frame, so the preview finds one object throughout.
        fixtures::writeMovingSquare(clip, 200, cv::Size(320, 120), 10, 40, 1, 20);
        ASSERT_TRUE(app.loadVideo(clip.string()));
        app.selectModule(4);
        driver.frame();
        ASSERT_EQ(tracking().previewFrame, 0);
    }
    void TearDown() override { app.cleanup(); }

    ObjectTracker& tracking() { return dynamic_cast<ObjectTracker&>(*app.modules[4]); }

    fixtures::TempDir dir;
    std::filesystem::path clip = dir / "clip.avi";
    uitest::ImGuiHarness harness{ImVec2(1440.0f, 900.0f)};
    App app{nullptr};
    uitest::PanelDriver driver{harness, [this] { app.drawUI(); }};
};

TEST_F(FrameSlider, ATypedFrameIsOneJump) {
    std::set<int> shown, tracked;
    auto watch = [&] {
        shown.insert(app.state.currentFrame);
        tracked.insert(tracking().previewFrame);
    };
    driver.startTyping("Playback", {}, "##timeline");
    driver.typeText("150", watch);
    EXPECT_EQ(shown, std::set<int>{0}) << "the frame moved while typing";
    EXPECT_EQ(tracked, std::set<int>{0}) << "the preview tracked a frame typed on the way";
    driver.press(ImGuiKey_Enter);
    EXPECT_EQ(app.state.currentFrame, 150);
    EXPECT_EQ(tracking().previewFrame, 150);

    // Escape leaves the frame where it is.
    driver.startTyping("Playback", {}, "##timeline");
    driver.typeText("42");
    driver.press(ImGuiKey_Escape);
    EXPECT_EQ(app.state.currentFrame, 150);
    EXPECT_EQ(tracking().previewFrame, 150);
}

TEST_F(FrameSlider, ATypedFrameAlsoPausesPlayback) {
    app.video.play();
    driver.startTyping("Playback", {}, "##timeline");
    driver.typeText("12");
    EXPECT_TRUE(app.video.isPlaying());
    driver.press(ImGuiKey_Enter);
    EXPECT_EQ(app.state.currentFrame, 12);
    EXPECT_FALSE(app.video.isPlaying());
}

TEST_F(FrameSlider, DraggingMovesTheFrameLive) {
    const ImRect slider = driver.rect("Playback", {}, "##timeline");
    ImGuiIO& io = ImGui::GetIO();
    io.AddMousePosEvent(slider.Min.x + 2.0f, slider.GetCenter().y);
    driver.frame();
    io.AddMouseButtonEvent(0, true);
    driver.frame();
    io.AddMousePosEvent(slider.GetCenter().x, slider.GetCenter().y);
    driver.frame();
    driver.frame(); // the panel above the bar shows the new frame in the next frame
    // Halfway along, before the release: about frame 100 of 0..199, shown and tracked.
    EXPECT_NEAR(app.state.currentFrame, 100, 5);
    EXPECT_EQ(tracking().previewFrame, app.state.currentFrame);
    io.AddMouseButtonEvent(0, false);
    driver.frame();
}

} // namespace
