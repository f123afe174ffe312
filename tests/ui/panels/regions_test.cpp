// The "Regions" panel driven with injected mouse input over a real display texture (OpenGL 3.3
// core context under Xvfb): drawing regions by dragging on the preview, the drag rules and
// their cancellation, removal and id reuse, the four-region limit, the count lines and the run
// button, and what a running job disables. The scale tool: a line dragged on the preview and a
// typed length, pixels per unit typed, removal, refused values, and regions drawn as before.
#include <cfloat>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "analysis/analysis.h"
#include "state/project_state.h"
#include "tests/support/fixtures.h"
#include "tests/support/gl_window.h"
#include "tests/ui/frame_harness.h"
#include "tests/ui/panel_driver.h"
#include "tests/ui/panel_probe.h"
#include "ui/panels/roi_tracker.h"
#include "ui/ui.h"
#include "video/video_engine.h"

namespace {

using uitest::ImGuiHarness;

analysis::Region region(int id, int x, int y, int w, int h) {
    return {id, x, y, w, h};
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A 640 x 480 grey clip of 100 frames (the frame size and count of the worked examples).
class RegionsPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gl.ok()) << gl.error();
        clip = dir / "clip.avi";
        fixtures::writeVideo(clip, 100, cv::Size(640, 480), 25.0,
                             [](int, cv::Mat& image) { image.setTo(cv::Scalar(90, 90, 90)); });
        ASSERT_TRUE(video.loadVideo(clip.string()));
        state.resetForVideo(clip.string(), video.getTotalFrames(), video.getFPS(), video.getWidth(),
                            video.getHeight());
        text = harness.frame(body);
        text = harness.frame(body); // child sizes settle
        placement = uitest::shownImage(static_cast<ImTextureID>(video.getTextureID()), 640);
        ASSERT_GE(placement.scale, 1.0f); // every image pixel holds a whole screen pixel
    }
    void TearDown() override {
        state.cancelAndWait();
        video.unload();
    }

    ImVec2 at(float x, float y) const { return uitest::screenOf(placement, x, y); }
    void drag(ImVec2 from, ImVec2 to) { uitest::dragMouse(harness, body, from, to); }
    std::string draw() { return text = harness.frame(body); }
    ImGuiID controlId(std::initializer_list<uitest::IdPart> path) {
        ImGuiWindow* controls = uitest::findChildWindow("RegionControls");
        EXPECT_NE(controls, nullptr);
        return controls == nullptr ? 0 : uitest::itemId(controls, path);
    }

    fixtures::GlWindow gl;
    fixtures::TempDir dir;
    std::filesystem::path clip;
    VideoEngine video;
    ProjectState state;
    ImGuiHarness harness;
    ROITracker panel;
    std::function<void()> body = [this] { panel.drawUI(state, video); };
    uitest::PanelDriver driver{harness, body};
    ImagePlacement placement;
    std::string text;
};

// --- The scale tool ------------------------------------------------------------------------------

class ScaleToolTest : public RegionsPanelTest {
protected:
    // A click on a control of the column, scrolled into sight as a user would.
    void click(const char* label) { driver.click("RegionControls", {}, label); }
    // Replaces the text of the field `label` with `typed`, as a user does: a click into it,
    // Ctrl+A and the characters; the field stays active until something else is clicked.
    void typeInto(const char* label, const char* typed) {
        click(label);
        ImGuiIO& io = ImGui::GetIO();
        io.AddKeyEvent(ImGuiMod_Ctrl, true);
        io.AddKeyEvent(ImGuiKey_A, true);
        driver.frame();
        io.AddKeyEvent(ImGuiKey_A, false);
        io.AddKeyEvent(ImGuiMod_Ctrl, false);
        driver.frame();
        if (*typed == 0) {
            driver.press(ImGuiKey_Delete);
            return;
        }
        driver.typeText(typed);
    }
    void unitBox(int index) {
        driver.choose("RegionControls", {}, "##unit", index, ROITracker::kUnits[index]);
    }
    // A drag on the preview between two image pixels.
    void line(cv::Point from, cv::Point to) { drag(at(from.x, from.y), at(to.x, to.y)); }
    // What the display texture shows, as BGR.
    cv::Mat shown() {
        cv::Mat bgr;
        cv::cvtColor(fixtures::readTexture(video.getTextureID()), bgr, cv::COLOR_RGBA2BGR);
        return bgr;
    }
    bool scaleIs(double pixels, const std::string& unit) const {
        return state.settings.scale.pixelsPerUnit == pixels && state.settings.scale.unit == unit;
    }
};

TEST_F(ScaleToolTest, ALineDrawnOverAKnownLengthSetsTheScale) {
    click("Draw scale line");
    ASSERT_TRUE(panel.drawScale);
    // A 3-4-5 triangle: from (100, 40) to (400, 440) is 500 pixels.
    line({100, 40}, {400, 440});
    EXPECT_TRUE(state.regions.empty()) << "the scale line drew a region";
    EXPECT_EQ(panel.lineStart, cv::Point(100, 40));
    EXPECT_EQ(panel.lineEnd, cv::Point(400, 440));
    EXPECT_TRUE(contains(draw(), "Line: 500.0 px")) << text;
    // The line is on the preview, yellow at its middle (250, 240), drawn on a copy of the frame.
    const cv::Vec3b grey = video.getFrame(0).at<cv::Vec3b>(240, 250);
    EXPECT_EQ(shown().at<cv::Vec3b>(240, 250), cv::Vec3b(0, 230, 255));
    EXPECT_EQ(shown().at<cv::Vec3b>(240, 100), grey);
    EXPECT_EQ(video.getFrame(0).at<cv::Vec3b>(240, 250), grey);

    const std::uint64_t before = state.previewRevision;
    typeInto("##length", "25");
    unitBox(0); // mm
    EXPECT_EQ(state.settings.scale.pixelsPerUnit, 0.0) << "set before the button was pressed";
    click("Set scale");
    EXPECT_TRUE(scaleIs(20.0, "mm"));
    EXPECT_EQ(state.previewRevision, before + 1); // an edit of the project's settings
    EXPECT_TRUE(contains(draw(), "1 mm = 20 px")) << text;
    EXPECT_EQ(panel.scaleMessage, "");

    // Once the tool is off, the line stays on the preview while it is what set the scale ...
    click("Draw scale line");
    draw();
    EXPECT_EQ(shown().at<cv::Vec3b>(240, 250), cv::Vec3b(0, 230, 255));
    // ... and goes when another scale replaces it; a drag then draws a region again.
    typeInto("##pixels", "7.5");
    click("Set##pixels");
    EXPECT_TRUE(scaleIs(7.5, "mm"));
    draw();
    EXPECT_EQ(shown().at<cv::Vec3b>(240, 250), grey);
    line({10, 10}, {60, 60});
    ASSERT_EQ(state.regions.size(), 1u);
    EXPECT_EQ(state.regions[0].width, 51);
    EXPECT_EQ(panel.lineEnd, cv::Point(400, 440)); // the line kept its place
}

TEST_F(ScaleToolTest, PixelsPerUnitTypedAndTheScaleRemoved) {
    struct Case {
        const char* typed;
        int unit;
        double pixels;
        const char* shown;
    };
    const Case cases[] = {
        {"12.4", 1, 12.4, "1 cm = 12.4 px"},
        {" 0.25 ", 2, 0.25, "1 m = 0.25 px"}, // spaces around the number are no fault
        {"96", 3, 96.0, "1 in = 96 px"},
        {"1234.5678", 0, 1234.5678, "1 mm = 1235 px"}, // four significant digits shown
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        unitBox(c.unit);
        typeInto("##pixels", c.typed);
        EXPECT_TRUE(
            contains(driver.frame(), std::string("Or pixels per ") + ROITracker::kUnits[c.unit]));
        click("Set##pixels");
        EXPECT_TRUE(scaleIs(c.pixels, ROITracker::kUnits[c.unit]));
        EXPECT_TRUE(contains(draw(), c.shown)) << text;
    }
    // Enter in the field sets it too.
    typeInto("##pixels", "3");
    driver.press(ImGuiKey_Enter);
    EXPECT_TRUE(scaleIs(3.0, "mm"));

    const std::uint64_t before = state.previewRevision;
    click("Remove scale");
    EXPECT_EQ(state.settings.scale.pixelsPerUnit, 0.0);
    EXPECT_EQ(state.settings.scale.unit, "");
    EXPECT_EQ(state.previewRevision, before + 1);
    EXPECT_TRUE(contains(draw(), "No scale: measures in pixels")) << text;
    EXPECT_FALSE(contains(text, "Remove scale")); // nothing left to remove
    // A valid project without a scale, as the engine checks it.
    EXPECT_NO_THROW(
        analysis::validate(state.settings, state.regions, state.frameCount, state.frameSize));

    // The unit box follows a scale that came from elsewhere (a project opened).
    state.settings.scale = analysis::Scale{52.5, "m"};
    EXPECT_TRUE(contains(draw(), "Or pixels per m")) << text;
    EXPECT_EQ(panel.unit, 2);
}

TEST_F(ScaleToolTest, BadValuesAreRefusedWithAMessageAndTheOldScaleStays) {
    const char* const noLength =
        "The scale line has no length: drag from one end of the known length to the other.";
    const char* const badLength = "The known length must be a positive number, for example 10.";
    const char* const badPixels = "Pixels per unit must be a positive number, for example 12.4.";
    struct Case {
        const char* what;
        bool drawLine; // drag a line first
        cv::Point to;  // its end; it begins at (100, 100)
        const char* field;
        const char* typed;
        const char* button;
        const char* message;
    };
    // One case a line.
    // clang-format off
    const Case cases[] = {
        {"no line yet", false, {}, "##length", "10", "Set scale",
         "Draw a line on the preview first: turn on \"Draw scale line\" and drag over something "
         "of known length."},
        {"a line of no length (a click)", true, {100, 100}, "##length", "10", "Set scale", noLength},
        {"length 0", true, {200, 100}, "##length", "0", "Set scale", badLength},
        {"negative length", true, {200, 100}, "##length", "-5", "Set scale", badLength},
        {"a length that is no number", true, {200, 100}, "##length", "ten", "Set scale", badLength},
        {"a number and more", true, {200, 100}, "##length", "5 cm", "Set scale", badLength},
        {"an empty length", true, {200, 100}, "##length", "", "Set scale", badLength},
        {"infinity", true, {200, 100}, "##length", "inf", "Set scale", badLength},
        {"beyond double", true, {200, 100}, "##length", "1e999", "Set scale", badLength},
        {"a decimal comma", true, {200, 100}, "##length", "2,5", "Set scale", badLength},
        // 100 pixels over 3e-308 units is beyond double: the engine's own sentence.
        {"pixels per unit beyond double", true, {200, 100}, "##length", "3e-308", "Set scale",
         "Scale must be a positive number of pixels per unit."},
        {"pixels 0", false, {}, "##pixels", "0", "Set##pixels", badPixels},
        {"negative pixels", false, {}, "##pixels", "-12.4", "Set##pixels", badPixels},
        {"pixels that are no number", false, {}, "##pixels", "abc", "Set##pixels", badPixels},
        {"pixels not a number", false, {}, "##pixels", "nan", "Set##pixels", badPixels},
    };
    // clang-format on
    const analysis::Scale old{12.4, "cm"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        state.settings.scale = old;
        panel.hasLine = false;
        panel.scaleMessage.clear();
        if (c.drawLine) {
            if (!panel.drawScale)
                click("Draw scale line");
            line({100, 100}, c.to);
            ASSERT_TRUE(panel.hasLine);
        }
        typeInto(c.field, c.typed);
        unitBox(3); // in: a valid unit, so that only the number is at fault
        const std::uint64_t before = state.previewRevision;
        click(c.button);
        EXPECT_TRUE(scaleIs(12.4, "cm"));
        EXPECT_EQ(state.previewRevision, before);
        EXPECT_EQ(panel.scaleMessage, c.message);
        EXPECT_TRUE(contains(draw(), c.message)) << text;
        EXPECT_TRUE(contains(text, "1 cm = 12.4 px")) << text;
    }
    // The next good value clears the message.
    typeInto("##pixels", "8");
    click("Set##pixels");
    EXPECT_TRUE(scaleIs(8.0, "in"));
    EXPECT_FALSE(contains(draw(), "must be a positive number")) << text;
}

TEST_F(ScaleToolTest, WithTheToolOnNoRegionIsDrawnEvenWithFourOfThem) {
    click("Draw scale line");
    line({10, 10}, {200, 200});
    EXPECT_TRUE(state.regions.empty());
    for (int id = 1; id <= 4; ++id)
        state.regions.push_back(region(id, 10 * id, 10, 5, 5));
    // Four regions stop region drawing, not the scale line.
    line({300, 100}, {300, 400});
    EXPECT_EQ(panel.lineStart, cv::Point(300, 100));
    EXPECT_EQ(panel.lineEnd, cv::Point(300, 400));
    EXPECT_EQ(state.regions.size(), 4u);
    // Off again: regions as before (none with four, one more with three).
    click("Draw scale line");
    state.regions.pop_back();
    line({400, 300}, {450, 350});
    ASSERT_EQ(state.regions.size(), 4u);
    EXPECT_EQ(state.regions[3].x, 400);
    EXPECT_EQ(panel.lineEnd, cv::Point(300, 400));
}

TEST_F(ScaleToolTest, WhileAJobRunsTheScaleStaysAsItIs) {
    click("Draw scale line");
    line({100, 100}, {200, 100});
    typeInto("##length", "4");
    typeInto("##pixels", "9");
    state.settings.scale = analysis::Scale{12.4, "cm"};
    state.job = BatchAnalysis; // as far as the panel can tell; nothing runs
    const std::uint64_t before = state.previewRevision;
    for (const char* button : {"Set scale", "Set##pixels", "Remove scale", "Draw scale line"})
        click(button);
    line({300, 300}, {400, 400});
    EXPECT_TRUE(scaleIs(12.4, "cm"));
    EXPECT_EQ(state.previewRevision, before);
    EXPECT_TRUE(panel.drawScale);
    EXPECT_EQ(panel.lineEnd, cv::Point(200, 100)); // no line drawn either
    EXPECT_TRUE(driver.disabled("RegionControls", {}, "Set scale"));
    state.job = Idle;
}

TEST_F(RegionsPanelTest, ADragAddsARegionOnlyWhenItIsAtLeastFourPixelsEachWay) {
    struct Case {
        const char* what;
        cv::Point from, to;
        bool added;
        analysis::Region expected; // id, x, y, width, height
    };
    const Case cases[] = {
        {"dx is 3", {10, 10}, {13, 40}, false, {}},
        {"dy is 3", {10, 10}, {40, 13}, false, {}},
        {"4 each way: a 5 x 5 region", {10, 10}, {14, 14}, true, region(1, 10, 10, 5, 5)},
        {"up and to the left", {50, 60}, {20, 30}, true, region(1, 20, 30, 31, 31)},
        {"the whole frame", {0, 0}, {639, 479}, true, region(1, 0, 0, 640, 480)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        state.regions.clear();
        const std::uint64_t before = state.previewRevision;
        drag(at(c.from.x, c.from.y), at(c.to.x, c.to.y));
        EXPECT_FALSE(panel.dragging);
        ASSERT_EQ(state.regions.size(), c.added ? 1u : 0u);
        EXPECT_EQ(state.previewRevision, before + (c.added ? 1 : 0));
        if (c.added) {
            const analysis::Region& r = state.regions[0];
            EXPECT_EQ(r.id, c.expected.id);
            EXPECT_EQ(r.x, c.expected.x);
            EXPECT_EQ(r.y, c.expected.y);
            EXPECT_EQ(r.width, c.expected.width);
            EXPECT_EQ(r.height, c.expected.height);
        }
    }
}

TEST_F(RegionsPanelTest, TheEndPointIsClampedToTheFrameOutsideTheImageAndTheWindow) {
    struct Case {
        const char* what;
        ImVec2 to; // screen point; the drag starts at image pixel (600, 40)
        cv::Point end;
    };
    const ImVec2 right(placement.origin.x + placement.displaySize.x + 30.0f, at(0, 200).y);
    const Case cases[] = {
        {"past the right edge", right, {639, 200}},
        {"past the top", ImVec2(at(620, 0).x, placement.origin.y - 25.0f), {620, 0}},
        {"far outside the window, up and right", ImVec2(5000.0f, -700.0f), {639, 0}},
        {"far outside, left and down: clamped to the other corner",
         ImVec2(-3000.0f, 9000.0f),
         {0, 479}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        state.regions.clear();
        uitest::mouseTo(harness, body, at(600, 40));
        uitest::mouseButton(harness, body, true);
        uitest::mouseTo(harness, body, c.to);
        EXPECT_TRUE(panel.dragging);
        EXPECT_EQ(panel.dragEnd, c.end); // followed while the button is held
        uitest::mouseButton(harness, body, false);
        ASSERT_EQ(state.regions.size(), 1u);
        const analysis::Region& r = state.regions[0];
        EXPECT_EQ(r.x, std::min(600, c.end.x));
        EXPECT_EQ(r.y, std::min(40, c.end.y));
        EXPECT_EQ(r.x + r.width - 1, std::max(600, c.end.x));
        EXPECT_EQ(r.y + r.height - 1, std::max(40, c.end.y));
        // Inside the frame, so a run accepts it.
        EXPECT_NO_THROW(
            analysis::validate(state.settings, state.regions, state.frameCount, state.frameSize));
    }
}

TEST_F(RegionsPanelTest, WhenTheMouseHasNoPositionTheEndPointStays) {
    // The pointer leaves the window with no position reported (Dear ImGui's "no mouse"):
    // the drag keeps its last end point instead of snapping to the frame's corner.
    uitest::mouseTo(harness, body, at(100, 100));
    uitest::mouseButton(harness, body, true);
    uitest::mouseTo(harness, body, at(200, 150));
    uitest::mouseTo(harness, body, ImVec2(-FLT_MAX, -FLT_MAX));
    EXPECT_TRUE(panel.dragging);
    EXPECT_EQ(panel.dragEnd, cv::Point(200, 150));
    uitest::mouseButton(harness, body, false);
    ASSERT_EQ(state.regions.size(), 1u);
    EXPECT_EQ(state.regions[0].x, 100);
    EXPECT_EQ(state.regions[0].y, 100);
    EXPECT_EQ(state.regions[0].width, 101);
    EXPECT_EQ(state.regions[0].height, 51);
}

TEST_F(RegionsPanelTest, APressOutsideTheImageStartsNothing) {
    uitest::mouseTo(harness, body, ImVec2(placement.origin.x - 5.0f, at(0, 100).y));
    uitest::mouseButton(harness, body, true);
    EXPECT_FALSE(panel.dragging);
    uitest::mouseTo(harness, body, at(300, 300));
    uitest::mouseButton(harness, body, false);
    EXPECT_TRUE(state.regions.empty());
}

TEST_F(RegionsPanelTest, StartingADragPausesPlayback) {
    video.play();
    ASSERT_TRUE(video.isPlaying());
    uitest::mouseTo(harness, body, at(100, 100));
    uitest::mouseButton(harness, body, true);
    EXPECT_TRUE(panel.dragging);
    EXPECT_FALSE(video.isPlaying());
    uitest::mouseButton(harness, body, false);
}

TEST_F(RegionsPanelTest, RemovedIdsAreReusedAndTheOthersKeepTheirs) {
    drag(at(10, 10), at(60, 60));
    drag(at(100, 10), at(160, 60));
    drag(at(200, 10), at(260, 60));
    ASSERT_EQ(state.regions.size(), 3u);
    EXPECT_TRUE(contains(draw(), "3 / 4 regions")) << text;

    const std::uint64_t before = state.previewRevision;
    ASSERT_TRUE(uitest::clickItem(harness, body, controlId({2, "Remove"})));
    ASSERT_EQ(state.regions.size(), 2u);
    EXPECT_EQ(state.regions[0].id, 1);
    EXPECT_EQ(state.regions[1].id, 3);
    EXPECT_EQ(state.previewRevision, before + 1);

    drag(at(300, 300), at(340, 340));
    ASSERT_EQ(state.regions.size(), 3u);
    EXPECT_EQ(state.regions[2].id, 2); // the smallest free id, and so region 2's colour again
    draw();
    EXPECT_TRUE(contains(text, "Region 2")) << text;
    EXPECT_TRUE(contains(text, "x 300  y 300  |  41 x 41 px")) << text;
}

TEST_F(RegionsPanelTest, WithFourRegionsNoDragStarts) {
    for (int id = 1; id <= 4; ++id)
        state.regions.push_back(region(id, 10 * id, 10, 5, 5));
    EXPECT_TRUE(contains(draw(), "4 / 4 regions")) << text;
    drag(at(300, 300), at(400, 400));
    EXPECT_FALSE(panel.dragging);
    EXPECT_EQ(state.regions.size(), 4u);
}

TEST_F(RegionsPanelTest, ADragIsCancelledBySettingsChangesAJobOrAFourthRegion) {
    struct Case {
        const char* what;
        std::function<void(ProjectState&)> during;
        std::function<void(ProjectState&)> undo; // back to a state where drawing is allowed
    };
    const Case cases[] = {
        {"a settings change elsewhere", [](ProjectState& s) { s.changed(false); },
         [](ProjectState&) {}},
        {"a newly trained model", [](ProjectState& s) { s.changed(true); }, [](ProjectState&) {}},
        {"a job starts", [](ProjectState& s) { s.job = BatchAnalysis; },
         [](ProjectState& s) { s.job = Idle; }},
        {"a fourth region",
         [](ProjectState& s) {
             for (int id = 1; id <= 4; ++id)
                 s.regions.push_back(region(id, 1, 1, 5, 5));
         },
         [](ProjectState& s) { s.regions.clear(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        state.regions.clear();
        uitest::mouseTo(harness, body, at(100, 100));
        uitest::mouseButton(harness, body, true);
        uitest::mouseTo(harness, body, at(200, 200));
        ASSERT_TRUE(panel.dragging);
        c.during(state);
        draw();
        EXPECT_FALSE(panel.dragging);
        c.undo(state);
        uitest::mouseTo(harness, body, at(250, 250)); // still held: the drag does not resume
        EXPECT_FALSE(panel.dragging);
        uitest::mouseButton(harness, body, false);
        EXPECT_TRUE(state.regions.empty());
    }
}

TEST_F(RegionsPanelTest, RegionsAndTheDragOutlineAreDrawnOnACopyOfTheFrame) {
    state.regions.push_back(region(1, 20, 30, 100, 80));
    state.regions.push_back(region(2, 300, 200, 150, 120));
    uitest::mouseTo(harness, body, at(400, 50));
    uitest::mouseButton(harness, body, true);
    uitest::mouseTo(harness, body, at(500, 150)); // drawn in the next frame
    draw();
    const cv::Mat frame = video.getFrame(0).clone();
    cv::Mat expected = frame.clone();
    for (const analysis::Region& r : state.regions) {
        cv::rectangle(expected, cv::Rect(r.x, r.y, r.width, r.height), ui::regionBGR(r.id), 2,
                      cv::LINE_8);
        cv::putText(expected, "Region " + std::to_string(r.id), cv::Point(r.x + 6, r.y + 22),
                    cv::FONT_HERSHEY_SIMPLEX, 0.6, ui::regionBGR(r.id), 2, cv::LINE_8);
    }
    cv::rectangle(expected, cv::Point(400, 50), cv::Point(500, 150), cv::Scalar(255, 255, 255), 1,
                  cv::LINE_8);
    cv::Mat uploaded, shown;
    cv::cvtColor(fixtures::readTexture(video.getTextureID()), shown, cv::COLOR_RGBA2BGR);
    EXPECT_EQ(cv::norm(shown, expected, cv::NORM_INF), 0);
    // The region outline reaches x + width - 1: pixel (119, 60) is on it, (120, 60) is not.
    EXPECT_NE(shown.at<cv::Vec3b>(60, 119), frame.at<cv::Vec3b>(60, 119));
    EXPECT_EQ(shown.at<cv::Vec3b>(60, 121), frame.at<cv::Vec3b>(60, 121));
    EXPECT_EQ(cv::norm(video.getFrame(0), frame, cv::NORM_INF), 0); // the cache is untouched
    uitest::mouseButton(harness, body, false);
}

TEST_F(RegionsPanelTest, TheCountLinesFollowTheRegionsAndTheCheckBox) {
    // 100 frames, start 0, step 1.
    EXPECT_TRUE(contains(draw(), "Click and drag on the preview to add your first region."));
    EXPECT_TRUE(contains(text, "0 / 4 regions"));
    // Masks are off until asked for, in this panel as in "Object tracking" (one setting).
    EXPECT_FALSE(contains(text, "PNG file")) << text;
    ASSERT_TRUE(uitest::clickItem(harness, body, controlId({"Save binary masks"})));
    EXPECT_TRUE(state.saveMasks);
    EXPECT_TRUE(contains(draw(), "Writes 100 PNG files - one per region per sampled frame")) << text;
    state.regions = {region(1, 0, 0, 10, 10), region(2, 20, 20, 10, 10)};
    EXPECT_TRUE(contains(draw(), "Writes 200 PNG files - one per region per sampled frame"));
    state.settings.frameStep = 3; // frames 0, 3, ..., 99
    EXPECT_TRUE(contains(draw(), "Writes 68 PNG files"));
    // Four regions on a very long video: the count passes 2^31 and is still shown whole.
    state.frameCount = 600000000;
    state.settings.frameStep = 1;
    state.regions = {region(1, 0, 0, 10, 10), region(2, 20, 20, 10, 10), region(3, 40, 40, 10, 10),
                     region(4, 60, 60, 10, 10)};
    EXPECT_TRUE(contains(draw(), "Writes 2400000000 PNG files")) << text;
    state.frameCount = 100;
    state.regions.resize(2);
    state.settings.frameStep = 3;
    state.settings.startFrame = 100; // past the end (as a project might hold): no line
    EXPECT_FALSE(contains(draw(), "PNG files"));
    // One region, one sampled frame: one file, and the noun agrees.
    state.regions.resize(1);
    state.settings.startFrame = 99;
    EXPECT_TRUE(contains(draw(), "Writes 1 PNG file - one per region")) << text;
    state.settings.startFrame = 0;
    ASSERT_TRUE(uitest::clickItem(harness, body, controlId({"Save binary masks"})));
    EXPECT_FALSE(state.saveMasks);
    EXPECT_FALSE(contains(draw(), "PNG files")) << text;
}

TEST_F(RegionsPanelTest, AnalyzeRegionsNeedsARegionAndStartsARegionRun) {
    const ImGuiID button = controlId({"Analyze regions"});
    ASSERT_TRUE(uitest::clickItem(harness, body, button));
    EXPECT_EQ(state.job, Idle); // disabled with no regions
    EXPECT_EQ(state.status, "Ready");

    state.regions.push_back(region(1, 10, 10, 100, 100));
    ASSERT_TRUE(uitest::clickItem(harness, body, button));
    EXPECT_EQ(state.job, BatchAnalysis);
    EXPECT_EQ(state.status, "Analyzing video...");
}

TEST_F(RegionsPanelTest, WhileAJobRunsTheListAndSettingsAreDisabledAndThePreviewStays) {
    state.regions.push_back(region(1, 20, 30, 100, 80));
    state.job = BatchAnalysis; // as far as the panel can tell; nothing runs
    const std::uint64_t before = state.previewRevision;
    EXPECT_TRUE(uitest::clickItem(harness, body, controlId({1, "Remove"})));
    EXPECT_TRUE(uitest::clickItem(harness, body, controlId({"Save binary masks"})));
    drag(at(200, 200), at(300, 300));
    EXPECT_EQ(state.regions.size(), 1u);
    EXPECT_FALSE(state.saveMasks);
    EXPECT_EQ(state.previewRevision, before);
    // The rectangles stay visible.
    cv::Mat shown;
    cv::cvtColor(fixtures::readTexture(video.getTextureID()), shown, cv::COLOR_RGBA2BGR);
    EXPECT_NE(shown.at<cv::Vec3b>(60, 20), video.getFrame(0).at<cv::Vec3b>(60, 20));
    state.job = Idle;
}

TEST(RegionsPanel, AFrameThatDoesNotDecodeShowsNothingAndStartsNoDrag) {
    fixtures::GlWindow gl;
    ASSERT_TRUE(gl.ok()) << gl.error();
    fixtures::TempDir dir;
    const auto clip = dir / "clip.avi";
    fixtures::writeVideo(clip, 5, cv::Size(64, 48), 25.0,
                         [](int, cv::Mat& image) { image.setTo(cv::Scalar(90, 90, 90)); });
    VideoEngine video;
    ASSERT_TRUE(video.loadVideo(clip.string()));
    ProjectState state;
    state.resetForVideo(clip.string(), 5, 25.0f, 64, 48);
    state.currentFrame = 7; // past the end
    ImGuiHarness harness;
    ROITracker panel;
    const auto body = [&] { panel.drawUI(state, video); };
    harness.frame(body);
    EXPECT_FALSE(contains(harness.frame(body), "could not be decoded"));
    EXPECT_EQ(uitest::shownImage(static_cast<ImTextureID>(video.getTextureID()), 64).displaySize.x,
              0.0f);
    uitest::dragMouse(harness, body, ImVec2(700, 300), ImVec2(900, 500));
    EXPECT_TRUE(state.regions.empty());
    video.unload();
}

} // namespace
