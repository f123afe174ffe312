// Every slider and drag field of the panels takes a typed value as one edit: typed one character
// a frame after Ctrl+click (or a double-click on a drag field), the setting keeps its value until
// Enter or a click elsewhere ends the typing, and then changes once; Escape leaves it as it was.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "tests/ui/panels/panel_fixture.h"
#include "ui/panels/bg_calibrator.h"
#include "ui/panels/hsv_calibrator.h"
#include "ui/panels/morphology.h"
#include "ui/panels/object_tracker.h"
#include "ui/panels/roi_tracker.h"

namespace {

class TypedValueTest : public uitest::PanelTest {
protected:
    void SetUp() override {
        PanelTest::SetUp();
        // In range for the 20-frame clip, so that typing the old value back restores it.
        state.settings.background.toFrame = 19;
        analysis::MorphStep step;
        step.operation = 2; // Open
        step.size = 3;
        step.iterations = 1;
        state.settings.morphology.push_back(step);
    }

    // The panels in the order of Case::panel.
    IModule& panel(int index) {
        IModule* panels[] = {&hsv, &background, &morphology, &tracking, &regions};
        return *panels[index];
    }

    HSVCalibrator hsv;
    BgCalibrator background;
    Morphology morphology;
    ObjectTracker tracking;
    ROITracker regions;
};

enum Panel { Color, Background, Refinement, Tracking, Regions };

struct Case {
    const char* what;
    Panel panel;
    const char* window; // the panel's controls column
    int row;            // the PushID around the field; -1 for none
    const char* label;
    const char* beforeText; // the value the field starts with, as typed
    const char* typed;
    double expected;
    bool setting; // a project setting (one ProjectState::changed) or the panel's own view setting
    double (*read)(const ProjectState&, const ObjectTracker&);
};

const Case kCases[] = {
    {"hue min", Color, "ColorControls", 0, "##low", "0", "60", 60, true,
     [](const ProjectState& s, const ObjectTracker&) { return s.settings.hsvLower[0]; }},
    {"brightness max", Color, "ColorControls", 2, "##high", "140", "90", 90, true,
     [](const ProjectState& s, const ObjectTracker&) { return s.settings.hsvUpper[2]; }},
    {"history", Background, "BackgroundControls", -1, "##history", "500", "250", 250, true,
     [](const ProjectState& s, const ObjectTracker&) {
         return static_cast<double>(s.settings.background.history);
     }},
    {"threshold", Background, "BackgroundControls", -1, "##threshold", "16", "42.5", 42.5, true,
     [](const ProjectState& s, const ObjectTracker&) { return s.settings.background.threshold; }},
    {"training from", Background, "BackgroundControls", -1, "##from", "0", "12", 12, true,
     [](const ProjectState& s, const ObjectTracker&) {
         return static_cast<double>(s.settings.background.fromFrame);
     }},
    {"training to", Background, "BackgroundControls", -1, "##to", "19", "17", 17, true,
     [](const ProjectState& s, const ObjectTracker&) {
         return static_cast<double>(s.settings.background.toFrame);
     }},
    {"kernel size", Refinement, "MorphologyControls", 0, "##size", "3", "15", 15, true,
     [](const ProjectState& s, const ObjectTracker&) {
         return static_cast<double>(s.settings.morphology[0].size);
     }},
    {"iterations", Refinement, "MorphologyControls", 0, "##iterations", "1", "12", 12, true,
     [](const ProjectState& s, const ObjectTracker&) {
         return static_cast<double>(s.settings.morphology[0].iterations);
     }},
    {"match distance", Tracking, "TrackingControls", -1, "##distance", "50", "120", 120, true,
     [](const ProjectState& s, const ObjectTracker&) { return s.settings.matchDistance; }},
    {"missing frames", Tracking, "TrackingControls", -1, "##lost", "10", "45", 45, true,
     [](const ProjectState& s, const ObjectTracker&) {
         return static_cast<double>(s.settings.maxLostFrames);
     }},
    {"trail length", Tracking, "TrackingControls", -1, "##trails", "30", "150", 150, false,
     [](const ProjectState&, const ObjectTracker& t) {
         return static_cast<double>(t.trailFrames);
     }},
    {"start frame", Tracking, "TrackingControls", -1, "##start", "0", "11", 11, true,
     [](const ProjectState& s, const ObjectTracker&) {
         return static_cast<double>(s.settings.startFrame);
     }},
    {"frame step", Tracking, "TrackingControls", -1, "##step", "1", "25", 25, true,
     [](const ProjectState& s, const ObjectTracker&) {
         return static_cast<double>(s.settings.frameStep);
     }},
    {"minimum area", Tracking, "TrackingControls", -1, "##area", "99", "350", 350, true,
     [](const ProjectState& s, const ObjectTracker&) { return s.settings.minArea; }},
    {"frame step of a region run", Regions, "RegionControls", -1, "##step", "1", "7", 7, true,
     [](const ProjectState& s, const ObjectTracker&) {
         return static_cast<double>(s.settings.frameStep);
     }},
};

TEST_F(TypedValueTest, EveryFieldTakesItsTypedValueOnceTypingEnds) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        IModule& shown = panel(c.panel);
        auto driver = this->driver([&] { shown.drawUI(state, video); });
        auto startTyping = [&] {
            if (c.row < 0)
                driver.startTyping(c.window, {}, c.label);
            else
                driver.startTyping(c.window, {c.row}, c.label);
        };
        auto value = [&] { return c.read(state, tracking); };
        const double before = value();
        const std::uint64_t revision = state.previewRevision;

        // Enter: nothing while typing, then the whole value in one edit.
        startTyping();
        ASSERT_FALSE(HasFatalFailure());
        driver.typeText(c.typed, [&] {
            EXPECT_EQ(value(), before) << "applied while typing";
            EXPECT_EQ(state.previewRevision, revision);
        });
        driver.press(ImGuiKey_Enter);
        EXPECT_EQ(value(), c.expected);
        EXPECT_EQ(state.previewRevision, revision + (c.setting ? 1 : 0));
        EXPECT_EQ(GImGui->ActiveId, 0u) << "still typing";

        // Escape: the value stays as it was.
        startTyping();
        driver.typeText("7");
        driver.press(ImGuiKey_Escape);
        EXPECT_EQ(value(), c.expected);
        EXPECT_EQ(state.previewRevision, revision + (c.setting ? 1 : 0));

        // A click elsewhere (on the panel's heading) ends typing as Enter does: the old value
        // typed back restores it, again in one edit.
        startTyping();
        driver.typeText(c.beforeText, [&] { EXPECT_EQ(value(), c.expected); });
        driver.click(ImVec2(60.0f, 30.0f));
        EXPECT_EQ(value(), before);
        EXPECT_EQ(state.previewRevision, revision + (c.setting ? 2 : 0));
        EXPECT_EQ(GImGui->ActiveId, 0u) << "still typing";
    }
}

TEST_F(TypedValueTest, ADoubleClickedDragFieldTakesItsTypedValueOnce) {
    auto driver = this->driver([&] { tracking.drawUI(state, video); });
    driver.frame();
    ImGuiWindow* controls = uitest::windowNamed("TrackingControls");
    ASSERT_NE(controls, nullptr);
    const ImGuiID area = uitest::widgetId(controls, {}, "##area");
    driver.doubleClick(driver.centre("TrackingControls", {}, "##area"));
    ASSERT_TRUE(ImGui::TempInputIsActive(area));
    EXPECT_EQ(state.settings.minArea, 99.0); // the first click began a drag that moved nothing
    driver.typeText("2500", [&] { EXPECT_EQ(state.settings.minArea, 99.0); });
    driver.press(ImGuiKey_Enter);
    EXPECT_EQ(state.settings.minArea, 2500.0);
    EXPECT_EQ(edits(), 1u);
}

TEST_F(TypedValueTest, AFieldDisabledWhileTypedIntoTakesNothing) {
    // A job that starts while a value is being typed greys the settings out; what was typed
    // must not reach the settings the job runs with.
    auto driver = this->driver([&] { tracking.drawUI(state, video); });
    driver.startTyping("TrackingControls", {}, "##step");
    driver.typeText("4");
    state.job = BatchAnalysis; // as far as the panel can tell; nothing runs
    driver.typeText("0");
    driver.press(ImGuiKey_Enter);
    driver.frame();
    state.job = Idle;
    driver.frame();
    EXPECT_EQ(state.settings.frameStep, 1);
    EXPECT_EQ(edits(), 0u);
}

TEST_F(TypedValueTest, DraggingStaysLive) {
    // The frame step of the tracking panel, dragged: it follows the mouse before the release.
    auto driver = this->driver([&] { tracking.drawUI(state, video); });
    const ImRect slider = driver.rect("TrackingControls", {}, "##step");
    ImGuiIO& io = ImGui::GetIO();
    io.AddMousePosEvent(slider.Min.x + 4.0f, slider.GetCenter().y);
    driver.frame();
    io.AddMouseButtonEvent(0, true);
    driver.frame();
    io.AddMousePosEvent(slider.GetCenter().x, slider.GetCenter().y);
    driver.frame();
    const int midway = state.settings.frameStep;
    EXPECT_GT(midway, 30);
    EXPECT_LT(midway, 70);
    io.AddMousePosEvent(slider.Max.x + 20.0f, slider.GetCenter().y);
    driver.frame();
    EXPECT_EQ(state.settings.frameStep, 100);
    io.AddMouseButtonEvent(0, false);
    driver.frame();
    EXPECT_EQ(state.settings.frameStep, 100);
    EXPECT_GE(edits(), 2u); // an edit in each frame the value moved
}

} // namespace
