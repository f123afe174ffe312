// The shared controls with the real project state: the detection preview's three modes checked
// on the pixels uploaded into the display texture (real OpenGL 3.3 core context under Xvfb),
// the sampling controls' count line and clamping of typed values, and the run button.
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/background_segm.hpp>

#include "analysis/analysis.h"
#include "state/project_state.h"
#include "tests/support/fixtures.h"
#include "tests/support/gl_window.h"
#include "tests/ui/frame_harness.h"
#include "tests/ui/real_frame.h"
#include "ui/ui.h"
#include "video/video_engine.h"

namespace {

using uitest::ImGuiHarness;

// Types `text` into the widget `id` of the harness window as a user would after Ctrl+click,
// then presses Enter. `body` draws the widgets.
void typeInto(ImGuiHarness& harness, const std::function<void()>& body, const char* id,
              const char* text) {
    harness.frame([&] {
        // Activation as text input, the way Tab or Ctrl+click reaches a slider; it takes
        // effect when the widget is drawn in the next frame.
        ImGui::ActivateItemByID(ImGui::GetID(id));
        GImGui->NavNextActivateFlags = ImGuiActivateFlags_PreferInput;
        body();
    });
    harness.frame(body);
    ImGuiIO& io = ImGui::GetIO();
    io.AddInputCharactersUTF8(text);
    harness.frame(body);
    io.AddKeyEvent(ImGuiKey_Enter, true);
    harness.frame(body);
    io.AddKeyEvent(ImGuiKey_Enter, false);
    harness.frame(body);
}

// --- Sampling controls -------------------------------------------------------------------------

TEST(SamplingControls, CountLineTellsHowManyFramesARunSamples) {
    struct Case {
        int frameCount, startFrame, frameStep, analyzed;
    };
    const Case cases[] = {
        {100, 0, 1, 100}, {100, 0, 3, 34},                             // frames 0, 3, ..., 99
        {100, 99, 1, 1},  {10, 5, 10, 1},  {1, 0, 1, 1}, {7, 2, 2, 3}, // frames 2, 4, 6
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.frameCount << " " << c.startFrame << " " << c.frameStep);
        ImGuiHarness harness;
        ProjectState state;
        state.frameCount = c.frameCount;
        state.settings.startFrame = c.startFrame;
        state.settings.frameStep = c.frameStep;
        const std::string text = harness.frame([&] { ui::samplingControls(state); });
        // "1 frame will be analyzed": the noun agrees with the count.
        EXPECT_NE(text.find(std::to_string(c.analyzed) + (c.analyzed == 1 ? " frame " : " frames ") +
                            "will be analyzed"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("Start frame"), std::string::npos);
        EXPECT_NE(text.find("Sample every N frames"), std::string::npos);
        EXPECT_NE(text.find("Minimum object area (px\u00b2)"), std::string::npos);
        EXPECT_EQ(state.previewRevision, 0u); // drawing alone edits nothing
    }
}

TEST(SamplingControls, MinimumAreaIsHeldInSinglePrecisionOnceDrawn) {
    ImGuiHarness harness;
    ProjectState state;
    state.frameCount = 100;
    state.settings.minArea = 99.3; // as read from a project file
    harness.frame([&] { ui::samplingControls(state); });
    EXPECT_EQ(state.settings.minArea, static_cast<double>(99.3f));
    EXPECT_DOUBLE_EQ(state.settings.minArea, 99.30000305175781);
    EXPECT_EQ(state.previewRevision, 0u); // the narrowing is not an edit
}

TEST(SamplingControls, TypedValuesAreClampedAndCountAsEdits) {
    struct Case {
        const char* what;
        int frameCount;
        const char* id;
        const char* typed;
        int startFrame, frameStep;
        double minArea;
        bool edited; // the clamped value differs from the one before
    };
    const Case cases[] = {
        {"area above the range", 100, "##area", "20000000", 0, 1, 10000000.0, true},
        {"area below zero", 100, "##area", "-5", 0, 1, 0.0, true},
        {"area in range", 100, "##area", "250", 0, 1, 250.0, true},
        {"step above 100", 100, "##step", "500", 0, 100, 99.0, true},
        {"step of zero", 100, "##step", "0", 0, 1, 99.0, true},
        {"start past the last frame", 100, "##start", "150", 99, 1, 99.0, true},
        {"start on a one-frame video: the range is 0 to 0", 1, "##start", "7", 0, 1, 99.0, false},
        {"start in range", 100, "##start", "42", 42, 1, 99.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ImGuiHarness harness;
        ProjectState state;
        state.frameCount = c.frameCount;
        state.settings.frameStep = 2; // so that typing 0 or 500 into the step is a change
        if (std::string(c.id) != "##step")
            state.settings.frameStep = 1;
        state.model = cv::createBackgroundSubtractorMOG2();
        const auto body = [&] { ui::samplingControls(state); };
        harness.frame(body);
        typeInto(harness, body, c.id, c.typed);
        EXPECT_EQ(state.settings.startFrame, c.startFrame);
        EXPECT_EQ(state.settings.frameStep, c.frameStep);
        EXPECT_EQ(state.settings.minArea, c.minArea);
        // ProjectState::changed ran for a real change, with false: the trained model stays.
        EXPECT_EQ(state.previewRevision >= 1u, c.edited);
        EXPECT_FALSE(state.model.empty());
    }
}

TEST(SamplingControls, ValuesFromAProjectStayUntilTheUserMovesThem) {
    ImGuiHarness harness;
    ProjectState state;
    state.frameCount = 100;
    state.settings.frameStep = 250; // above the slider's range, valid for a run
    state.settings.minArea = 2e7;
    harness.frame([&] { ui::samplingControls(state); });
    harness.frame([&] { ui::samplingControls(state); });
    EXPECT_EQ(state.settings.frameStep, 250);
    EXPECT_EQ(state.settings.minArea, 2e7);
    EXPECT_EQ(state.previewRevision, 0u);
}

// --- Run button --------------------------------------------------------------------------------

// The largest alpha among the current window's vertices in the run button's colour, or -1 when
// none is drawn. Dear ImGui multiplies every colour's alpha by the style's DisabledAlpha inside
// a disabled block, so this tells a disabled button from an enabled one.
int runButtonAlpha() {
    const ImU32 rgb = ImGui::GetColorU32(ImVec4(0.13f, 0.39f, 0.34f, 1.0f)) & ~IM_COL32_A_MASK;
    int alpha = -1;
    for (const ImDrawVert& v : ImGui::GetWindowDrawList()->VtxBuffer)
        if ((v.col & ~IM_COL32_A_MASK) == rgb)
            alpha = std::max(alpha, static_cast<int>(v.col >> IM_COL32_A_SHIFT));
    return alpha;
}

// Clicks at `point` over four frames of `body`: move, press, release.
void click(ImGuiHarness& harness, const std::function<void()>& body, ImVec2 point) {
    ImGuiIO& io = ImGui::GetIO();
    io.AddMousePosEvent(point.x, point.y);
    harness.frame(body);
    io.AddMouseButtonEvent(0, true);
    harness.frame(body);
    io.AddMouseButtonEvent(0, false);
    harness.frame(body);
    io.AddMousePosEvent(-1.0f, -1.0f);
    harness.frame(body);
}

TEST(RunButton, DisabledWhileAJobRunsOrWhenTheCallerSaysSo) {
    struct Case {
        const char* what;
        int job;
        bool enabled;
        bool disabled;
    };
    const Case cases[] = {
        {"idle and enabled", Idle, true, false},
        {"the caller's condition fails (no regions)", Idle, false, true},
        {"an analysis runs", BatchAnalysis, true, true},
        {"a training runs", BackgroundTraining, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool tracking : {false, true}) {
            ImGuiHarness harness;
            ProjectState state; // no video: a start that gets through fails validation
            state.job = c.job;  // a job as far as the button can tell; nothing really runs
            int alpha = -1;
            ImVec2 button;
            const auto body = [&] {
                button = ImGui::GetCursorScreenPos();
                state.saveMasks = true;
                ui::runButton(state, tracking, c.enabled);
                alpha = runButtonAlpha();
            };
            const std::string text = harness.frame(body);
            EXPECT_NE(text.find(tracking ? "Run object tracking" : "Analyze regions"),
                      std::string::npos)
                << text;
            EXPECT_NE(text.find("Results are saved automatically in a new run folder."),
                      std::string::npos)
                << text;
            const int full = static_cast<int>(ImGui::GetStyle().Alpha * 255.0f + 0.5f);
            const int dimmed = static_cast<int>(
                ImGui::GetStyle().Alpha * ImGui::GetStyle().DisabledAlpha * 255.0f + 0.5f);
            EXPECT_EQ(alpha, c.disabled ? dimmed : full);

            click(harness, body, ImVec2(button.x + 40.0f, button.y + 21.0f));
            if (c.job == Idle) {
                EXPECT_EQ(state.status != "Open a video to begin", !c.disabled) << state.status;
            }
            state.job = Idle; // nothing to wait for
        }
    }
}

TEST(RunButton, AClickStartsTheRun) {
    fixtures::TempDir dir;
    const auto clip = dir / "clip.avi";
    fixtures::writeMovingSquare(clip, 6, cv::Size(64, 48), 4, 10, 6, 12);
    ImGuiHarness harness;
    ProjectState state;
    state.resetForVideo(clip.string(), 6, 25.0f, 64, 48);
    ImVec2 button;
    const auto body = [&] {
        button = ImGui::GetCursorScreenPos();
        ui::runButton(state, true, true);
    };
    harness.frame(body);
    click(harness, body, ImVec2(button.x + 40.0f, button.y + 21.0f));
    EXPECT_EQ(state.job, BatchAnalysis);
    EXPECT_EQ(state.status, "Analyzing video...");
    EXPECT_EQ(state.error, "");
    state.cancelAndWait();
}

// --- Detection preview (real texture) ----------------------------------------------------------

// A grey frame with a saturated blue square; the colour range picks the square alone.
const cv::Rect kSquare(16, 12, 24, 24);

class DetectionPreviewTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gl.ok()) << gl.error();
        clip = dir / "clip.avi";
        fixtures::writeVideo(clip, 4, cv::Size(64, 48), 25.0, [](int, cv::Mat& image) {
            image.setTo(cv::Scalar(128, 128, 128));
            cv::rectangle(image, kSquare, cv::Scalar(255, 0, 0), cv::FILLED);
        });
        ASSERT_TRUE(video.loadVideo(clip.string()));
        state.resetForVideo(clip.string(), video.getTotalFrames(), video.getFPS(), video.getWidth(),
                            video.getHeight());
        // Blue is hue 120 in OpenCV's 0..179 scale; grey has no saturation.
        state.settings.hsvLower = cv::Scalar(100, 100, 100, 0);
        state.settings.hsvUpper = cv::Scalar(140, 255, 255, 0);
    }
    void TearDown() override { video.unload(); }

    // Draws the preview in one frame; returns the text drawn and the texture's RGBA contents.
    std::string draw(int mode, cv::Mat* uploaded, bool* drewImage = nullptr) {
        bool drew = false;
        const std::string text = harness.frame([&] {
            ui::detectionPreview(state, video, mode);
            drew = uitest::drewUserTexture();
        });
        if (drewImage != nullptr)
            *drewImage = drew;
        *uploaded = fixtures::readTexture(video.getTextureID());
        return text;
    }

    static cv::Mat rgba(const cv::Mat& bgr) {
        cv::Mat out;
        cv::cvtColor(bgr, out, cv::COLOR_BGR2RGBA);
        return out;
    }

    static double maxDifference(const cv::Mat& a, const cv::Mat& b) {
        return cv::norm(a, b, cv::NORM_INF);
    }

    fixtures::GlWindow gl;
    fixtures::TempDir dir;
    std::filesystem::path clip;
    VideoEngine video;
    ProjectState state;
    ImGuiHarness harness;
};

TEST_F(DetectionPreviewTest, ThreeModesUploadTheFrameTheMaskOrTheOverlay) {
    const cv::Mat frame = video.getFrame(0).clone();
    const cv::Mat mask = analysis::makeMask(frame, state.settings, nullptr);
    // The range must split the picture for the checks below to mean anything.
    ASSERT_EQ(mask.at<uchar>(kSquare.y + 12, kSquare.x + 12), 255);
    ASSERT_EQ(mask.at<uchar>(2, 2), 0);

    cv::Mat uploaded;
    draw(Original, &uploaded);
    EXPECT_EQ(maxDifference(uploaded, rgba(frame)), 0);
    EXPECT_EQ(state.maskFrame, -1); // the unprocessed frame builds no mask

    draw(BinaryMask, &uploaded);
    cv::Mat maskBgr;
    cv::cvtColor(mask, maskBgr, cv::COLOR_GRAY2BGR);
    EXPECT_EQ(maxDifference(uploaded, rgba(maskBgr)), 0);
    EXPECT_EQ(uploaded.at<cv::Vec4b>(kSquare.y + 12, kSquare.x + 12),
              cv::Vec4b(255, 255, 255, 255));
    EXPECT_EQ(uploaded.at<cv::Vec4b>(2, 2), cv::Vec4b(0, 0, 0, 255));

    // Inside the mask 0.65 of the frame plus 0.35 of region 1's colour, which setTo first
    // rounds to bytes (181, 214, 76); outside the frame untouched.
    const cv::Vec3d tint(181, 214, 76);
    cv::Mat expected = frame.clone();
    for (int y = 0; y < frame.rows; ++y)
        for (int x = 0; x < frame.cols; ++x)
            if (mask.at<uchar>(y, x) != 0)
                for (int c = 0; c < 3; ++c)
                    expected.at<cv::Vec3b>(y, x)[c] = cv::saturate_cast<uchar>(
                        0.65 * frame.at<cv::Vec3b>(y, x)[c] + 0.35 * tint[c]);
    for (int mode : {static_cast<int>(DetectionOverlay), 7}) { // any other value overlays too
        SCOPED_TRACE(mode);
        draw(mode, &uploaded);
        EXPECT_LE(maxDifference(uploaded, rgba(expected)), 1);
        const cv::Mat original = rgba(frame);
        int outsideChanged = 0;
        for (int y = 0; y < frame.rows; ++y)
            for (int x = 0; x < frame.cols; ++x)
                if (mask.at<uchar>(y, x) == 0 &&
                    uploaded.at<cv::Vec4b>(y, x) != original.at<cv::Vec4b>(y, x))
                    ++outsideChanged;
        EXPECT_EQ(outsideChanged, 0); // pixels outside the mask keep the frame's values
        EXPECT_NE(uploaded.at<cv::Vec4b>(kSquare.y + 12, kSquare.x + 12),
                  original.at<cv::Vec4b>(kSquare.y + 12, kSquare.x + 12));
    }
    // The decoded frame itself was painted on a copy only.
    EXPECT_EQ(maxDifference(video.getFrame(0), frame), 0);
}

// The line under the combo names what marks an included pixel in the mode shown: white in the
// mask (it said "Green pixels are included." there too), and the overlay's colour, green or the
// magenta offered for green scenes, which the picture then uses.
TEST_F(DetectionPreviewTest, TheLineUnderTheComboNamesTheColourThePreviewUses) {
    struct Case {
        const char* what;
        int mode;
        int tint;
        const char* line;   // "" when no such line is drawn
        cv::Vec3d tintBGR;  // the overlay's colour, as setTo rounds it; unused without overlay
    };
    const Case cases[] = {
        {"original", Original, GreenTint, "", {}},
        {"green overlay", DetectionOverlay, GreenTint, "Green pixels are included.",
         {181, 214, 76}},
        {"magenta overlay", DetectionOverlay, MagentaTint, "Magenta pixels are included.",
         {255, 0, 255}},
        {"binary mask", BinaryMask, GreenTint, "White pixels are included.", {}},
        {"binary mask, magenta chosen before", BinaryMask, MagentaTint,
         "White pixels are included.", {}},
    };
    const cv::Mat frame = video.getFrame(0).clone();
    const cv::Point inside(kSquare.x + 12, kSquare.y + 12);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        state.overlayTint = c.tint;
        int mode = c.mode;
        const std::string text = harness.frame([&] {
            ui::previewModeCombo(state, mode);
            ui::detectionPreview(state, video, mode);
        });
        for (const char* line : {"Green pixels are included.", "Magenta pixels are included.",
                                 "White pixels are included."})
            EXPECT_EQ(text.find(line) != std::string::npos, std::string(line) == c.line)
                << line << " in: " << text;
        EXPECT_EQ(text.find("Overlay colour") != std::string::npos, c.mode == DetectionOverlay)
            << text;
        if (c.mode != DetectionOverlay)
            continue;
        const cv::Mat uploaded = fixtures::readTexture(video.getTextureID());
        const cv::Vec3b pixel = frame.at<cv::Vec3b>(inside);
        const cv::Vec4b shown = uploaded.at<cv::Vec4b>(inside); // RGBA
        for (int ch = 0; ch < 3; ++ch) // 0.65 of the frame plus 0.35 of the tint, BGR order
            EXPECT_NEAR(shown[2 - ch], 0.65 * pixel[ch] + 0.35 * c.tintBGR[ch], 1.0) << ch;
    }
}

TEST_F(DetectionPreviewTest, BackgroundSourceWithoutAModelShowsTheFrameWithAHint) {
    state.settings.source = analysis::BackgroundModel;
    const cv::Mat frame = video.getFrame(0).clone();
    for (int mode : {static_cast<int>(DetectionOverlay), static_cast<int>(BinaryMask)}) {
        SCOPED_TRACE(mode);
        cv::Mat uploaded;
        const std::string text = draw(mode, &uploaded);
        EXPECT_NE(text.find("Train the background model to preview detection. Batch runs use "
                            "the same calibration settings."),
                  std::string::npos)
            << text;
        EXPECT_EQ(maxDifference(uploaded, rgba(frame)), 0);
    }
}

TEST_F(DetectionPreviewTest, AFailingMaskShowsItsMessageOverTheFrame) {
    analysis::MorphStep broken;
    broken.shape = 9; // no such kernel shape: OpenCV refuses it while building the mask
    state.settings.morphology.push_back(broken);
    const cv::Mat frame = video.getFrame(0).clone();
    std::string message;
    try {
        analysis::makeMask(frame, state.settings, nullptr);
    } catch (const std::exception& failure) {
        message = failure.what();
    }
    ASSERT_FALSE(message.empty());
    // The first line is enough to recognise it in the log.
    message = message.substr(0, message.find('\n', 1));

    for (int round = 0; round < 2; ++round) { // tried again on the next frame
        SCOPED_TRACE(round);
        cv::Mat uploaded;
        const std::string text = draw(DetectionOverlay, &uploaded);
        EXPECT_NE(text.find(message), std::string::npos) << text;
        EXPECT_EQ(maxDifference(uploaded, rgba(frame)), 0);
    }
}

TEST_F(DetectionPreviewTest, AFrameThatDoesNotDecodeShowsOnlyTheMessage) {
    // The same clip cut before its third frame: the header still promises four.
    const auto cut = dir / "cut.avi";
    std::filesystem::copy_file(clip, cut);
    fixtures::truncateFile(cut, fixtures::aviFrameOffset(cut, 2));
    ASSERT_TRUE(video.loadVideo(cut.string()));
    ASSERT_EQ(video.getTotalFrames(), 4);
    const cv::Mat first = video.getFrame(0).clone();

    struct Case {
        const char* what;
        int frame;
    };
    const Case cases[] = {
        {"a frame that does not decode", 2}, {"past the last frame", 4}, {"a negative index", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cv::Mat uploaded;
        state.currentFrame = 0;
        draw(Original, &uploaded); // the texture holds frame 0
        state.currentFrame = c.frame;
        bool drewImage = true;
        const std::string text = draw(DetectionOverlay, &uploaded, &drewImage);
        EXPECT_NE(text.find("This frame could not be decoded."), std::string::npos) << text;
        EXPECT_FALSE(drewImage);
        EXPECT_EQ(maxDifference(uploaded, rgba(first)), 0); // nothing was uploaded
    }
}

// --- A look at the whole column ----------------------------------------------------------------

// The controls column of a tracking panel and an overlay preview in a real window. Set
// PELLORIN_TEST_SCREENSHOT to a .png path to keep the picture.
TEST(RealFrame, ControlsAndOverlayPreview) {
    fixtures::GlWindow gl(960, 600, true);
    ASSERT_TRUE(gl.ok()) << gl.error();
    fixtures::TempDir dir;
    const auto clip = dir / "clip.avi";
    fixtures::writeVideo(clip, 30, cv::Size(160, 120), 25.0, [](int, cv::Mat& image) {
        image.setTo(cv::Scalar(128, 128, 128));
        cv::rectangle(image, cv::Rect(50, 35, 60, 50), cv::Scalar(255, 0, 0), cv::FILLED);
    });
    uitest::RealFrames frames(gl);
    ASSERT_TRUE(frames.ready());
    VideoEngine video;
    ASSERT_TRUE(video.loadVideo(clip.string()));
    ProjectState state;
    state.resetForVideo(clip.string(), 30, 25.0f, 160, 120);
    state.settings.hsvLower = cv::Scalar(100, 100, 100, 0);
    state.settings.hsvUpper = cv::Scalar(140, 255, 255, 0);
    ImVec2 preview;
    const cv::Mat shot = frames.render([&] {
        ui::heading("Object tracking", "Follow each object from frame to frame.");
        ui::beginControls("TrackingControls");
        ui::section("Analysis settings");
        ui::samplingControls(state);
        ui::section("Run");
        ui::runButton(state, true, true);
        ui::endControls();
        ui::beginPreview("TrackingPreview");
        preview = ImGui::GetCursorScreenPos();
        ui::detectionPreview(state, video, DetectionOverlay);
        ui::endPreview();
    });
    video.unload();

    // Somewhere in the preview the blue square shows tinted towards region 1's colour: 0.65 of
    // (255, 0, 0) plus 0.35 of (181, 214, 76) is about (229, 75, 27).
    bool tinted = false;
    for (int y = static_cast<int>(preview.y); y < shot.rows && !tinted; y += 2)
        for (int x = static_cast<int>(preview.x); x < shot.cols && !tinted; x += 2)
            tinted = uitest::near(shot.at<cv::Vec3b>(y, x), cv::Scalar(229, 75, 27), 10);
    EXPECT_TRUE(tinted);
}

} // namespace
