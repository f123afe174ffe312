// The "Color detection" and "Background model" panels driven with injected mouse and keys on a
// generated clip: the bounds that push each other along, the algorithm switch with its threshold
// and range, the training range, a real training job, the source buttons and which edits keep
// or drop the trained model, and what stays usable while a job runs.
#include <cfloat>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/video/background_segm.hpp>

#include "analysis/analysis.h"
#include "tests/ui/panels/panel_fixture.h"
#include "ui/panels/bg_calibrator.h"
#include "ui/panels/hsv_calibrator.h"

namespace {

using uitest::PanelTest;

// Window name that the driver looks widgets up under; the braces passed with it list the ID scopes
// inside that window, and the last argument is the widget's label.
constexpr const char* kColor = "ColorControls";
constexpr const char* kBackground = "BackgroundControls";

// --- Color detection ---------------------------------------------------------------------------

class ColorPanelTest : public PanelTest {
protected:
    void SetUp() override {
        // The base fixture's setup runs first, so its state and clip exist before the model is
        // added on top.
        PanelTest::SetUp();
        // A trained model that every colour edit must leave alone.
        state.model = cv::createBackgroundSubtractorMOG2();
    }
    uitest::PanelDriver panel() {
        // Each frame the driver runs this callback, so every injected event reaches the same
        // calibrator and the shared state.
        return driver([this] { hsv.drawUI(state, video); });
    }
    // Kept across frames because the preview mode lives on the calibrator rather than in the
    // settings.
    HSVCalibrator hsv;
};

TEST_F(ColorPanelTest, EachBoundPushesTheOtherAlong) {
    // One row per typed edit: the channel's bounds before it, the slider typed into, and both
    // bounds expected after it.
    struct Case {
        const char* what;
        int channel;
        const char* slider;
        double lo, hi; // before
        const char* typed;
        double newLo, newHi;
    };
    // Worked rows: saturation 10..40 with 300 typed clamps to 255, which pushes the max to 255;
    // brightness 30..90 with -4 typed gives 0 and pulls the min to 0; hue max 200 stops at 179.
    const Case cases[] = {
        {"hue min past the max", 0, "##low", 60, 100, "150", 150, 150},
        {"hue max below the min", 0, "##high", 60, 100, "20", 20, 20},
        {"hue min inside the range", 0, "##low", 60, 100, "80", 80, 100},
        {"saturation min typed past its limit", 1, "##low", 10, 40, "300", 255, 255},
        {"brightness max typed below zero", 2, "##high", 30, 90, "-4", 0, 0},
        {"hue max typed past 179", 0, "##high", 0, 100, "200", 0, 179},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts from the full range, so no bound left by an earlier row can push or
        // clamp this one.
        state.settings.hsvLower = cv::Scalar(0, 0, 0, 0);
        state.settings.hsvUpper = cv::Scalar(179, 255, 255, 0);
        state.settings.hsvLower[c.channel] = c.lo;
        state.settings.hsvUpper[c.channel] = c.hi;
        // Copied before typing so the loop below can show that the other two channels' minimums
        // did not move.
        const cv::Scalar lowerBefore = state.settings.hsvLower;
        auto driver = panel();
        // Read after the driver is made, so only the typed edit is counted, not the panel's first
        // frame.
        const std::uint64_t before = state.previewRevision;
        driver.type(kColor, {c.channel}, c.slider, c.typed);
        EXPECT_EQ(state.settings.hsvLower[c.channel], c.newLo);
        EXPECT_EQ(state.settings.hsvUpper[c.channel], c.newHi);
        for (int other = 0; other < 3; ++other) {
            if (other != c.channel) {
                EXPECT_EQ(state.settings.hsvLower[other], lowerBefore[other]);
            }
        }
        // One edit, one rebuild of the preview; the model stays.
        EXPECT_EQ(state.previewRevision, before + 1);
        EXPECT_FALSE(state.model.empty());
        // The labels print whole numbers, so the expected doubles are cast to int to build the
        // text.
        const std::string text = driver.frame();
        EXPECT_TRUE(has(text, "Min " + std::to_string(static_cast<int>(c.newLo)))) << text;
        EXPECT_TRUE(has(text, "Max " + std::to_string(static_cast<int>(c.newHi)))) << text;
    }
}

TEST_F(ColorPanelTest, TypedBoundsPushOnlyWithTheWholeValue) {
    // Typed one character a frame, 100 passes through 1 and 10 on the way; the maximum must
    // not push the minimum down to either.
    state.settings.hsvLower = cv::Scalar(0, 0, 0, 0);
    // Brightness max 140 is the reset default, so this row leaves only hue to be typed into.
    state.settings.hsvUpper = cv::Scalar(179, 255, 140, 0);
    auto driver = panel();
    driver.type(kColor, {0}, "##low", "60");
    driver.type(kColor, {0}, "##high", "100");
    EXPECT_EQ(state.settings.hsvLower[0], 60);
    EXPECT_EQ(state.settings.hsvUpper[0], 100);
    // Exactly two edits: the partial values 1 and 10 must not count, and must not have moved the
    // minimum.
    EXPECT_EQ(edits(), 2u);
    const std::string text = driver.frame();
    EXPECT_TRUE(has(text, "Min 60")) << text;
    EXPECT_TRUE(has(text, "Max 100")) << text;
}

TEST_F(ColorPanelTest, DraggingTheMinimumToItsEndCarriesTheMaximum) {
    state.settings.hsvLower = cv::Scalar(20, 0, 0, 0);
    state.settings.hsvUpper = cv::Scalar(100, 255, 140, 0);
    auto driver = panel();
    const ImRect slider = driver.rect(kColor, {0}, "##low");
    // The drag ends 40 pixels past the slider's right edge, so the minimum clamps at hue 179 and
    // drags the maximum up with it.
    driver.drag(slider.GetCenter(), ImVec2(slider.Max.x + 40.0f, slider.GetCenter().y));
    EXPECT_EQ(state.settings.hsvLower[0], 179);
    EXPECT_EQ(state.settings.hsvUpper[0], 179);
    // A drag spans several frames, so only that some edit happened is checked, not how many.
    EXPECT_GT(edits(), 0u);
}

TEST_F(ColorPanelTest, FractionalBoundsFromAProjectAreTruncatedOnceShown) {
    // Shown once, each bound is cut to an integer: 10.7 becomes 10, 5.999 becomes 5, and 254.9
    // becomes 254.
    state.settings.hsvLower = cv::Scalar(10.7, 0.2, 5.999, 0);
    state.settings.hsvUpper = cv::Scalar(120.2, 254.9, 140, 0);
    const std::string text = panel().frame();
    EXPECT_TRUE(has(text, "Min 10")) << text;
    EXPECT_TRUE(has(text, "Max 120")) << text;
    EXPECT_EQ(state.settings.hsvLower, cv::Scalar(10, 0, 5, 0));
    EXPECT_EQ(state.settings.hsvUpper, cv::Scalar(120, 254, 140, 0));
    EXPECT_EQ(edits(), 0u); // not an edit
}

TEST_F(ColorPanelTest, ResetRestoresTheDefaultRangeAndNothingElse) {
    // Settings outside the colour range are set to non-default values so that the reset can be
    // seen to leave them alone.
    state.settings.source = analysis::BackgroundModel;
    state.settings.hsvLower = cv::Scalar(40, 50, 60, 0);
    state.settings.hsvUpper = cv::Scalar(90, 200, 250, 0);
    state.settings.background.threshold = 33.0;
    state.settings.background.history = 250;
    auto driver = panel();
    driver.click(kColor, {}, "Reset color range");
    EXPECT_EQ(state.settings.hsvLower, cv::Scalar(0, 0, 0, 0));
    // Reset gives the full hue and saturation range but caps brightness at 140.
    EXPECT_EQ(state.settings.hsvUpper, cv::Scalar(179, 255, 140, 0));
    EXPECT_EQ(state.settings.source, analysis::BackgroundModel);
    EXPECT_EQ(state.settings.background.threshold, 33.0);
    EXPECT_EQ(state.settings.background.history, 250);
    EXPECT_FALSE(state.model.empty());
    EXPECT_EQ(edits(), 1u);
}

TEST_F(ColorPanelTest, UseColorDetectionKeepsTheTrainedModel) {
    state.settings.source = analysis::BackgroundModel;
    auto driver = panel();
    std::string text = driver.frame();
    // While another source is active the panel says so and offers the switch; the "Active
    // detection source" label appears only after it.
    EXPECT_TRUE(has(text, "Background subtraction is the active source.")) << text;
    EXPECT_FALSE(has(text, "Active detection source"));
    driver.click(kColor, {}, "Use color detection");
    EXPECT_EQ(state.settings.source, analysis::ColorRange);
    EXPECT_FALSE(state.model.empty());
    EXPECT_EQ(edits(), 1u);
    text = driver.frame();
    EXPECT_TRUE(has(text, "Active detection source")) << text;
    EXPECT_FALSE(has(text, "Use color detection"));

    // The background panel still offers the model it had.
    BgCalibrator bg;
    // Drawn in its own frame with the same state, so the background panel sees the model that
    // switching away left in place.
    text = harness.frame([&] { bg.drawUI(state, video); });
    EXPECT_TRUE(has(text, "Model ready")) << text;
    EXPECT_TRUE(has(text, "Use background subtraction")) << text;
}

TEST_F(ColorPanelTest, WhileAJobRunsOnlyThePreviewModeCanChange) {
    state.settings.source = analysis::BackgroundModel;
    state.job = BackgroundTraining; // as far as the panel can tell; nothing runs
    auto driver = panel();
    // Snapshot taken before the disabled controls are clicked and dragged, so any change they make
    // would show.
    const analysis::Settings before = state.settings;
    for (const char* button : {"Use color detection", "Reset color range"}) {
        SCOPED_TRACE(button);
        EXPECT_TRUE(driver.disabled(kColor, {}, button));
        driver.click(kColor, {}, button);
    }
    // Every slider of all three channels is tried, both low and high.
    for (int c = 0; c < 3; ++c)
        for (const char* slider : {"##low", "##high"}) {
            const ImRect r = driver.rect(kColor, {c}, slider);
            EXPECT_TRUE(driver.disabledAt(r.GetCenter()));
            // Dragged toward the left end, which would lower the value if the slider were live.
            driver.drag(r.GetCenter(), ImVec2(r.Min.x + 2.0f, r.GetCenter().y));
        }
    EXPECT_EQ(state.settings.source, before.source);
    EXPECT_EQ(state.settings.hsvLower, before.hsvLower);
    EXPECT_EQ(state.settings.hsvUpper, before.hsvUpper);
    EXPECT_EQ(edits(), 0u);

    // The view combo stays enabled during a job, since it changes only the calibrator's own
    // preview mode.
    EXPECT_FALSE(driver.disabled(kColor, {}, "##view"));
    driver.choose(kColor, {}, "##view", BinaryMask, "Binary mask");
    EXPECT_EQ(hsv.previewMode, BinaryMask);
    const std::string text = driver.frame();
    EXPECT_TRUE(has(text, "White pixels are included.")) << text;
    // In binary-mask view the legend names white pixels, not the overlay tint.
    EXPECT_FALSE(has(text, "Green pixels")) << text;
    // The overlay's colour is a preview choice too: it can be changed while a job runs, and
    // the other detection panels show the same one.
    driver.choose(kColor, {}, "##view", DetectionOverlay, "Detection overlay");
    driver.click(kColor, {}, "Magenta");
    // The tint is stored on the shared state, not on the calibrator, so other panels read the same
    // one.
    EXPECT_EQ(state.overlayTint, MagentaTint);
    EXPECT_TRUE(has(driver.frame(), "Magenta pixels are included."));
    EXPECT_EQ(edits(), 0u);
    // The job flag is set back by hand, because nothing running would ever clear it.
    state.job = Idle;
}

TEST_F(ColorPanelTest, ThePreviewShowsTheMaskOfTheCurrentRange) {
    // The model from setup is dropped for this test.
    state.model.reset();
    // Red: hue 0, full saturation. The blue disc and the grey stay out.
    state.settings.hsvLower = cv::Scalar(0, 150, 100, 0);
    state.settings.hsvUpper = cv::Scalar(10, 255, 255, 0);
    hsv.previewMode = BinaryMask;
    // Frame 5 is chosen so the test can check that the mask was built for that frame and not for
    // another one.
    state.currentFrame = 5;
    bool drew = false;
    harness.frame([&] {
        hsv.drawUI(state, video);
        // Checked inside the frame, right after drawing, when the mask for this frame has just
        // been made.
        drew = state.maskFrame == 5;
    });
    ASSERT_TRUE(drew);
    // Reads back the uploaded preview as four channels: included pixels are white, excluded ones
    // are black with full alpha.
    const cv::Mat uploaded = fixtures::readTexture(video.getTextureID());
    // The red disc moves, so its position is looked up for the same frame 5.
    const cv::Point red = uitest::redDisc(5);
    EXPECT_EQ(uploaded.at<cv::Vec4b>(red.y, red.x), cv::Vec4b(255, 255, 255, 255));
    EXPECT_EQ(uploaded.at<cv::Vec4b>(uitest::blueDisc().y, uitest::blueDisc().x),
              cv::Vec4b(0, 0, 0, 255));
}

// --- Background model --------------------------------------------------------------------------

class BackgroundPanelTest : public PanelTest {
protected:
    uitest::PanelDriver panel() {
        // The driver redraws the background panel each frame with the fixture's state and clip.
        return driver([this] { bg.drawUI(state, video); });
    }
    // Installs a fresh model, so each test can see whether an edit discards it.
    void giveModel() { state.model = cv::createBackgroundSubtractorMOG2(); }
    BgCalibrator bg;
};

TEST_F(BackgroundPanelTest, AlgorithmSwitchSetsTheThresholdAndItsRange) {
    auto driver = panel();
    struct Step {
        int algorithm;
        const char* item;
        double threshold;   // set by the switch
        double typedResult; // after typing 1500 into the threshold
    };
    // The switch sets a default threshold and its slider range: KNN 400 with range 1..2000 keeps a
    // typed 1500, while MOG2 16 with range 1..100 clamps 1500 to 100.
    const Step steps[] = {
        {analysis::KNN, "KNN", 400.0, 1500.0}, // range 1..2000
        {analysis::MOG2, "MOG2", 16.0, 100.0}, // range 1..100: 1500 is clamped
        {analysis::KNN, "KNN", 400.0, 1500.0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.item);
        // A fresh model before each choice shows that every real switch discards it.
        giveModel();
        driver.choose(kBackground, {}, "##algorithm", s.algorithm, s.item);
        EXPECT_EQ(state.settings.background.algorithm, s.algorithm);
        EXPECT_EQ(state.settings.background.threshold, s.threshold);
        EXPECT_TRUE(state.model.empty()); // each choice discards the model
        // The threshold is printed with one decimal, which tells the two defaults apart.
        EXPECT_TRUE(has(driver.frame(), s.threshold == 16.0 ? "16.0" : "400.0"));
        driver.type(kBackground, {}, "##threshold", "1500");
        EXPECT_EQ(state.settings.background.threshold, s.typedResult);
    }
    // Choosing the algorithm already chosen is no change.
    giveModel();
    // The last step left KNN chosen with 1500 typed, so choosing KNN again must keep that value,
    // the model and the revision.
    const std::uint64_t revision = state.previewRevision;
    driver.choose(kBackground, {}, "##algorithm", analysis::KNN, "KNN");
    EXPECT_EQ(state.settings.background.threshold, 1500.0);
    EXPECT_FALSE(state.model.empty());
    EXPECT_EQ(state.previewRevision, revision);
}

TEST_F(BackgroundPanelTest, EveryCalibrationEditDropsTheModel) {
    struct Case {
        const char* what;
        const char* label;
        const char* typed; // nullptr: a click
        std::function<bool(const analysis::BackgroundSettings&)> holds;
    };
    // Each row names the edit and a check on the result; a history of 5 clamps to a minimum of 10,
    // and a click on "Remove shadows" turns on-by-default shadows off.
    const Case cases[] = {
        {"history", "##history", "250", [](const auto& b) { return b.history == 250; }},
        {"history clamped", "##history", "5", [](const auto& b) { return b.history == 10; }},
        {"threshold", "##threshold", "22.5", [](const auto& b) { return b.threshold == 22.5; }},
        {"shadows", "Remove shadows", nullptr, [](const auto& b) { return !b.shadows; }},
        {"from", "##from", "3", [](const auto& b) { return b.fromFrame == 3; }},
        {"to", "##to", "7", [](const auto& b) { return b.toFrame == 7; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Defaults are restored for each row, with the range ending at frame 19, the clip's last
        // frame.
        state.settings.background = analysis::BackgroundSettings{};
        state.settings.background.toFrame = 19;
        giveModel();
        auto driver = panel();
        EXPECT_TRUE(has(driver.frame(), "Model ready"));
        const std::uint64_t before = state.previewRevision;
        if (c.typed != nullptr)
            driver.type(kBackground, {}, c.label, c.typed);
        else
            driver.click(kBackground, {}, c.label);
        EXPECT_TRUE(c.holds(state.settings.background));
        EXPECT_TRUE(state.model.empty());
        // Exactly one preview rebuild per edit, in addition to the model being dropped.
        EXPECT_EQ(state.previewRevision, before + 1);
        const std::string text = driver.frame();
        EXPECT_FALSE(has(text, "Model ready")) << text;
        // With no model, the clear button is gone as well as the ready label.
        EXPECT_FALSE(has(text, "Clear model")) << text;
    }
}

TEST_F(BackgroundPanelTest, ToNeverGoesBelowFrom) {
    struct Case {
        const char* what;
        int from, to; // before
        const char* slider;
        const char* typed;
        int newFrom, newTo;
    };
    // Worked rows: from 2 typed to 12 pushes to from 6 up to 12; to typed 3 below from 8 stops at
    // 8; a typed 40 stops at frame 19, and from 40 carries to up from 15 to 19.
    const Case cases[] = {
        {"from dragged above to carries it", 2, 6, "##from", "12", 12, 12},
        {"from below to leaves it", 2, 6, "##from", "4", 4, 6},
        {"to typed below from stops at from", 8, 15, "##to", "3", 8, 8},
        {"to typed past the last frame", 8, 15, "##to", "40", 8, 19},
        {"from typed past the last frame", 8, 15, "##from", "40", 19, 19},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        state.settings.background.fromFrame = c.from;
        state.settings.background.toFrame = c.to;
        auto driver = panel();
        driver.type(kBackground, {}, c.slider, c.typed);
        EXPECT_EQ(state.settings.background.fromFrame, c.newFrom);
        EXPECT_EQ(state.settings.background.toFrame, c.newTo);
        const std::string text = driver.frame();
        EXPECT_TRUE(has(text, "From " + std::to_string(c.newFrom))) << text;
        EXPECT_TRUE(has(text, "To " + std::to_string(c.newTo))) << text;
    }
}

TEST_F(BackgroundPanelTest, ToFollowsFromEvenWithoutAnEdit) {
    // A project whose training range was reversed by hand: the panel mends it when shown.
    state.settings.background.fromFrame = 9;
    state.settings.background.toFrame = 4;
    // Only drawing happens here, and it already raises "to" from 4 to match "from" 9.
    panel().frame();
    EXPECT_EQ(state.settings.background.toFrame, 9);
}

TEST_F(BackgroundPanelTest, OneFrameVideoLeavesBothSlidersAtZero) {
    // The default clip is replaced with a one-frame clip, whose only frame index is 0.
    video.unload();
    open(1);
    ASSERT_EQ(state.frameCount, 1);
    auto driver = panel();
    // A typed 5 clamps to 0 for both sliders, since 0 is both the first and the last frame.
    driver.type(kBackground, {}, "##from", "5");
    driver.type(kBackground, {}, "##to", "5");
    EXPECT_EQ(state.settings.background.fromFrame, 0);
    EXPECT_EQ(state.settings.background.toFrame, 0);
}

TEST_F(BackgroundPanelTest, ThresholdIsHeldInSinglePrecisionAndStaysValid) {
    struct Case {
        const char* what;
        double loaded;
        double held;
    };
    const Case cases[] = {
        {"narrowed", 16.3, static_cast<double>(16.3f)},
        {"out of the slider's range, kept", 5000.0, 5000.0},
        // Beyond the float range: kept finite and positive, so the project still validates.
        {"huge", 1e300, static_cast<double>(FLT_MAX)},
        {"tiny", 1e-300, static_cast<double>(FLT_TRUE_MIN)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        state.settings.background.threshold = c.loaded;
        giveModel();
        panel().frame();
        EXPECT_EQ(state.settings.background.threshold, c.held);
        EXPECT_FALSE(state.model.empty()); // narrowing is no edit
        // Validation against the current clip still accepts each stored threshold.
        EXPECT_NO_THROW(analysis::validate(state.settings, {}, state.frameCount, state.frameSize));
    }
    EXPECT_EQ(edits(), 0u);
}

TEST_F(BackgroundPanelTest, UseBackgroundSubtractionKeepsTheModel) {
    giveModel();
    auto driver = panel();
    // Switching the source is one edit and keeps the model, unlike a calibration edit.
    driver.click(kBackground, {}, "Use background subtraction");
    EXPECT_EQ(state.settings.source, analysis::BackgroundModel);
    EXPECT_FALSE(state.model.empty());
    EXPECT_EQ(edits(), 1u);
    const std::string text = driver.frame();
    EXPECT_TRUE(has(text, "Active detection source")) << text;
    EXPECT_FALSE(has(text, "Use background subtraction")) << text;
}

TEST_F(BackgroundPanelTest, TrainingRunsAsAJobThenTheModelCanBeCleared) {
    state.settings.source = analysis::BackgroundModel;
    // History 10 with a range of frames 0..9 gives ten training frames.
    state.settings.background.history = 10;
    state.settings.background.toFrame = 9;
    bg.previewMode = BinaryMask;
    auto driver = panel();
    std::string text = driver.frame();
    EXPECT_TRUE(has(text, "Train the background model to preview detection.")) << text;
    EXPECT_FALSE(has(text, "Model ready"));

    const ImVec2 train = driver.centre(kBackground, {}, "Train background");
    // The click starts training as a background job; the assertion prints the state's error if it
    // did not start.
    driver.click(train);
    ASSERT_EQ(state.job, BackgroundTraining) << state.error;
    EXPECT_EQ(state.status, "Learning the background...");

    // Until the shell polls, the job counts as running: calibration is disabled, the preview
    // mode is not.
    EXPECT_TRUE(driver.disabledAt(train));
    EXPECT_TRUE(driver.disabled(kBackground, {}, "##history"));
    EXPECT_TRUE(driver.disabled(kBackground, {}, "Remove shadows"));
    // The disabled check box ignores the click, so shadows stay on.
    driver.click(kBackground, {}, "Remove shadows");
    EXPECT_TRUE(state.settings.background.shadows);
    driver.choose(kBackground, {}, "##view", Original, "Original");
    EXPECT_EQ(bg.previewMode, Original);

    // Blocks until the training work finishes; poll then takes its result, sets the job back to
    // Idle and stores the model.
    state.pending.wait();
    state.poll();
    ASSERT_EQ(state.job, Idle);
    ASSERT_FALSE(state.model.empty()) << state.error;
    EXPECT_EQ(state.status, "Background ready");

    bg.previewMode = BinaryMask;
    // Frame 15 is outside the training range 0..9, so the mask is computed on a frame the model
    // did not learn from.
    state.currentFrame = 15;
    text = driver.frame();
    EXPECT_TRUE(has(text, "Model ready")) << text;
    EXPECT_FALSE(has(text, "Train the background model")) << text;
    // The still blue disc is background; the moving red one is found.
    const cv::Mat uploaded = fixtures::readTexture(video.getTextureID());
    const cv::Point red = uitest::redDisc(15);
    EXPECT_EQ(uploaded.at<cv::Vec4b>(red.y, red.x), cv::Vec4b(255, 255, 255, 255));
    EXPECT_EQ(uploaded.at<cv::Vec4b>(uitest::blueDisc().y, uitest::blueDisc().x),
              cv::Vec4b(0, 0, 0, 255));

    const std::uint64_t before = state.previewRevision;
    driver.click(kBackground, {}, "Clear model");
    EXPECT_TRUE(state.model.empty());
    // Clearing the model counts as one preview rebuild, and the training prompt returns.
    EXPECT_EQ(state.previewRevision, before + 1);
    text = driver.frame();
    EXPECT_FALSE(has(text, "Model ready")) << text;
    EXPECT_TRUE(has(text, "Train the background model to preview detection.")) << text;
}

TEST_F(BackgroundPanelTest, ARefusedTrainingShowsNothingOfItsOwn) {
    state.settings.background.fromFrame = 25; // past the 20-frame clip: startTraining refuses
    state.settings.background.toFrame = 30;
    auto driver = panel();
    // The click returns the text of the frame it was made in, which is checked for the refusal
    // below.
    const std::string text = driver.click(kBackground, {}, "Train background");
    EXPECT_EQ(state.job, Idle);
    EXPECT_EQ(state.status, "Calibration could not start");
    EXPECT_FALSE(state.error.empty());
    // The error is recorded on the state, but this panel's text does not show it.
    EXPECT_FALSE(has(text, state.error)) << text;
}

// A training range past the end of the video, which a project whose source is the colour range
// may hold: the sliders show it (the "To" slider's range runs backwards) and keep it until moved.
TEST_F(BackgroundPanelTest, ATrainingRangePastTheVideoIsShownAndKept) {
    // Both bounds lie past the 20-frame clip; drawing must neither clamp them nor count an edit.
    state.settings.background.fromFrame = 500;
    state.settings.background.toFrame = 600;
    auto driver = panel();
    const std::string text = driver.frame();
    EXPECT_TRUE(has(text, "From 500")) << text;
    EXPECT_TRUE(has(text, "To 600")) << text;
    EXPECT_EQ(state.settings.background.fromFrame, 500);
    EXPECT_EQ(state.settings.background.toFrame, 600);
    EXPECT_EQ(edits(), 0u);
    // Moving only "from" leaves the out-of-range "to" at 600.
    driver.type(kBackground, {}, "##from", "3");
    EXPECT_EQ(state.settings.background.fromFrame, 3);
    EXPECT_EQ(state.settings.background.toFrame, 600); // stays until its own slider moves
    // Once its own slider is typed into, "to" clamps 700 to frame 19.
    driver.type(kBackground, {}, "##to", "700");
    EXPECT_EQ(state.settings.background.toFrame, 19); // the video's last frame
}

TEST_F(ColorPanelTest, BoundsNoProjectHoldsAreBroughtIntoRange) {
    // Non-finite bounds end at 0, while finite ones clamp into range: 1e300 gives 255 and -40
    // gives 0, and an infinite hue max gives 0, not 179.
    state.settings.hsvLower = cv::Scalar(std::nan(""), -40, 1e300, 0);
    state.settings.hsvUpper = cv::Scalar(std::numeric_limits<double>::infinity(), 300, 255, 0);
    panel().frame();
    EXPECT_EQ(state.settings.hsvLower, cv::Scalar(0, 0, 255, 0));
    EXPECT_EQ(state.settings.hsvUpper, cv::Scalar(0, 255, 255, 0));
}

} // namespace
