// A panel on a generated clip: a hidden OpenGL window for the display texture, a short video of
// two coloured discs on grey (a red one moving right, a blue one still), the video engine and
// project state of the shell, and the in-process harness at the shell's panel size.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "state/project_state.h"
#include "tests/support/fixtures.h"
#include "tests/support/gl_window.h"
#include "tests/ui/frame_harness.h"
#include "tests/ui/panel_driver.h"
#include "video/video_engine.h"

namespace uitest {

// Disc centres of frame i in the clip: red at (30 + 4i, 40), blue at (110, 80), radius 14.
inline cv::Point redDisc(int i) {
    return cv::Point(30 + 4 * i, 40);
}
inline cv::Point blueDisc() {
    return cv::Point(110, 80);
}
constexpr int discRadius = 14;

// Writes the disc clip of `frames` frames, 160x120.
inline void writeDiscClip(const std::filesystem::path& path, int frames) {
    fixtures::writeVideo(path, frames, cv::Size(160, 120), 25.0, [](int i, cv::Mat& image) {
        image.setTo(cv::Scalar(128, 128, 128));
        cv::circle(image, redDisc(i), discRadius, cv::Scalar(0, 0, 230), cv::FILLED);
        cv::circle(image, blueDisc(), discRadius, cv::Scalar(230, 0, 0), cv::FILLED);
    });
}

class PanelTest : public ::testing::Test {
protected:
    // The "Analysis" window of a 1440x900 shell without its 250-pixel sidebar.
    PanelTest() : harness(ImVec2(1190.0f, 900.0f)) {}

    void SetUp() override {
        ASSERT_TRUE(gl.ok()) << gl.error();
        open(20);
    }
    void TearDown() override {
        state.cancelAndWait();
        video.unload();
    }

    // Opens a disc clip of `frames` frames as the shell does.
    void open(int frames) {
        clip = dir / ("discs" + std::to_string(frames) + ".avi");
        writeDiscClip(clip, frames);
        ASSERT_TRUE(video.loadVideo(clip.string()));
        state.resetForVideo(clip.string(), video.getTotalFrames(), video.getFPS(), video.getWidth(),
                            video.getHeight());
        opened = state.previewRevision; // opening a video makes every preview stale
    }

    // How many times the panel called ProjectState::changed since the video was opened.
    std::uint64_t edits() const { return state.previewRevision - opened; }

    // A driver for `draw`, a panel's drawUI bound to this state and video.
    PanelDriver driver(std::function<void()> draw) { return PanelDriver(harness, std::move(draw)); }

    static bool has(const std::string& text, const std::string& what) {
        return text.find(what) != std::string::npos;
    }

    fixtures::GlWindow gl;
    fixtures::TempDir dir;
    std::filesystem::path clip;
    VideoEngine video;
    ProjectState state;
    ImGuiHarness harness;
    std::uint64_t opened = 0;
};

} // namespace uitest
