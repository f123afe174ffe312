// The interface kit: theme, colours, text styles, the two-column layout and image display.
#include "ui/ui.h"

#include <algorithm>
#include <array>

#include "analysis/analysis.h"
#include "video/video_engine.h"

namespace ui {

void theme() {
    ImGui::StyleColorsDark();
    ImGuiStyle& style = ImGui::GetStyle();
    style.FontSizeBase = 16.0f;
    style.WindowPadding = ImVec2(20.0f, 18.0f);
    style.WindowRounding = 0.0f;
    style.WindowBorderSize = 0.0f;
    style.ChildRounding = 10.0f;
    style.ChildBorderSize = 1.0f;
    style.PopupRounding = 8.0f;
    style.FramePadding = ImVec2(10.0f, 7.0f);
    style.FrameRounding = 6.0f;
    style.FrameBorderSize = 0.0f;
    style.ItemSpacing = ImVec2(10.0f, 10.0f);
    style.GrabRounding = 5.0f;
    style.TabRounding = 6.0f;

    ImVec4* colors = style.Colors;
    colors[ImGuiCol_Text] = ImVec4(0.91f, 0.94f, 0.96f, 1.0f);
    colors[ImGuiCol_TextDisabled] = ImVec4(0.55f, 0.62f, 0.69f, 1.0f);
    colors[ImGuiCol_WindowBg] = ImVec4(0.075f, 0.09f, 0.115f, 1.0f);
    colors[ImGuiCol_ChildBg] = ImVec4(0.092f, 0.111f, 0.14f, 1.0f);
    colors[ImGuiCol_PopupBg] = ImVec4(0.11f, 0.13f, 0.16f, 1.0f);
    colors[ImGuiCol_Border] = ImVec4(0.2f, 0.24f, 0.29f, 1.0f);
    colors[ImGuiCol_FrameBg] = ImVec4(0.14f, 0.17f, 0.21f, 1.0f);
    colors[ImGuiCol_FrameBgHovered] = ImVec4(0.19f, 0.24f, 0.28f, 1.0f);
    colors[ImGuiCol_FrameBgActive] = ImVec4(0.22f, 0.29f, 0.33f, 1.0f);
    colors[ImGuiCol_CheckMark] = accent;
    // A slider draws its value centred over the track, so the grab passes under the text: dark
    // enough that the light text reads on it (the accent hid the digit it covered, "Max 1|0"),
    // and still clearly apart from the track.
    colors[ImGuiCol_SliderGrab] = ImVec4(0.12f, 0.45f, 0.38f, 1.0f);
    colors[ImGuiCol_SliderGrabActive] = ImVec4(0.13f, 0.47f, 0.40f, 1.0f);
    colors[ImGuiCol_Button] = ImVec4(0.15f, 0.23f, 0.27f, 1.0f);
    colors[ImGuiCol_ButtonHovered] = ImVec4(0.19f, 0.36f, 0.37f, 1.0f);
    colors[ImGuiCol_ButtonActive] = ImVec4(0.2f, 0.44f, 0.41f, 1.0f);
    colors[ImGuiCol_Header] = ImVec4(0.14f, 0.29f, 0.29f, 1.0f);
    colors[ImGuiCol_HeaderHovered] = ImVec4(0.18f, 0.32f, 0.34f, 1.0f);
    colors[ImGuiCol_HeaderActive] = ImVec4(0.21f, 0.38f, 0.38f, 1.0f);
    // Tabs reuse the frame and header colours as just set, so they follow any change to those.
    colors[ImGuiCol_Tab] = colors[ImGuiCol_FrameBg];
    colors[ImGuiCol_TabSelected] = colors[ImGuiCol_Header];
    colors[ImGuiCol_PlotHistogram] = accent;
}

void heading(const char* title, const char* subtitle) {
    ImGui::PushFont(nullptr, 25.0f);
    ImGui::TextUnformatted(title);
    ImGui::PopFont();
    hint(subtitle);
    ImGui::Spacing();
}

void hint(const char* text) {
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
    // Through "%s" so that a percent sign in a message is shown, not interpreted.
    ImGui::TextWrapped("%s", text);
    ImGui::PopStyleColor();
}

void section(const char* label) {
    ImGui::Spacing();
    ImGui::SeparatorText(label);
}

std::string counted(long long n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

ImVec4 regionColor(int id) {
    // The engine's palette, so that the run's pictures show the window's colours.
    const std::array<float, 3> c = analysis::identityRGB(id);
    return ImVec4(c[0], c[1], c[2], 1.0f);
}

cv::Scalar regionBGR(int id) {
    return analysis::identityBGR(id);
}

void beginControls(const char* id) {
    float w = 0.32f * ImGui::GetContentRegionAvail().x;
    // The lower bound is applied last, so a narrow window still gets a usable column.
    if (w > 340.0f)
        w = 340.0f;
    if (w < 270.0f)
        w = 270.0f;
    ImGui::BeginChild(id, ImVec2(w, 0.0f), ImGuiChildFlags_Borders);
    ImGui::PushItemWidth(-1.0f);
}

void endControls() {
    ImGui::PopItemWidth();
    ImGui::EndChild();
    ImGui::SameLine(0.0f, -1.0f);
}

void beginPreview(const char* id) {
    ImGui::BeginChild(id, ImVec2(0.0f, 0.0f), ImGuiChildFlags_Borders);
}

void endPreview() {
    ImGui::EndChild();
}

ImagePlacement image(VideoEngine& video, const cv::Mat& picture) {
    ImagePlacement placement;
    if (picture.empty()) {
        hint("This frame could not be decoded.");
        return placement;
    }
    video.updateTexture(picture);

    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const float cols = static_cast<float>(picture.cols);
    const float rows = static_cast<float>(picture.rows);
    // Scaled up as well as down; the floor keeps the point mapping (p - origin) / scale finite
    // when no room is left.
    placement.scale = std::max(std::min(avail.x / cols, avail.y / rows), 0.001f);
    placement.displaySize = ImVec2(placement.scale * cols, placement.scale * rows);

    ImGui::SetCursorPosX(ImGui::GetCursorPosX() +
                         std::max((avail.x - placement.displaySize.x) / 2.0f, 0.0f));
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() +
                         std::max((avail.y - placement.displaySize.y) / 2.0f, 0.0f));
    placement.origin = ImGui::GetCursorScreenPos();
    ImGui::Image(ImTextureRef(static_cast<ImTextureID>(video.getTextureID())),
                 placement.displaySize, ImVec2(0.0f, 0.0f), ImVec2(1.0f, 1.0f));
    placement.hovered = ImGui::IsItemHovered();
    return placement;
}

} // namespace ui
