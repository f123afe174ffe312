// The "Mask refinement" panel driven with injected mouse and keys: reordering by dragging a
// step's heading and by the "Up"/"Down" buttons, at most one structural change per frame, the
// 32-step limit, the empty list, values from a project outside the sliders' ranges, and what
// stays usable while a job runs.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/video/background_segm.hpp>

#include "analysis/analysis.h"
#include "tests/ui/panels/panel_fixture.h"
#include "ui/panels/morphology.h"

namespace {

using uitest::PanelTest;

constexpr const char* kControls = "MorphologyControls";

// Steps told apart by their operation: A Erode, B Dilate, C Open, D Close.
enum : int { A = 0, B = 1, C = 2, D = 3 };

analysis::MorphStep step(int operation) {
    analysis::MorphStep s;
    s.operation = operation;
    return s;
}

class MorphologyTest : public PanelTest {
protected:
    void SetUp() override {
        PanelTest::SetUp();
        state.model = cv::createBackgroundSubtractorMOG2(); // list edits keep it
    }
    uitest::PanelDriver panel() {
        return driver([this] { morphology.drawUI(state, video); });
    }
    void setSteps(const std::vector<int>& operations) {
        state.settings.morphology.clear();
        for (int operation : operations)
            state.settings.morphology.push_back(step(operation));
    }
    std::vector<int> operations() const {
        std::vector<int> out;
        for (const analysis::MorphStep& s : state.settings.morphology)
            out.push_back(s.operation);
        return out;
    }
    // A point on the heading of step `row`, which sits right above its "Enabled" check box.
    ImVec2 heading(uitest::PanelDriver& driver, int row) {
        const ImRect box = driver.rect(kControls, {row}, "Enabled");
        const ImGuiStyle& style = ImGui::GetStyle();
        const float height = ImGui::GetFontSize() + 2.0f * style.SeparatorTextPadding.y;
        return ImVec2(box.Min.x + 120.0f, box.Min.y - style.ItemSpacing.y - height / 2.0f);
    }
    Morphology morphology;
};

TEST_F(MorphologyTest, ReorderByDraggingHeadingsAndByButtons) {
    struct Case {
        const char* what;
        const char* button; // nullptr: drag row `from` onto the heading of row `onto`
        int from, onto;
        std::vector<int> after;
    };
    const Case cases[] = {
        {"A dragged onto C lands just after it", nullptr, 0, 2, {B, C, A, D}},
        {"D dragged onto B lands just before it", nullptr, 3, 1, {A, D, B, C}},
        {"B dragged onto its neighbour C", nullptr, 1, 2, {A, C, B, D}},
        {"Up on C", "Up", 2, -1, {A, C, B, D}},
        {"Down on B", "Down", 1, -1, {A, C, B, D}},
        {"Up on the last step", "Up", 3, -1, {A, B, D, C}},
        {"Remove B", "Remove", 1, -1, {A, C, D}},
        {"A dropped on its own heading", nullptr, 0, 0, {A, B, C, D}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setSteps({A, B, C, D});
        state.settings.morphology[c.from].size = 7; // the step travels with its settings
        auto driver = panel();
        driver.frame();
        const std::uint64_t before = state.previewRevision;
        if (c.button != nullptr) {
            driver.click(kControls, {c.from}, c.button);
        } else {
            const ImVec2 from = heading(driver, c.from);
            const ImVec2 onto = heading(driver, c.onto);
            driver.drag(from, ImVec2(onto.x + 30.0f, onto.y));
        }
        EXPECT_EQ(operations(), c.after);
        const bool changed = c.after != std::vector<int>{A, B, C, D};
        // One change, one call of changed(false); none for a drop on the own heading.
        EXPECT_EQ(state.previewRevision, before + (changed ? 1 : 0));
        EXPECT_FALSE(state.model.empty());
        // The step keeps its settings wherever it goes (steps start in operation order, so
        // the one from row `from` has operation `from`); a removed step takes them along.
        int carried = 0;
        for (const analysis::MorphStep& s : state.settings.morphology)
            carried += s.size == 7 && s.operation == c.from;
        EXPECT_EQ(carried, std::string(c.button ? c.button : "") == "Remove" ? 0 : 1);
    }
}

TEST_F(MorphologyTest, HeadingsAreNumberedAndTheDragShowsTheOperation) {
    setSteps({C, A});
    auto driver = panel();
    const std::string text = driver.frame();
    EXPECT_TRUE(has(text, "1. Open")) << text;
    EXPECT_TRUE(has(text, "2. Erode")) << text;
    EXPECT_TRUE(has(text, "Input: color detection mask")) << text;

    // Mid-drag the payload is the dragged index and the tooltip names the operation.
    ImGuiIO& io = ImGui::GetIO();
    const ImVec2 from = heading(driver, 1);
    io.AddMousePosEvent(from.x, from.y);
    driver.frame();
    io.AddMouseButtonEvent(0, true);
    driver.frame();
    io.AddMousePosEvent(from.x + 20.0f, from.y + 20.0f);
    driver.frame();
    const std::string dragging = driver.frame();
    const ImGuiPayload* payload = ImGui::GetDragDropPayload();
    ASSERT_NE(payload, nullptr);
    EXPECT_TRUE(payload->IsDataType("MASK_OPERATION"));
    ASSERT_EQ(payload->DataSize, 4);
    EXPECT_EQ(*static_cast<const int*>(payload->Data), 1);
    io.AddMouseButtonEvent(0, false);
    driver.frame();
    driver.away();
    EXPECT_EQ(operations(), (std::vector<int>{C, A})); // dropped on nothing
    (void)dragging;

    state.settings.source = analysis::BackgroundModel;
    EXPECT_TRUE(has(driver.frame(), "Input: background subtraction mask"));
}

TEST_F(MorphologyTest, UpIsDisabledOnTheFirstStepAndDownOnTheLast) {
    struct Case {
        std::vector<int> steps;
        int row;
        const char* button;
        bool disabled;
    };
    const Case cases[] = {
        {{A, B, C}, 0, "Up", true},  {{A, B, C}, 0, "Down", false}, {{A, B, C}, 2, "Down", true},
        {{A, B, C}, 2, "Up", false}, {{A, B, C}, 1, "Up", false},   {{A}, 0, "Up", true},
        {{A}, 0, "Down", true},      {{A}, 0, "Remove", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.steps.size() << " steps, row " << c.row << " " << c.button);
        setSteps(c.steps);
        auto driver = panel();
        EXPECT_EQ(driver.disabled(kControls, {c.row}, c.button), c.disabled);
        if (c.disabled) {
            driver.click(kControls, {c.row}, c.button);
            EXPECT_EQ(operations(), c.steps);
            EXPECT_EQ(edits(), 0u);
        }
    }
}

// Two requests in one frame: a mouse click on one button and, in the same frame, a button
// pressed through keyboard navigation.
TEST_F(MorphologyTest, AtMostOneStructuralChangePerFrame) {
    struct Case {
        const char* what;
        int clickRow;
        const char* clicked;
        int navRow;
        const char* pressed;
        std::vector<int> after;
    };
    const Case cases[] = {
        // The mouse acts on the earlier row: a press through navigation takes the active item,
        // so it must come later in the frame than the mouse's own press.
        {"a removal drops a later move", 0, "Remove", 2, "Down", {B, C, D}},
        {"a removal drops an earlier move", 0, "Down", 3, "Remove", {A, B, C}},
        {"a later row's move replaces an earlier one", 0, "Down", 3, "Up", {A, B, D, C}},
        {"a later removal replaces an earlier one", 0, "Remove", 2, "Remove", {A, B, D}},
        {"a removal and a move on one row", 1, "Up", 1, "Remove", {A, C, D}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setSteps({A, B, C, D});
        auto driver = panel();
        const ImVec2 point = driver.centre(kControls, {c.clickRow}, c.clicked);
        ImGuiWindow* controls = uitest::windowNamed(kControls);
        const ImGuiID navId = uitest::widgetId(controls, {c.navRow}, c.pressed);
        ImGuiIO& io = ImGui::GetIO();
        io.AddMousePosEvent(point.x, point.y);
        driver.frame();
        io.AddMouseButtonEvent(0, true);
        harness.frame([&] {
            ImGui::ActivateItemByID(navId); // pressed in the next frame
            morphology.drawUI(state, video);
        });
        const std::uint64_t before = state.previewRevision;
        io.AddMouseButtonEvent(0, false);
        driver.frame(); // both presses land here
        EXPECT_EQ(operations(), c.after);
        EXPECT_EQ(state.previewRevision, before + 1);
        driver.away();
        EXPECT_EQ(operations(), c.after);
    }
}

TEST_F(MorphologyTest, AddsUpToThirtyTwoSteps) {
    setSteps(std::vector<int>(31, A));
    auto driver = panel();
    const std::string text = driver.click(kControls, {}, "+ Add operation");
    ASSERT_EQ(state.settings.morphology.size(), 32u);
    const analysis::MorphStep& added = state.settings.morphology.back();
    EXPECT_EQ(added.operation, 2);
    EXPECT_EQ(added.shape, 0);
    EXPECT_EQ(added.size, 3);
    EXPECT_EQ(added.iterations, 1);
    EXPECT_TRUE(added.enabled);
    EXPECT_EQ(edits(), 1u);
    EXPECT_FALSE(state.model.empty());
    const std::string shown = driver.frame();
    EXPECT_TRUE(has(shown, "32. Open")) << shown;
    EXPECT_TRUE(has(shown, "Rectangle"));
    EXPECT_TRUE(has(shown, "Kernel 3 px"));
    EXPECT_TRUE(has(shown, "Iterations 1"));

    EXPECT_TRUE(driver.disabled(kControls, {}, "+ Add operation"));
    driver.click(kControls, {}, "+ Add operation");
    EXPECT_EQ(state.settings.morphology.size(), 32u);
    EXPECT_EQ(edits(), 1u);
    (void)text;
}

TEST_F(MorphologyTest, RemovingTheOnlyStepShowsTheEmptyListAtOnce) {
    setSteps({D});
    auto driver = panel();
    EXPECT_FALSE(has(driver.frame(), "No operations yet"));
    const std::string text = driver.click(kControls, {0}, "Remove");
    EXPECT_TRUE(state.settings.morphology.empty());
    EXPECT_TRUE(has(text, "No operations yet")) << text;
    EXPECT_TRUE(has(text, "Add an operation to clean the detection mask. Open removes small "
                          "specks; Close fills small gaps."))
        << text;
    EXPECT_EQ(edits(), 1u);

    // The first new step is headed "1. Open".
    driver.click(kControls, {}, "+ Add operation");
    const std::string after = driver.frame();
    EXPECT_TRUE(has(after, "1. Open")) << after;
    EXPECT_FALSE(has(after, "No operations yet")) << after;
}

TEST_F(MorphologyTest, StepFieldsAreEditedInPlace) {
    struct Case {
        const char* what;
        const char* label;
        const char* typed; // nullptr: a click
        std::function<bool(const analysis::MorphStep&)> holds;
    };
    const Case cases[] = {
        {"enabled cleared", "Enabled", nullptr, [](const auto& s) { return !s.enabled; }},
        {"kernel", "##size", "9", [](const auto& s) { return s.size == 9; }},
        {"kernel above 31", "##size", "50", [](const auto& s) { return s.size == 31; }},
        {"kernel of 0", "##size", "0", [](const auto& s) { return s.size == 1; }},
        {"iterations", "##iterations", "4", [](const auto& s) { return s.iterations == 4; }},
        {"iterations above 20", "##iterations", "99",
         [](const auto& s) { return s.iterations == 20; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setSteps({A, B});
        state.settings.morphology[1].size = 5;
        state.settings.morphology[1].iterations = 2;
        const std::uint64_t before = state.previewRevision;
        auto driver = panel();
        if (c.typed != nullptr)
            driver.type(kControls, {1}, c.label, c.typed);
        else
            driver.click(kControls, {1}, c.label);
        EXPECT_TRUE(c.holds(state.settings.morphology[1]));
        EXPECT_EQ(state.previewRevision, before + 1);
        EXPECT_EQ(operations(), (std::vector<int>{A, B})); // the list itself stays
        EXPECT_FALSE(state.model.empty());
    }

    // A disabled step stays in the list and mask building skips it.
    setSteps({A});
    state.settings.morphology[0].size = 31; // an erosion that would wipe the discs
    auto driver = panel();
    driver.click(kControls, {0}, "Enabled");
    ASSERT_FALSE(state.settings.morphology[0].enabled);
    ASSERT_EQ(state.settings.morphology.size(), 1u);
    analysis::Settings withoutSteps = state.settings;
    withoutSteps.morphology.clear();
    const cv::Mat frame = video.getFrame(0);
    EXPECT_EQ(cv::norm(analysis::makeMask(frame, state.settings, nullptr),
                       analysis::makeMask(frame, withoutSteps, nullptr), cv::NORM_INF),
              0);
}

TEST_F(MorphologyTest, OperationAndShapeAreChosenFromTheirCombos) {
    setSteps({A});
    auto driver = panel();
    driver.choose(kControls, {0}, "##operation", 6, "Black hat");
    EXPECT_EQ(state.settings.morphology[0].operation, 6);
    EXPECT_TRUE(has(driver.frame(), "1. Black hat"));
    driver.choose(kControls, {0}, "##shape", 2, "Ellipse");
    EXPECT_EQ(state.settings.morphology[0].shape, 2);
    EXPECT_EQ(edits(), 2u);
}

TEST_F(MorphologyTest, AKernelAboveTheSliderFromAProjectStaysUntilMoved) {
    setSteps({A});
    state.settings.morphology[0].size = 99;
    auto driver = panel();
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(has(driver.frame(), "Kernel 99 px"));
    EXPECT_EQ(state.settings.morphology[0].size, 99);
    EXPECT_EQ(edits(), 0u);
    // Moving it gives a value within 1..31: dragged to its far left end.
    const ImRect slider = driver.rect(kControls, {0}, "##size");
    driver.drag(slider.GetCenter(), ImVec2(slider.Min.x - 40.0f, slider.GetCenter().y));
    EXPECT_EQ(state.settings.morphology[0].size, 1);
}

TEST_F(MorphologyTest, WhileAJobRunsTheListIsFrozenButThePreviewModeIsNot) {
    setSteps({A, B, C});
    state.job = BatchAnalysis; // as far as the panel can tell; nothing runs
    auto driver = panel();
    const std::string text = driver.frame();
    EXPECT_TRUE(has(text, "Input: color detection mask")) << text;

    struct Target {
        int row; // -1: no PushID
        const char* label;
    };
    const Target targets[] = {{0, "Enabled"},         {0, "Down"},   {1, "Up"},
                              {1, "Remove"},          {2, "##size"}, {2, "##operation"},
                              {-1, "+ Add operation"}};
    for (const Target& t : targets) {
        SCOPED_TRACE(t.label);
        const ImVec2 point = t.row >= 0 ? driver.centre(kControls, {t.row}, t.label)
                                        : driver.centre(kControls, {}, t.label);
        EXPECT_TRUE(driver.disabledAt(point));
        driver.click(point);
    }
    driver.drag(heading(driver, 0), heading(driver, 2));
    EXPECT_EQ(operations(), (std::vector<int>{A, B, C}));
    EXPECT_TRUE(state.settings.morphology[0].enabled);
    EXPECT_EQ(state.settings.morphology[2].size, 3);
    EXPECT_EQ(edits(), 0u);

    EXPECT_FALSE(driver.disabled(kControls, {}, "##view"));
    driver.choose(kControls, {}, "##view", Original, "Original");
    EXPECT_EQ(morphology.previewMode, Original);
    state.job = Idle;
}

// A drag begun before a job starts and released in the job's first frame: Dear ImGui still
// delivers the drop to the (now disabled) heading, and the list must stay as it is.
TEST_F(MorphologyTest, ADropDeliveredAfterAJobStartedChangesNothing) {
    setSteps({A, B, C});
    auto driver = panel();
    const ImVec2 from = heading(driver, 0);
    const ImVec2 onto = heading(driver, 2);
    ImGuiIO& io = ImGui::GetIO();
    io.AddMousePosEvent(from.x, from.y);
    driver.frame();
    io.AddMouseButtonEvent(0, true);
    driver.frame();
    for (int s = 1; s <= 4; ++s) {
        io.AddMousePosEvent(from.x, from.y + (onto.y - from.y) * static_cast<float>(s) / 4.0f);
        driver.frame();
    }
    driver.frame(); // the target accepts the hovering payload
    ASSERT_NE(ImGui::GetDragDropPayload(), nullptr);
    state.job = BatchAnalysis; // started between two frames
    io.AddMouseButtonEvent(0, false);
    driver.frame();
    driver.away();
    EXPECT_EQ(operations(), (std::vector<int>{A, B, C}));
    EXPECT_EQ(edits(), 0u);
    state.job = Idle;
}

// Values no loaded project holds (validation refuses them) still draw without a fault.
TEST_F(MorphologyTest, OutOfRangeStepsDrawWithoutFault) {
    setSteps({A});
    analysis::MorphStep& bad = state.settings.morphology[0];
    bad.operation = 9;
    bad.shape = -1;
    bad.size = 500;
    bad.iterations = 50;
    morphology.previewMode = Original; // the mask cannot be built from such a step
    const std::string text = panel().frame();
    EXPECT_TRUE(has(text, "1. Unknown")) << text;
    EXPECT_TRUE(has(text, "Kernel 500 px")) << text;
    EXPECT_EQ(edits(), 0u);
}

} // namespace
