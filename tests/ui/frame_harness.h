// Drives Dear ImGui in-process for the interface tests: a context with the program's theme, the
// font atlas built by Dear ImGui itself (no renderer), and frames of one undecorated window
// whose body the test supplies. Text drawn in a frame can be captured through Dear ImGui's log.
#pragma once

#include <functional>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "ui/ui.h"

namespace uitest {

class ImGuiHarness {
public:
    explicit ImGuiHarness(ImVec2 display = ImVec2(1200.0f, 800.0f)) {
        context_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        // Claims a renderer that takes texture requests, so the font atlas is built on demand
        // and NewFrame needs no backend; nothing here renders.
        io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
        io.DisplaySize = display;
        io.DeltaTime = 1.0f / 60.0f;
        ui::theme();
    }
    ~ImGuiHarness() { ImGui::DestroyContext(context_); }
    ImGuiHarness(const ImGuiHarness&) = delete;
    ImGuiHarness& operator=(const ImGuiHarness&) = delete;

    // One whole frame: `body` runs inside a window at (0,0) of `size` (the display when zero),
    // with the theme's padding and no title bar or scroll bars. Returns the text the frame drew.
    std::string frame(const std::function<void()>& body, ImVec2 size = ImVec2(0.0f, 0.0f)) {
        ImGuiIO& io = ImGui::GetIO();
        if (size.x <= 0.0f || size.y <= 0.0f)
            size = io.DisplaySize;
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
        ImGui::SetNextWindowSize(size);
        ImGui::Begin("Harness", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                         ImGuiWindowFlags_NoSavedSettings);
        ImGui::LogToBuffer();
        body();
        std::string text = GImGui->LogBuffer.c_str();
        ImGui::LogFinish();
        ImGui::End();
        ImGui::Render();
        return text;
    }

    // The same frame body twice: hover state and child sizes settle on the second frame.
    std::string twoFrames(const std::function<void()>& body, ImVec2 size = ImVec2(0.0f, 0.0f)) {
        frame(body, size);
        return frame(body, size);
    }

    void moveMouse(ImVec2 position) { ImGui::GetIO().AddMousePosEvent(position.x, position.y); }

private:
    ImGuiContext* context_ = nullptr;
};

// Whether the current window's draw list holds an image of a user texture (one that is not the
// font atlas): ui::image draws the video's texture through its id.
inline bool drewUserTexture() {
    const ImDrawList* list = ImGui::GetWindowDrawList();
    for (const ImDrawCmd& cmd : list->CmdBuffer)
        if (cmd.TexRef._TexData == nullptr && cmd.ElemCount > 0)
            return true;
    return false;
}

} // namespace uitest
