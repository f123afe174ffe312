// The window layout of every frame: three fixed windows tiling the main viewport (the
// "Workspace" sidebar, the "Analysis" work area, the "Playback" bar below it) and the modal
// error dialog. Rebuilt every frame; nothing of it is stored.
#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>

#include <imgui.h>

#include "analysis/terminal_text.h"
#include "app/app.h"
#include "ui/ui.h"

namespace {

// Sizes in Dear ImGui units (points).
constexpr float kSidebarWidth = 236.0f;
constexpr float kBarHeight = 94.0f;
constexpr const char* kErrorDialog = "Unable to complete action";

constexpr ImGuiWindowFlags kFixed = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                    ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse;

void placeNext(ImVec2 position, ImVec2 size) {
    ImGui::SetNextWindowPos(position, ImGuiCond_Always, ImVec2(0.0f, 0.0f));
    ImGui::SetNextWindowSize(size, ImGuiCond_Always);
}

// Frames a run that ends by itself may go on past its count while its picture keeps changing:
// half a second at 60 frames per second, which a dialog's fading background fits in, and short
// enough that playback, which changes the picture for as long as it plays, ends soon.
constexpr int kChangingFrames = 30;

template <typename T> void appendBytes(std::string& bytes, const T& value) {
    bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Everything the frame just rendered put on the screen, as bytes: two frames draw the same
// picture exactly when their bytes are equal. Vertices, indices and commands with their clip
// rectangles and textures; the command fields one by one, since a command's padding holds no
// picture.
std::string pictureOf(const ImDrawData* data) {
    std::string bytes;
    if (data == nullptr || !data->Valid)
        return bytes;
    appendBytes(bytes, data->DisplayPos);
    appendBytes(bytes, data->DisplaySize);
    appendBytes(bytes, data->FramebufferScale);
    for (const ImDrawList* list : data->CmdLists) {
        appendBytes(bytes, list->VtxBuffer.Size);
        bytes.append(reinterpret_cast<const char*>(list->VtxBuffer.Data),
                     sizeof(ImDrawVert) * static_cast<std::size_t>(list->VtxBuffer.Size));
        appendBytes(bytes, list->IdxBuffer.Size);
        bytes.append(reinterpret_cast<const char*>(list->IdxBuffer.Data),
                     sizeof(ImDrawIdx) * static_cast<std::size_t>(list->IdxBuffer.Size));
        appendBytes(bytes, list->CmdBuffer.Size);
        for (const ImDrawCmd& command : list->CmdBuffer) {
            appendBytes(bytes, command.ClipRect);
            // Both halves of the reference: the atlas's texture gets its identifier only once the
            // renderer has made it.
            appendBytes(bytes, command.TexRef._TexData);
            appendBytes(bytes, command.TexRef._TexID);
            appendBytes(bytes, command.VtxOffset);
            appendBytes(bytes, command.IdxOffset);
            appendBytes(bytes, command.ElemCount);
            appendBytes(bytes, command.UserCallback);
        }
    }
    return bytes;
}

} // namespace

void App::drawUI() {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const ImVec2 pos = viewport->WorkPos;
    const ImVec2 size = viewport->WorkSize;

    placeNext(pos, ImVec2(kSidebarWidth, size.y));
    ImGui::Begin("Workspace", nullptr, kFixed);
    sidebar();
    ImGui::End();

    placeNext(ImVec2(pos.x + kSidebarWidth, pos.y),
              ImVec2(size.x - kSidebarWidth, size.y - kBarHeight));
    ImGui::Begin("Analysis", nullptr, kFixed);
    if (!video.isLoaded())
        welcome();
    else if (selected >= 0 && selected < static_cast<int>(modules.size()))
        modules[selected]->drawUI(state, video);
    ImGui::End();

    placeNext(ImVec2(pos.x + kSidebarWidth, pos.y + size.y - kBarHeight),
              ImVec2(size.x - kSidebarWidth, kBarHeight));
    ImGui::Begin("Playback", nullptr, kFixed);
    transport();
    if (state.job != Idle) {
        // No overlay text: the bar shows no percentage. Without vertical frame padding the bar
        // lines up with the status text beside it, and the row stays 16 points high, so the
        // 94-point bar needs no scroll bar while a job runs.
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                            ImVec2(ImGui::GetStyle().FramePadding.x, 0.0f));
        ImGui::ProgressBar(state.progress.load(), ImVec2(180.0f, 16.0f), "");
        ImGui::PopStyleVar();
        ImGui::SameLine();
        ImGui::TextUnformatted(analysis::shownText(state.status).c_str());
        ImGui::SameLine();
        if (ImGui::SmallButton("Stop"))
            state.requestStop();
    } else {
        ImGui::TextDisabled("%s", analysis::shownText(state.status).c_str());
    }
    ImGui::End();

    if (popupPending) {
        ImGui::OpenPopup(kErrorDialog);
        popupPending = false;
        dialogFrames = 0;
    }
    ImGui::SetNextWindowSize(ImVec2(540.0f, 0.0f), ImGuiCond_Appearing);
    if (ImGui::BeginPopupModal(kErrorDialog, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        ++dialogFrames;
        // Through "%s": a percent sign in a message is shown as it stands.
        ImGui::TextWrapped("%s", analysis::shownText(popupMessage).c_str());
        if (ImGui::Button("Close", ImVec2(120.0f, 0.0f)))
            ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    } else {
        dialogFrames = 0;
    }
}

bool App::settled() const {
    // Dear ImGui sizes a newly opened auto-sized window in its first frame without drawing it,
    // so the dialog is on screen from its second frame.
    return !popupPending && (dialogFrames == 0 || dialogFrames >= 2);
}

bool App::readyToEnd(int renderedFrames, int exitAfterFrames) {
    // The frame before the count's last is looked at too: the last has one to compare with.
    if (renderedFrames + 1 < exitAfterFrames)
        return false;
    if (state.job != Idle || !settled()) {
        endPictureFrame = 0;
        return false;
    }
    std::string picture = pictureOf(ImGui::GetDrawData());
    // Only the frame just before counts: the first frame has none, and a picture kept from an
    // earlier run of the loop, or from before a job ran, is no longer the one on the screen.
    const bool continued = endPictureFrame != 0 && endPictureFrame == renderedFrames - 1;
    const bool steady = continued && picture == endPicture;
    if (!continued || steady)
        changingFrames = 0;
    endPicture = std::move(picture);
    endPictureFrame = renderedFrames;
    if (renderedFrames < exitAfterFrames)
        return false;
    return steady || ++changingFrames > kChangingFrames;
}

void App::sidebar() {
    ImGui::PushFont(nullptr, 27.0f);
    ImGui::TextUnformatted("Pellorin");
    ImGui::PopFont();
    ImGui::TextColored(ui::accent, "VIDEO ANALYSIS");
    ImGui::Spacing();
    ImGui::Spacing();

    ImGui::BeginDisabled(mailbox->dialogOpen.load());
    if (ImGui::Button("Open video", ImVec2(-1.0f, 40.0f)))
        dialog(OpenVideo);
    if (ImGui::Button("Open project", ImVec2(-1.0f, 34.0f)))
        dialog(OpenProject);
    ImGui::EndDisabled();

    ui::section("WORKSPACE");
    const bool loaded = video.isLoaded();
    ImGui::BeginDisabled(!loaded);
    // Labels centred in their 34-point rows rather than stuck to the top edge.
    ImGui::PushStyleVar(ImGuiStyleVar_SelectableTextAlign, ImVec2(0.0f, 0.5f));
    for (int i = 0; i < static_cast<int>(modules.size()); ++i) {
        const std::string label = std::to_string(i + 1) + "   " + modules[i]->name();
        if (ImGui::Selectable(label.c_str(), i == selected, 0, ImVec2(0.0f, 34.0f)))
            selected = i;
    }
    ImGui::PopStyleVar();
    ImGui::EndDisabled();
    if (!loaded)
        return;

    ui::section("PROCESSING FLOW");
    ImGui::TextWrapped("%s", state.settings.source == analysis::ColorRange
                                 ? "Color detection"
                                 : "Background subtraction");
    const auto operations =
        std::count_if(state.settings.morphology.begin(), state.settings.morphology.end(),
                      [](const analysis::MorphStep& step) { return step.enabled; });
    ImGui::TextDisabled("  > %s", ui::counted(operations, "mask operation", "mask operations").c_str());
    ImGui::TextDisabled("  > %s", state.regions.empty() ? "Full frame" : "Selected regions");
    ImGui::TextDisabled("  > Detections / trajectories");

    ui::section("PROJECT");
    // Escaped: a name in another encoding ("caf\xe9.avi") would lose the byte and what follows.
    ImGui::TextWrapped(
        "%s",
        analysis::shownText(std::filesystem::path(state.videoPath).filename().string()).c_str());
    ImGui::TextDisabled("%d x %d  /  %.1f fps", state.frameSize.width, state.frameSize.height,
                        static_cast<double>(state.fps));
    ImGui::BeginDisabled(mailbox->dialogOpen.load());
    if (ImGui::Button("Save project", ImVec2(-1.0f, 34.0f)))
        dialog(SaveProject);
    ImGui::EndDisabled();
}

void App::welcome() {
    ImGui::Spacing();
    ImGui::Spacing();
    ui::heading("From video to measurable movement",
                "Calibrate detection, refine your mask, and follow objects across frames.");
    ui::section("Start an analysis");
    ui::hint("Drop a video or Pellorin project into this window, or choose a file to get started.");
    // Never disabled: while a dialog is open the request inside simply does nothing.
    if (ImGui::Button("Choose a video", ImVec2(190.0f, 44.0f)))
        dialog(OpenVideo);
    ImGui::Spacing();
    static constexpr const char* steps[3][2] = {
        {"01   Detect", "Use color ranges or a calibrated background to isolate your objects."},
        {"02   Refine", "Clean the binary mask and select the regions you want to study."},
        {"03   Measure", "Track identities, inspect charts and overlays, and export measurements."},
    };
    for (const auto& step : steps) {
        ui::section(step[0]);
        ui::hint(step[1]);
    }
    ImGui::Spacing();
    ui::hint("Shortcuts: Ctrl/Cmd+O opens a video. Ctrl/Cmd+S saves a project. Space plays or "
             "pauses. Arrow keys step through frames.");
}

void App::transport() {
    if (!video.isLoaded()) {
        ImGui::TextDisabled("Ready to open a video");
        return;
    }
    if (ImGui::Button(video.isPlaying() ? "Pause" : "Play", ImVec2(64.0f, 0.0f)))
        togglePlayback();
    ImGui::SameLine();
    if (ImGui::Button("<", ImVec2(32.0f, 0.0f))) {
        video.pause();
        video.stepBackward(state.currentFrame);
    }
    ImGui::SameLine();
    if (ImGui::Button(">", ImVec2(32.0f, 0.0f))) {
        video.pause();
        video.stepForward(state.currentFrame, state.frameCount);
    }
    ImGui::SameLine();
    ImGui::SetNextItemWidth(std::max(ImGui::GetContentRegionAvail().x - 230.0f, 80.0f));
    if (ui::sliderInt("##timeline", &state.currentFrame, 0, state.frameCount - 1, "Frame %d",
                      ImGuiSliderFlags_AlwaysClamp))
        video.pause();
    ImGui::SameLine();
    // Single precision, as the read-out has always been computed.
    const float now = static_cast<float>(state.currentFrame) / state.fps;
    const float last = static_cast<float>(state.frameCount - 1) / state.fps;
    ImGui::TextDisabled("%.2f / %.2f s", static_cast<double>(now), static_cast<double>(last));
}
