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

// The second overlay colour, for scenes where green is hard to see: magenta, (B, G, R).
const cv::Scalar kMagentaBGR{255.0, 0.0, 255.0, 0.0};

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
        shown.setTo(state.overlayTint == MagentaTint ? kMagentaBGR : regionBGR(1), mask);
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
    ImGui::TextDisabled("%s will be analyzed", counted(analyzed, "frame", "frames").c_str());
}

void saveMasksControl(ProjectState& state) {
    ImGui::Checkbox("Save binary masks", &state.saveMasks);
    const analysis::Settings& s = state.settings;
    if (state.saveMasks && s.frameStep >= 1 && s.startFrame < state.frameCount) {
        // In 64 bits: a long video sampled every frame times four regions passes 2^31.
        const long long sampled =
            (static_cast<long long>(state.frameCount) - s.startFrame - 1) / s.frameStep + 1;
        const long long perFrame =
            state.regions.empty() ? 1 : static_cast<long long>(state.regions.size());
        const std::string files = counted(sampled * perFrame, "PNG file", "PNG files");
        // Wrapped: the sentence is wider than the narrowest column.
        ImGui::PushTextWrapPos(0.0f);
        ImGui::TextDisabled("Writes %s - one per region per sampled frame", files.c_str());
        ImGui::PopTextWrapPos();
    }
}

void runButton(ProjectState& state, bool tracking, bool enabled) {
    ImGui::BeginDisabled(state.job != Idle || !enabled);
    ImGui::PushStyleColor(ImGuiCol_Button, runButtonColor);
    if (ImGui::Button(tracking ? "Run object tracking" : "Analyze regions", ImVec2(-1.0f, 42.0f)))
        state.startAnalysis(tracking, state.saveMasks);
    ImGui::PopStyleColor();
    ImGui::EndDisabled();
    if (state.job == OverlayExport)
        hint(kWaitForExport);
    else
        hint("Results are saved automatically in a new run folder.");
}

void previewModeCombo(ProjectState& state, int& previewMode) {
    section("Preview");
    // Items in PreviewMode order; the default popup height.
    ImGui::Combo("##view", &previewMode, "Original\0Detection overlay\0Binary mask\0");
    // What marks an included pixel in the mode shown, so the sentence never names a colour the
    // preview does not use.
    if (previewMode == DetectionOverlay) {
        ImGui::TextUnformatted("Overlay colour");
        ImGui::SameLine(0.0f, -1.0f);
        ImGui::RadioButton("Green", &state.overlayTint, GreenTint);
        ImGui::SameLine(0.0f, -1.0f);
        ImGui::RadioButton("Magenta", &state.overlayTint, MagentaTint);
        hint(state.overlayTint == MagentaTint ? "Magenta pixels are included."
                                              : "Green pixels are included.");
    } else if (previewMode == BinaryMask) {
        hint("White pixels are included.");
    }
}

} // namespace ui
