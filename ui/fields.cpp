// Sliders and drag fields whose typed value is one edit. Dear ImGui turns a slider or drag field
// into a text field on Ctrl+click (a drag field also on a double-click, either on Enter through
// keyboard navigation) and applies the text on every keystroke: typing 60 would set 6 first, and
// a rule that reacts to the value (a bound pushing the other along, the frame shown) would act
// on 6. Here the widget edits a copy while it is a text field; the value changes once, when
// typing ends.
#include <imgui.h>
#include <imgui_internal.h>

#include "ui/ui.h"

namespace ui {

namespace {

// The last value parsed from the text and the frame it was parsed in live in the window's state
// storage (Dear ImGui's, so nothing outlives the context), under keys made from the item's id.
void keep(ImGuiStorage* storage, ImGuiID key, int value) {
    storage->SetInt(key, value);
}
void keep(ImGuiStorage* storage, ImGuiID key, float value) {
    storage->SetFloat(key, value);
}
int kept(ImGuiStorage* storage, ImGuiID key, int) {
    return storage->GetInt(key);
}
float kept(ImGuiStorage* storage, ImGuiID key, float) {
    return storage->GetFloat(key);
}

// Runs `widget` (a Dear ImGui slider or drag call on the pointer it is given) on a copy of
// `*value`. Dragging and clicking reach `*value` in the same frame; text typed into the field is
// kept aside until the field closes. Returns true when `*value` changed.
template <typename T, typename Widget> bool oneEdit(T* value, Widget widget) {
    T edited = *value;
    const bool changed = widget(&edited);
    const ImGuiID id = ImGui::GetItemID();
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID typedInKey = ImHashStr("typed in frame", 0, id);
    const ImGuiID typedKey = ImHashStr("typed value", 0, id);
    const int frame = ImGui::GetFrameCount();

    if (ImGui::TempInputIsActive(id)) {
        // The field re-parses its whole text every frame against the unchanged value it is
        // given, so `edited` is what the text says now.
        storage->SetInt(typedInKey, frame);
        keep(storage, typedKey, edited);
        return false;
    }
    // Typing ended in this frame only if the field was open in the one before: a field left
    // undrawn (another panel, another video) says nothing about the value it shows later.
    const int typedIn = storage->GetInt(typedInKey, 0);
    if (typedIn == 0 || typedIn != frame - 1) {
        *value = edited;
        return changed;
    }
    storage->SetInt(typedInKey, 0);
    // Escape puts the text back as it was when the field opened; the value never moved. A field
    // drawn disabled (a job started meanwhile) takes nothing either.
    if (ImGui::IsKeyPressed(ImGuiKey_Escape) || (ImGui::GetItemFlags() & ImGuiItemFlags_Disabled))
        return false;
    // Enter applies the text once more in the frame it closes the field; a click on a widget
    // drawn earlier, or Tab, may close it before it is drawn, leaving the text parsed in the
    // frame before.
    const T typed = changed ? edited : kept(storage, typedKey, T{});
    if (typed == *value)
        return false;
    *value = typed;
    return true;
}

} // namespace

bool sliderInt(const char* label, int* value, int min, int max, const char* format,
               ImGuiSliderFlags flags) {
    return oneEdit(value,
                   [&](int* v) { return ImGui::SliderInt(label, v, min, max, format, flags); });
}

bool sliderFloat(const char* label, float* value, float min, float max, const char* format,
                 ImGuiSliderFlags flags) {
    return oneEdit(value,
                   [&](float* v) { return ImGui::SliderFloat(label, v, min, max, format, flags); });
}

bool dragFloat(const char* label, float* value, float speed, float min, float max,
               const char* format, ImGuiSliderFlags flags) {
    return oneEdit(value, [&](float* v) {
        return ImGui::DragFloat(label, v, speed, min, max, format, flags);
    });
}

} // namespace ui
