// BgCalibrator: the "Background model" workspace panel. Edits the background-subtraction
// settings and the range of frames the model learns from, starts the training job, shows
// whether a model is ready, and previews the mask on the current frame.
#include "ui/panels/bg_calibrator.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "state/project_state.h"
#include "ui/ui.h"
#include "video/video_engine.h"

namespace {

// Starting thresholds when the algorithm is switched: MOG2 compares a squared Mahalanobis
// distance (OpenCV's default 16), KNN a squared distance in colour units (default 400).
constexpr double mog2Threshold = 16.0;
constexpr double knnThreshold = 400.0;

// The threshold narrowed to the slider's single precision. A loaded project holds a finite
// positive threshold; one beyond the float range is kept finite and positive (the largest or
// smallest float) instead of turning into infinity or zero, which no run would accept.
float narrowedThreshold(double threshold) {
    if (std::isfinite(threshold) && threshold > static_cast<double>(FLT_MAX))
        return FLT_MAX;
    if (threshold > 0.0 && threshold < static_cast<double>(FLT_TRUE_MIN))
        return FLT_TRUE_MIN;
    return static_cast<float>(threshold);
}

} // namespace

void BgCalibrator::drawUI(ProjectState& state, VideoEngine& video) {
    analysis::Settings& settings = state.settings;
    analysis::BackgroundSettings& background = settings.background;
    constexpr ImGuiSliderFlags clamp = ImGuiSliderFlags_AlwaysClamp;

    ui::heading(name(), "Learn the scene, then detect objects that differ from it.");
    ui::beginControls("BackgroundControls");
    ImGui::BeginDisabled(state.job != Idle);

    if (settings.source == analysis::BackgroundModel) {
        ImGui::TextColored(ui::accent, "Active detection source");
    } else if (ImGui::Button("Use background subtraction", ImVec2(-1.0f, 36.0f))) {
        settings.source = analysis::BackgroundModel;
        state.changed(false);
    }

    // Every edit below changes what a model learns, so it drops the trained one.
    bool edited = false;
    ui::section("Calibration");
    ImGui::TextUnformatted("Algorithm");
    if (ImGui::Combo("##algorithm", &background.algorithm, "MOG2\0KNN\0")) {
        background.threshold =
            background.algorithm == analysis::MOG2 ? mog2Threshold : knnThreshold;
        edited = true;
    }

    ImGui::TextUnformatted("History (frames)");
    edited |= ui::sliderInt("##history", &background.history, 10, 2000, "%d", clamp);

    ImGui::TextUnformatted("Sensitivity threshold");
    float threshold = narrowedThreshold(background.threshold);
    const float thresholdMax = background.algorithm == analysis::MOG2 ? 100.0f : 2000.0f;
    edited |= ui::sliderFloat("##threshold", &threshold, 1.0f, thresholdMax, "%.1f", clamp);
    // Stored back on every draw: the setting holds exactly the value the slider shows.
    background.threshold = threshold;

    edited |= ImGui::Checkbox("Remove shadows", &background.shadows);

    ui::section("Training frames");
    const int lastFrame = state.frameCount - 1;
    edited |= ui::sliderInt("##from", &background.fromFrame, 0, lastFrame, "From %d", clamp);
    // "To" never lies before "From": moving "From" past it carries it along.
    background.toFrame = std::max(background.fromFrame, background.toFrame);
    edited |=
        ui::sliderInt("##to", &background.toFrame, background.fromFrame, lastFrame, "To %d", clamp);
    if (edited)
        state.changed(true);

    ui::hint("Choose a representative range of the scene. These same frames and settings are "
             "used in every batch run.");
    if (ImGui::Button("Train background", ImVec2(-1.0f, 40.0f)))
        state.startTraining();
    if (state.job == OverlayExport)
        ui::hint(ui::kWaitForExport);
    if (!state.model.empty()) {
        ImGui::TextColored(ui::accent, "Model ready");
        if (ImGui::Button("Clear model", ImVec2(-1.0f, 0.0f)))
            state.changed(true);
    }
    ImGui::EndDisabled();

    ui::previewModeCombo(state, previewMode);
    ui::endControls();

    ui::beginPreview("BackgroundPreview");
    ui::detectionPreview(state, video, previewMode);
    ui::endPreview();
}
