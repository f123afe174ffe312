// The three detection panels rendered for real (SDL3 window, OpenGL 3.3, the program's font)
// at the size the shell gives them: a 1440x900 window less its 250-pixel sidebar. Runs on the
// generated disc clip and, where installed, on OpenCV's sample clip of walking people. Set
// PELLORIN_PANEL_SHOTS to a folder to keep every picture as a PNG for a look.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/video/background_segm.hpp>

#include "state/project_state.h"
#include "tests/support/fixtures.h"
#include "tests/support/gl_window.h"
#include "tests/ui/panels/panel_fixture.h"
#include "tests/ui/real_frame.h"
#include "ui/panels/bg_calibrator.h"
#include "ui/panels/hsv_calibrator.h"
#include "ui/panels/morphology.h"
#include "video/video_engine.h"

namespace {

constexpr int kWidth = 1190;
constexpr int kHeight = 900;
const char* const kSampleClip = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";

void keep(const cv::Mat& shot, const std::string& name) {
    if (const char* folder = std::getenv("PELLORIN_PANEL_SHOTS"))
        cv::imwrite((std::filesystem::path(folder) / (name + ".png")).string(), shot);
}

// Whether some pixel of the preview area (right of the controls column) is near `bgr`.
bool previewShows(const cv::Mat& shot, const cv::Scalar& bgr) {
    for (int y = 80; y < shot.rows; y += 2)
        for (int x = 360; x < shot.cols; x += 2)
            if (uitest::near(shot.at<cv::Vec3b>(y, x), bgr, 12))
                return true;
    return false;
}

class PanelRender : public ::testing::Test {
protected:
    PanelRender() : gl(kWidth, kHeight, true), frames(gl) {}
    void SetUp() override {
        ASSERT_TRUE(gl.ok()) << gl.error();
        ASSERT_TRUE(frames.ready());
    }
    void TearDown() override {
        state.cancelAndWait();
        video.unload();
    }
    bool open(const std::string& path) {
        if (!video.loadVideo(path))
            return false;
        state.resetForVideo(path, video.getTotalFrames(), video.getFPS(), video.getWidth(),
                            video.getHeight());
        return true;
    }
    // Trains the background model through the job, as "Train background" does.
    void train() {
        state.startTraining();
        ASSERT_EQ(state.job, BackgroundTraining) << state.error;
        state.pending.wait();
        state.poll();
        ASSERT_FALSE(state.model.empty()) << state.error;
    }
    cv::Mat shoot(IModule& panel, const std::string& name) {
        const cv::Mat shot = frames.render([&] { panel.drawUI(state, video); });
        keep(shot, name);
        return shot;
    }

    fixtures::GlWindow gl;
    uitest::RealFrames frames;
    fixtures::TempDir dir;
    VideoEngine video;
    ProjectState state;
};

TEST_F(PanelRender, DiscClip) {
    const auto clip = dir / "discs.avi";
    uitest::writeDiscClip(clip, 20);
    ASSERT_TRUE(open(clip.string()));
    state.currentFrame = 5;

    // Red picked out: the overlay tints the red disc (0, 0, 230) towards region 1's colour.
    state.settings.hsvLower = cv::Scalar(0, 150, 100, 0);
    state.settings.hsvUpper = cv::Scalar(10, 255, 255, 0);
    HSVCalibrator hsv;
    const cv::Mat color = shoot(hsv, "discs_color");
    // 0.65 * (0, 0, 230) + 0.35 * (181, 214, 76) = (63, 75, 176), BGR.
    EXPECT_TRUE(previewShows(color, cv::Scalar(63, 75, 176)));

    state.settings.morphology.resize(3);
    state.settings.morphology[1].operation = 3;
    state.settings.morphology[1].shape = 2;
    state.settings.morphology[2].size = 99; // from a project: shown at the slider's end
    state.settings.morphology[2].enabled = false;
    Morphology morphology;
    const cv::Mat mask = shoot(morphology, "discs_morphology");
    EXPECT_TRUE(previewShows(mask, cv::Scalar(255, 255, 255)));

    state.settings.source = analysis::BackgroundModel;
    BgCalibrator bg;
    shoot(bg, "discs_background_untrained");
    shoot(hsv, "discs_color_inactive");
}

TEST_F(PanelRender, SampleClip) {
    if (!std::filesystem::exists(kSampleClip))
        GTEST_SKIP() << kSampleClip << " is not installed";
    ASSERT_TRUE(open(kSampleClip));
    state.currentFrame = 120;

    HSVCalibrator hsv;
    shoot(hsv, "vtest_color");

    state.settings.source = analysis::BackgroundModel;
    state.settings.background.toFrame = 60;
    train();
    BgCalibrator bg;
    shoot(bg, "vtest_background_ready");
    state.job = BackgroundTraining; // drawn as during a training; nothing runs
    shoot(bg, "vtest_background_training");
    state.job = Idle;

    Morphology morphology;
    shoot(morphology, "vtest_morphology_empty");
    for (int operation : {2, 3, 1}) {
        analysis::MorphStep step;
        step.operation = operation;
        step.shape = operation == 3 ? 2 : 0;
        step.size = operation == 3 ? 9 : 3;
        state.settings.morphology.push_back(step);
    }
    state.changed(false);
    const cv::Mat refined = shoot(morphology, "vtest_morphology");
    EXPECT_TRUE(previewShows(refined, cv::Scalar(255, 255, 255)));
    state.job = BatchAnalysis;
    shoot(morphology, "vtest_morphology_running");
    state.job = Idle;
}

// The smallest controls column (270 pixels) in a small window: the step rows and the long
// labels must still fit.
TEST_F(PanelRender, NarrowWindow) {
    SDL_SetWindowSize(gl.window(), 820, 620);
    SDL_SyncWindow(gl.window());
    const auto clip = dir / "discs.avi";
    uitest::writeDiscClip(clip, 20);
    ASSERT_TRUE(open(clip.string()));
    state.settings.morphology.resize(2);
    state.settings.morphology[1].operation = 6; // the longest heading, "2. Black hat"
    Morphology morphology;
    const cv::Mat shot = shoot(morphology, "narrow_morphology");
    EXPECT_EQ(shot.cols, 820);
    state.settings.source = analysis::BackgroundModel;
    state.model = cv::createBackgroundSubtractorMOG2();
    BgCalibrator bg;
    shoot(bg, "narrow_background");
    HSVCalibrator hsv;
    shoot(hsv, "narrow_color");
}

} // namespace
