// Drives a whole panel through the in-process harness the way a user does: widgets are found by
// their id (the child window they live in, the ints pushed with PushID on the way, their label)
// and then clicked, dragged or typed into with injected mouse and keys.
#pragma once

#include <cfloat>
#include <functional>
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "tests/ui/frame_harness.h"

namespace uitest {

// The window whose name ends in "/<childId>_XXXXXXXX" (a child made with BeginChild(childId)),
// or the window named exactly `childId` (a popup such as "##Combo_00"); nullptr when neither
// has been drawn yet.
inline ImGuiWindow* windowNamed(const char* childId) {
    const std::string tag = std::string("/") + childId + "_";
    for (ImGuiWindow* window : GImGui->Windows) {
        const std::string name = window->Name;
        if (name == childId || name.find(tag) != std::string::npos)
            return window;
    }
    return nullptr;
}

// The id of the widget `label` in `window`, drawn under PushID(n) for each n of `path`.
inline ImGuiID widgetId(ImGuiWindow* window, std::initializer_list<int> path, const char* label) {
    ImGuiID seed = window->ID; // a window's id stack starts with its own id
    for (int n : path)
        seed = ImGui::GetIDWithSeed(n, seed);
    return ImGui::GetIDWithSeed(label, nullptr, seed);
}

// One frame body (a panel's drawUI, usually) and the injected input that acts on it.
class PanelDriver {
public:
    PanelDriver(ImGuiHarness& harness, std::function<void()> body)
        : harness_(harness), body_(std::move(body)) {}

    // One frame; returns the text it drew. Fails the calling test when the hovered widget
    // shares its id with another (Dear ImGui then cannot tell them apart).
    std::string frame() {
        std::string text = harness_.frame(body_);
        EXPECT_EQ(GImGui->DebugDrawIdConflictsId, 0u) << "two widgets with one id";
        return text;
    }

    // The screen rectangle of a widget, found by id: one frame is drawn with the widget holding
    // the navigation focus, which makes Dear ImGui record its rectangle. Fails the calling test
    // and returns an empty rectangle when the window or the widget was not drawn.
    ImRect rect(const char* window, std::initializer_list<int> path, const char* label) {
        // A frame first: a layout change (a scroll bar that comes or goes with the content)
        // takes effect one frame late.
        frame();
        ImGuiWindow* found = windowNamed(window);
        if (found == nullptr) {
            ADD_FAILURE() << "no window " << window;
            return ImRect();
        }
        const ImGuiID id = widgetId(found, path, label);
        harness_.frame([&] {
            ImGui::SetFocusID(id, found);
            found->NavRectRel[0] = ImRect(); // inverted: stays so unless the widget is drawn
            body_();
        });
        ImRect r = ImGui::WindowRectRelToAbs(found, found->NavRectRel[0]);
        if (!(r.Min.x < r.Max.x && r.Min.y < r.Max.y)) {
            ADD_FAILURE() << "widget " << label << " not drawn in " << window;
            return ImRect();
        }
        if (!found->InnerClipRect.Contains(r)) {
            // Scrolled out of sight: bring it into view, as a user would, and measure again.
            harness_.frame([&] {
                ImGui::ScrollToRect(found, r);
                body_();
            });
            harness_.frame([&] {
                ImGui::SetFocusID(id, found);
                body_();
            });
            r = ImGui::WindowRectRelToAbs(found, found->NavRectRel[0]);
        }
        return r;
    }

    ImVec2 centre(const char* window, std::initializer_list<int> path, const char* label) {
        return rect(window, path, label).GetCenter();
    }

    // Move, press, release, move away: four frames. Returns the text of the release frame.
    std::string click(ImVec2 point) {
        ImGuiIO& io = ImGui::GetIO();
        io.AddMousePosEvent(point.x, point.y);
        frame();
        io.AddMouseButtonEvent(0, true);
        frame();
        io.AddMouseButtonEvent(0, false);
        const std::string text = frame();
        away();
        return text;
    }
    std::string click(const char* window, std::initializer_list<int> path, const char* label) {
        return click(centre(window, path, label));
    }

    // Two clicks on `point` within Dear ImGui's double-click time: move, then press and release
    // twice, a frame each, and move away.
    void doubleClick(ImVec2 point) {
        ImGuiIO& io = ImGui::GetIO();
        io.AddMousePosEvent(point.x, point.y);
        frame();
        for (int i = 0; i < 2; ++i) {
            io.AddMouseButtonEvent(0, true);
            frame();
            io.AddMouseButtonEvent(0, false);
            frame();
        }
        away();
    }

    // Chooses item `index` (labelled `item`) of the combo `label`: a click opens its popup and
    // a click on the item closes it.
    void choose(const char* window, std::initializer_list<int> path, const char* label, int index,
                const char* item) {
        click(window, path, label);
        ImGuiWindow* popup = windowNamed("##Combo_00");
        ASSERT_NE(popup, nullptr);
        ASSERT_TRUE(popup->Active) << "the combo " << label << " did not open";
        click("##Combo_00", {index}, item);
    }

    // Presses at `from`, moves to `to` in steps (past the drag threshold), stays there a frame
    // so the target can accept, and releases. Returns the text of the release frame, the frame
    // in which a drop is delivered.
    std::string drag(ImVec2 from, ImVec2 to, int steps = 6) {
        ImGuiIO& io = ImGui::GetIO();
        io.AddMousePosEvent(from.x, from.y);
        frame();
        io.AddMouseButtonEvent(0, true);
        frame();
        for (int s = 1; s <= steps; ++s) {
            const float t = static_cast<float>(s) / static_cast<float>(steps);
            io.AddMousePosEvent(from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t);
            frame();
        }
        frame();
        io.AddMouseButtonEvent(0, false);
        const std::string text = frame();
        away();
        return text;
    }

    // Ctrl+click on a slider or drag field: it becomes a text field holding its value, all of it
    // selected, so typing replaces it. Fails the calling test when the field did not open.
    void startTyping(const char* window, std::initializer_list<int> path, const char* label) {
        const ImVec2 at = centre(window, path, label);
        ImGuiWindow* found = windowNamed(window);
        ASSERT_NE(found, nullptr) << window;
        const ImGuiID id = widgetId(found, path, label);
        ImGuiIO& io = ImGui::GetIO();
        io.AddKeyEvent(ImGuiMod_Ctrl, true);
        io.AddMousePosEvent(at.x, at.y);
        frame();
        io.AddMouseButtonEvent(0, true);
        frame();
        io.AddMouseButtonEvent(0, false);
        frame();
        io.AddKeyEvent(ImGuiMod_Ctrl, false);
        away();
        ASSERT_TRUE(ImGui::TempInputIsActive(id)) << label << " did not open for typing";
    }

    // Types `text` one character a frame, as a user does; `each` runs after every character's
    // frame.
    void typeText(const char* text, const std::function<void()>& each = {}) {
        ImGuiIO& io = ImGui::GetIO();
        for (const char* c = text; *c != 0; ++c) {
            const char one[2] = {*c, 0};
            io.AddInputCharactersUTF8(one);
            frame();
            if (each)
                each();
        }
    }

    // Presses and releases `key`, a frame each.
    void press(ImGuiKey key) {
        ImGuiIO& io = ImGui::GetIO();
        io.AddKeyEvent(key, true);
        frame();
        io.AddKeyEvent(key, false);
        frame();
    }

    // Ctrl+click on a slider or drag field, `text` typed one character a frame, and Enter: the
    // whole way a user types a value.
    void type(const char* window, std::initializer_list<int> path, const char* label,
              const char* text) {
        startTyping(window, path, label);
        if (::testing::Test::HasFatalFailure())
            return;
        typeText(text);
        press(ImGuiKey_Enter);
    }

    // Whether the mouse over `point` rests on a widget drawn disabled.
    bool disabledAt(ImVec2 point) {
        ImGui::GetIO().AddMousePosEvent(point.x, point.y);
        frame();
        const bool disabled = GImGui->HoveredIdIsDisabled;
        away();
        return disabled;
    }
    bool disabled(const char* window, std::initializer_list<int> path, const char* label) {
        return disabledAt(centre(window, path, label));
    }

    // The mouse leaves the window, one frame.
    void away() {
        ImGui::GetIO().AddMousePosEvent(-FLT_MAX, -FLT_MAX);
        frame();
    }

private:
    ImGuiHarness& harness_;
    std::function<void()> body_;
};

} // namespace uitest
