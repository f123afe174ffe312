// Finding a panel's widgets and its preview image from outside the panel, for tests that drive
// a whole drawUI with injected mouse input: a child window by its id, an item's id inside it
// (as Dear ImGui hashes it), the screen rectangle of that item (through Dear ImGui's own
// "locate item" debug aid, which outlines the item on the foreground list), and where the
// display texture was drawn. Works with uitest::ImGuiHarness frames.
#pragma once

#include <cfloat>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <string>
#include <variant>

#include <imgui.h>
#include <imgui_internal.h>

#include "tests/ui/frame_harness.h"
#include "ui/ui.h"

namespace uitest {

// The child window opened with `ImGui::BeginChild(childId)` directly inside any window, or null
// before it was first drawn. Child windows are named "<parent>/<id>_<hash>".
inline ImGuiWindow* findChildWindow(const char* childId) {
    const std::string key = std::string("/") + childId + "_";
    for (ImGuiWindow* window : GImGui->Windows)
        if (std::string(window->Name).find(key) != std::string::npos)
            return window;
    return nullptr;
}

// The id of an item inside `window`, reached through a path of ImGui::PushID values (ints or
// strings) and ending with the widget's label, e.g. itemId(w, {3, "Remove"}).
using IdPart = std::variant<int, const char*>;
inline ImGuiID itemId(ImGuiWindow* window, std::initializer_list<IdPart> path) {
    ImGuiID seed = window->ID;
    for (const IdPart& part : path) {
        if (const int* n = std::get_if<int>(&part))
            seed = ImHashData(n, sizeof(int), seed);
        else
            seed = ImHashStr(std::get<const char*>(part), 0, seed);
    }
    return seed;
}

// The screen rectangle of item `id` as drawn by one frame of `body`; an empty rectangle when
// the frame drew no such item. The mouse is left without a position during that frame.
inline ImRect locateItem(ImGuiHarness& harness, const std::function<void()>& body, ImGuiID id) {
    ImGui::GetIO().AddMousePosEvent(-FLT_MAX, -FLT_MAX);
    ImGui::DebugLocateItem(id);
    ImRect found(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
    harness.frame([&] {
        body();
        // Dear ImGui outlines the located item in green, 3 pixels outside its rectangle, and
        // draws a line to it from the mouse, which has no position here (those vertices are
        // not finite or far off screen).
        const ImDrawList* list = ImGui::GetForegroundDrawList();
        const ImU32 green = IM_COL32(0, 255, 0, 0);
        for (const ImDrawVert& v : list->VtxBuffer) {
            if ((v.col & ~IM_COL32_A_MASK) != green || !std::isfinite(v.pos.x) ||
                !std::isfinite(v.pos.y) || v.pos.x < -1e6f || v.pos.y < -1e6f)
                continue;
            found.Add(v.pos);
        }
    });
    if (found.Min.x > found.Max.x)
        return ImRect(0, 0, 0, 0);
    found.Expand(-3.0f);
    return found;
}

// Where the texture `texture` was drawn in the last rendered frame (as ui::image does it):
// origin and display size in screen pixels; scale is display width over `imageCols`.
inline ImagePlacement shownImage(ImTextureID texture, int imageCols) {
    ImagePlacement placement;
    ImRect box(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
    const ImDrawData* data = ImGui::GetDrawData();
    if (data == nullptr)
        return placement;
    for (const ImDrawList* list : data->CmdLists)
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            if (cmd.TexRef._TexData != nullptr || cmd.TexRef._TexID != texture ||
                cmd.ElemCount == 0)
                continue;
            for (unsigned i = 0; i < cmd.ElemCount; ++i)
                box.Add(list->VtxBuffer[cmd.VtxOffset + list->IdxBuffer[cmd.IdxOffset + i]].pos);
        }
    if (box.Min.x > box.Max.x)
        return placement;
    placement.origin = box.Min;
    placement.displaySize = box.GetSize();
    placement.scale = placement.displaySize.x / static_cast<float>(imageCols);
    return placement;
}

// A screen point inside image pixel (px, py) under `placement`. Dear ImGui floors mouse
// positions to whole screen pixels, so this is the first whole screen pixel inside the image
// pixel (one exists while the image is shown at a scale of 1 or more).
inline ImVec2 screenOf(const ImagePlacement& placement, float px, float py) {
    return ImVec2(std::ceil(placement.origin.x + px * placement.scale + 1e-3f),
                  std::ceil(placement.origin.y + py * placement.scale + 1e-3f));
}

// Mouse gestures, one input event per frame of `body` (Dear ImGui trickles a press and a
// release given in one frame over two frames anyway).
inline void mouseTo(ImGuiHarness& harness, const std::function<void()>& body, ImVec2 at) {
    ImGui::GetIO().AddMousePosEvent(at.x, at.y);
    harness.frame(body);
}
inline void mouseButton(ImGuiHarness& harness, const std::function<void()>& body, bool down) {
    ImGui::GetIO().AddMouseButtonEvent(ImGuiMouseButton_Left, down);
    harness.frame(body);
}
inline void clickAt(ImGuiHarness& harness, const std::function<void()>& body, ImVec2 at) {
    mouseTo(harness, body, at);
    mouseButton(harness, body, true);
    mouseButton(harness, body, false);
}
// Presses at `from`, moves to `to` and releases there.
inline void dragMouse(ImGuiHarness& harness, const std::function<void()>& body, ImVec2 from,
                      ImVec2 to) {
    mouseTo(harness, body, from);
    mouseButton(harness, body, true);
    mouseTo(harness, body, to);
    mouseButton(harness, body, false);
}
// Clicks the middle of item `id`; false when the frame drew no such item.
inline bool clickItem(ImGuiHarness& harness, const std::function<void()>& body, ImGuiID id) {
    const ImRect r = locateItem(harness, body, id);
    if (r.GetWidth() <= 0.0f)
        return false;
    clickAt(harness, body, r.GetCenter());
    return true;
}

} // namespace uitest
