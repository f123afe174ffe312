// The window layout of every frame: three fixed windows tiling the main viewport (the
// "Workspace" sidebar, the "Analysis" work area, the "Playback" bar below it) and the modal
// error dialog. Rebuilt every frame; nothing of it is stored.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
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
constexpr float kBarPadding = 12.0f;
constexpr float kStopWidth = 96.0f;
constexpr float kJobBarWidth = 220.0f;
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
    // Two rows of full-height buttons (playback; "Stop" or the run folder's) fit the bar with a
    // narrower margin above and below than the other windows have.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding,
                        ImVec2(ImGui::GetStyle().WindowPadding.x, kBarPadding));
    ImGui::Begin("Playback", nullptr, kFixed | ImGuiWindowFlags_NoScrollbar);
    ImGui::PopStyleVar();
    transport();
    if (state.job != Idle)
        jobRow();
    else if (!finishedRunFolder.empty())
        runFolderRow();
    else
        ImGui::TextDisabled("%s", analysis::shownText(state.status).c_str());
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
    question();
}

void App::jobRow() {
    // First in the row, where the playback buttons start, and as large as they are: it never
    // moves while the words beside it change.
    if (ImGui::Button("Stop", ImVec2(kStopWidth, 0.0f)))
        state.requestStop();
    ImGui::SameLine();
    ImGui::ProgressBar(state.progress.load(), ImVec2(kJobBarWidth, 0.0f), "");
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    // Once "Stop" was pressed the status says so; until then the frames, rate and time left.
    if (state.cancel.load()) {
        ImGui::TextUnformatted(analysis::shownText(state.status).c_str());
    } else if (state.job == OverlayExport) {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - state.jobStarted)
                .count();
        ImGui::TextUnformatted(
            exportProgressText(state.framesDone.load(), state.framesTotal.load(), elapsed).c_str());
    } else {
        ImGui::TextUnformatted(state.meter.text().c_str());
    }
}

namespace {

// `text` cut in its middle with "..." until it fits `width`: the start and end of a path are
// what tell it apart.
std::string fitted(const std::string& text, float width) {
    if (ImGui::CalcTextSize(text.c_str()).x <= width)
        return text;
    std::size_t keep = text.size();
    while (keep > 0) {
        --keep;
        std::size_t head = keep / 3, tail = keep - head;
        // Never inside a UTF-8 character.
        while (head > 0 && (static_cast<unsigned char>(text[head]) & 0xC0) == 0x80)
            --head;
        std::size_t from = text.size() - tail;
        while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80)
            ++from;
        std::string shorter = text.substr(0, head) + "..." + text.substr(from);
        if (ImGui::CalcTextSize(shorter.c_str()).x <= width)
            return shorter;
    }
    return "...";
}

} // namespace

void App::runFolderRow() {
    const ImGuiStyle& style = ImGui::GetStyle();
    const float copyWidth = ImGui::CalcTextSize("Copy path").x + 2.0f * style.FramePadding.x;
    const float openWidth = ImGui::CalcTextSize("Open folder").x + 2.0f * style.FramePadding.x;
    ImGui::AlignTextToFramePadding();
    ImGui::TextDisabled("%s", state.status.c_str());
    ImGui::SameLine();
    const float room = ImGui::GetContentRegionAvail().x - copyWidth - openWidth -
                       2.0f * style.ItemSpacing.x;
    const std::string folder = "Run folder: " + analysis::logLine(finishedRunFolder);
    ImGui::TextUnformatted(fitted(folder, std::max(room, 40.0f)).c_str());
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("%s", folder.c_str());
    ImGui::SameLine();
    const bool copied = copiedFolder == finishedRunFolder;
    if (ImGui::Button(copied ? "Copied" : "Copy path", ImVec2(copyWidth, 0.0f)))
        copyRunFolder();
    ImGui::SameLine();
    if (ImGui::Button("Open folder", ImVec2(openWidth, 0.0f)))
        openRunFolder();
}

void App::question() {
    // Never over the error dialog: it closes first (a save that failed says why there), and the
    // question comes back after it. Nor while the save dialog it opened is on screen.
    if (!next_ || saveThenProceed_ || popupPending || ImGui::IsPopupOpen(kErrorDialog))
        return;
    const bool changes = unsaved();
    const bool quitting = next_->next == Next::Quit;
    const std::string file =
        analysis::logLine(std::filesystem::path(projectPath.empty() ? state.videoPath : projectPath)
                              .filename()
                              .string());
    const std::string title = changes ? "Unsaved changes" : "Stop the job?";
    const std::string id = title + "###question";
    if (!ImGui::IsPopupOpen("###question"))
        ImGui::OpenPopup(id.c_str());
    ImGui::SetNextWindowSize(ImVec2(540.0f, 0.0f), ImGuiCond_Appearing);
    if (!ImGui::BeginPopupModal(id.c_str(), nullptr, ImGuiWindowFlags_AlwaysAutoResize))
        return;
    const std::string what =
        quitting ? std::string("closing")
                 : "opening " + analysis::logLine(std::filesystem::path(next_->path).filename().string());
    if (changes)
        ImGui::TextWrapped("Save the changes to %s before %s?", file.c_str(), what.c_str());
    if (state.job == BatchAnalysis)
        ImGui::TextWrapped("%s", "The run in progress will stop; what it has analysed so far "
                                 "stays in its run folder.");
    else if (state.job == BackgroundTraining)
        ImGui::TextWrapped("%s", "The background training in progress will stop.");
    ImGui::Spacing();
    enum class Answer { None, Save, Discard, Cancel } answer = Answer::None;
    // The first button takes the keyboard as the question appears, shown so: Enter answers with
    // it, Tab moves on to the next, as in the desktop's own dialogs. Escape cancels.
    const bool appearing = ImGui::IsWindowAppearing();
    const auto defaultAnswer = [appearing] {
        if (appearing) {
            ImGui::SetItemDefaultFocus();
            ImGui::SetNavCursorVisible(true);
        }
    };
    if (changes) {
        // Saving without a file of its own needs the save dialog, and only one dialog is shown.
        ImGui::BeginDisabled(projectPath.empty() && mailbox->dialogOpen.load());
        if (ImGui::Button("Save", ImVec2(120.0f, 0.0f)))
            answer = Answer::Save;
        ImGui::EndDisabled();
        defaultAnswer();
        ImGui::SameLine();
        if (ImGui::Button("Don't save", ImVec2(120.0f, 0.0f)))
            answer = Answer::Discard;
    } else {
        if (ImGui::Button(quitting ? "Stop and close" : "Stop and open", ImVec2(140.0f, 0.0f)))
            answer = Answer::Discard;
        defaultAnswer();
    }
    ImGui::SameLine();
    if (ImGui::Button("Cancel", ImVec2(120.0f, 0.0f)) ||
        (ImGui::IsWindowFocused() && ImGui::IsKeyPressed(ImGuiKey_Escape, false)))
        answer = Answer::Cancel;
    if (answer != Answer::None)
        ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    switch (answer) {
    case Answer::None:
        break;
    case Answer::Save:
        if (projectPath.empty()) {
            // Goes on once the save dialog has saved; a cancel there cancels the whole action.
            saveThenProceed_ = true;
            dialog(SaveProject);
        } else if (saveProject(projectPath)) {
            proceed();
        } else {
            next_.reset(); // the error dialog says why
        }
        break;
    case Answer::Discard:
        proceed();
        break;
    case Answer::Cancel:
        next_.reset();
        break;
    }
}

std::string exportProgressText(int done, int total, double elapsedSeconds) {
    if (done <= 0 || total <= 0)
        return "Exporting video: starting...";
    std::string text = "Exporting video: " + std::to_string(done) + " of " +
                       std::to_string(total) + " frames";
    if (done >= total || !(elapsedSeconds > 0))
        return text;
    const double left = elapsedSeconds / done * (total - done);
    const long long seconds = static_cast<long long>(std::ceil(std::min(left, 1e9)));
    char time[48];
    if (seconds < 60)
        std::snprintf(time, sizeof time, "%lld s", seconds);
    else
        std::snprintf(time, sizeof time, "%lld min %02lld s", seconds / 60, seconds % 60);
    return text + ", about " + time + " left";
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
    if (state.job != Idle || state.readingRun() || !settled()) {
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
        save();
    if (ImGui::Button("Save project as...", ImVec2(-1.0f, 0.0f)))
        saveAs();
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
    ui::hint("Shortcuts: Ctrl/Cmd+O opens a video. Ctrl/Cmd+S saves the project, Ctrl/Cmd+Shift+S "
             "saves it under another name. Space plays or pauses. Arrow keys step through frames.");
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
