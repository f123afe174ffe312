// The controls that several panels share: the detection preview, the sampling controls of a
// batch run and its run button.
#include <exception>

#include <opencv2/imgproc.hpp>

#include "state/project_state.h"
#include "ui/ui.h"
#include "video/video_engine.h"

namespace ui {

namespace {

// Weights of the detection overlay: frame and tinted copy.
constexpr double overlayFrameWeight = 0.65;
constexpr double overlayTintWeight = 0.35;

// Minimum object area field, square pixels.
constexpr float minAreaLimit = 10'000'000.0f;

// Colour of the run button, darker than the accent so its white label stays readable.
constexpr ImVec4 runButtonColor{0.13f, 0.39f, 0.34f, 1.0f};

// ImGuiSliderFlags_AlwaysClamp clamps typed values as well as dragged ones.
constexpr ImGuiSliderFlags clampFlags = ImGuiSliderFlags_AlwaysClamp;

} // namespace

void detectionPreview(ProjectState& state, VideoEngine& video, int previewMode) {
    const cv::Mat frame = video.getFrame(state.currentFrame);
    if (frame.empty()) {
        hint("This frame could not be decoded.");
        return;
    }
    if (previewMode == Original) {
        image(video, frame);
        return;
    }
    if (state.settings.source == analysis::BackgroundModel && state.model.empty()) {
        hint("Train the background model to preview detection. Batch runs use the same "
             "calibration settings.");
        image(video, frame);
        return;
    }

    cv::Mat mask;
    try {
        mask = state.maskFor(frame, state.currentFrame);
    } catch (const std::exception& failure) {
        // Shown over the unprocessed frame; the next drawn frame tries again.
        hint(failure.what());
        image(video, frame);
        return;
    }

    cv::Mat shown;
    if (previewMode == BinaryMask) {
        cv::cvtColor(mask, shown, cv::COLOR_GRAY2BGR);
    } else {
        // Painted on a deep copy: the frame shares its pixels with the video's cache.
        shown = frame.clone();
        shown.setTo(regionBGR(1), mask);
        cv::addWeighted(frame, overlayFrameWeight, shown, overlayTintWeight, 0.0, shown);
    }
    image(video, shown);
}

void samplingControls(ProjectState& state) {
    analysis::Settings& settings = state.settings;
    bool edited = false;

    ImGui::TextUnformatted("Start frame");
    edited |=
        ui::sliderInt("##start", &settings.startFrame, 0, state.frameCount - 1, "%d", clampFlags);

    ImGui::TextUnformatted("Sample every N frames");
    edited |= ui::sliderInt("##step", &settings.frameStep, 1, 100, "%d", clampFlags);

    ImGui::TextUnformatted("Minimum object area (px\u00b2)");
    // Edited in single precision and stored back on every draw, so the setting holds exactly
    // the value the field shows.
    float minArea = static_cast<float>(settings.minArea);
    edited |= ui::dragFloat("##area", &minArea, 1.0f, 0.0f, minAreaLimit, "%.0f", clampFlags);
    settings.minArea = minArea;

    if (edited)
        state.changed(false);

    const int analyzed = (state.frameCount - settings.startFrame - 1) / settings.frameStep + 1;
    ImGui::TextDisabled("%d frames will be analyzed", analyzed);
}

void runButton(ProjectState& state, bool tracking, bool saveMasks, bool enabled) {
    ImGui::BeginDisabled(state.job != Idle || !enabled);
    ImGui::PushStyleColor(ImGuiCol_Button, runButtonColor);
    if (ImGui::Button(tracking ? "Run object tracking" : "Analyze regions", ImVec2(-1.0f, 42.0f)))
        state.startAnalysis(tracking, saveMasks);
    ImGui::PopStyleColor();
    ImGui::EndDisabled();
    if (state.job == OverlayExport)
        hint(kWaitForExport);
    else
        hint("Results are saved automatically in a new run folder.");
}

void previewModeCombo(int& previewMode) {
    section("Preview");
    // Items in PreviewMode order; the default popup height.
    ImGui::Combo("##view", &previewMode, "Original\0Detection overlay\0Binary mask\0");
}

} // namespace ui
