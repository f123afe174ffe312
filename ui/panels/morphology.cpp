// Morphology: the "Mask refinement" workspace panel. Edits the ordered list of morphology steps
// that clean the detection mask (the same list the previews and every batch run apply): one
// block per step, reordering by buttons or by dragging a step's heading onto another, removal,
// and "+ Add operation" up to the limit.
#include "ui/panels/morphology.h"

#include <string>

#include "state/project_state.h"
#include "ui/ui.h"
#include "video/video_engine.h"

namespace {

// Labels indexed by cv::MorphTypes and cv::MorphShapes; the combos list them in this order.
constexpr const char* operationNames[] = {"Erode",    "Dilate",  "Open",     "Close",
                                          "Gradient", "Top hat", "Black hat"};
constexpr int operationCount = 7;
constexpr const char* operationItems = "Erode\0Dilate\0Open\0Close\0Gradient\0Top hat\0Black hat\0";
constexpr const char* shapeItems = "Rectangle\0Cross\0Ellipse\0";

// Drag-and-drop payload: the dragged step's index as a 4-byte int.
constexpr const char* payloadType = "MASK_OPERATION";

// The most steps a project holds (the same limit the settings validation enforces).
constexpr std::size_t maxSteps = 32;

// Loaded projects hold operations 0..6 only; anything else is named rather than read past the
// table.
const char* operationName(int operation) {
    return operation >= 0 && operation < operationCount ? operationNames[operation] : "Unknown";
}

// Width of "Up", "Down" and "Remove" side by side as SmallButton draws them.
float rowButtonsWidth() {
    const ImGuiStyle& style = ImGui::GetStyle();
    float width = 2.0f * style.ItemSpacing.x;
    for (const char* label : {"Up", "Down", "Remove"})
        width += ImGui::CalcTextSize(label).x + 2.0f * style.FramePadding.x;
    return width;
}

} // namespace

void Morphology::drawUI(ProjectState& state, VideoEngine& video) {
    std::vector<analysis::MorphStep>& steps = state.settings.morphology;
    constexpr ImGuiSliderFlags clamp = ImGuiSliderFlags_AlwaysClamp;
    const bool jobRunning = state.job != Idle;

    ui::heading(name(), "Operations run from top to bottom, in both preview and batch analysis.");
    ui::beginControls("MorphologyControls");
    ui::hint(state.settings.source == analysis::ColorRange ? "Input: color detection mask"
                                                           : "Input: background subtraction mask");
    ImGui::BeginDisabled(jobRunning);

    // Requests of this frame; the list itself is only altered after the loop, and at most once,
    // so every index used while drawing stays valid. A later row's request of the same kind
    // replaces an earlier one.
    int remove = -1, from = -1, to = -1;
    bool changedAny = false;
    const int count = static_cast<int>(steps.size());
    for (int i = 0; i < count; ++i) {
        analysis::MorphStep& step = steps[i];
        ImGui::PushID(i);

        const std::string heading = std::to_string(i + 1) + ". " + operationName(step.operation);
        ui::section(heading.c_str());
        // The heading has no id of its own; Dear ImGui derives one from its rectangle.
        if (ImGui::BeginDragDropSource(ImGuiDragDropFlags_SourceAllowNullID)) {
            const int index = i;
            ImGui::SetDragDropPayload(payloadType, &index, sizeof(index), ImGuiCond_Always);
            ImGui::TextUnformatted(operationName(step.operation));
            ImGui::EndDragDropSource();
        }
        // Dear ImGui lets a drag that began before a job started end on a disabled heading;
        // the list stays as it is while a job runs.
        if (!jobRunning && ImGui::BeginDragDropTarget()) {
            const ImGuiPayload* payload = ImGui::AcceptDragDropPayload(payloadType);
            if (payload != nullptr && payload->DataSize == sizeof(int)) {
                from = *static_cast<const int*>(payload->Data);
                to = i;
            }
            ImGui::EndDragDropTarget();
        }

        changedAny |= ImGui::Checkbox("Enabled", &step.enabled);
        ImGui::SameLine(0.0f, -1.0f);
        // In the narrowest column the three buttons do not fit beside the check box; they then
        // start a line of their own rather than run past the column's edge.
        // (A pixel of slack: at the usual width they fit to within a fraction of one.)
        if (ImGui::GetContentRegionAvail().x + 1.0f < rowButtonsWidth())
            ImGui::NewLine();
        ImGui::BeginDisabled(i == 0);
        if (ImGui::SmallButton("Up")) {
            from = i;
            to = i - 1;
        }
        ImGui::EndDisabled();
        ImGui::SameLine(0.0f, -1.0f);
        ImGui::BeginDisabled(i == count - 1);
        if (ImGui::SmallButton("Down")) {
            from = i;
            to = i + 1;
        }
        ImGui::EndDisabled();
        ImGui::SameLine(0.0f, -1.0f);
        if (ImGui::SmallButton("Remove"))
            remove = i;

        changedAny |= ImGui::Combo("##operation", &step.operation, operationItems);
        changedAny |= ImGui::Combo("##shape", &step.shape, shapeItems);
        // A kernel above 31 from a project (the record allows 99) stays until this slider moves.
        changedAny |= ui::sliderInt("##size", &step.size, 1, 31, "Kernel %d px", clamp);
        changedAny |=
            ui::sliderInt("##iterations", &step.iterations, 1, 20, "Iterations %d", clamp);
        ImGui::PopID();
    }

    // One structural change per frame; a removal wins over a move requested with it.
    if (remove >= 0) {
        steps.erase(steps.begin() + remove);
        changedAny = true;
    } else if (from >= 0 && to >= 0 && from != to && from < count && to < count) {
        // Taken out and put back at the target's index of the shortened list: dragged down it
        // lands just after the target, dragged up just before it.
        const analysis::MorphStep moved = steps[from];
        steps.erase(steps.begin() + from);
        steps.insert(steps.begin() + to, moved);
        changedAny = true;
    }

    if (steps.empty()) {
        ui::section("No operations yet");
        ui::hint("Add an operation to clean the detection mask. Open removes small specks; Close "
                 "fills small gaps.");
    }
    ImGui::Spacing();

    ImGui::BeginDisabled(steps.size() >= maxSteps);
    const bool add = ImGui::Button("+ Add operation", ImVec2(-1.0f, 36.0f));
    ImGui::EndDisabled();
    if (add) {
        analysis::MorphStep fresh;
        fresh.operation = 2; // Open
        fresh.shape = 0;     // Rectangle
        fresh.size = 3;
        fresh.iterations = 1;
        fresh.enabled = true;
        steps.push_back(fresh);
    }
    // The trained model stays: refinement works on the mask, not on what the model learned.
    if (add || changedAny)
        state.changed(false);
    ImGui::EndDisabled();

    ui::previewModeCombo(state, previewMode);
    ui::endControls();

    ui::beginPreview("MorphologyPreview");
    ui::detectionPreview(state, video, previewMode);
    ui::endPreview();
}
