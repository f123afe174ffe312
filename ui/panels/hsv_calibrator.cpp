// HSVCalibrator: the "Color detection" workspace panel. Edits the hue, saturation and brightness
// range of the colour detection, can make it the active detection source, and previews the mask
// on the current frame.
#include "ui/panels/hsv_calibrator.h"

#include <algorithm>
#include <cmath>

#include "state/project_state.h"
#include "ui/ui.h"
#include "video/video_engine.h"

namespace {

// A bound as the slider shows it: truncated toward zero, so 10.7 from a project file reads 10.
// Loaded projects hold finite bounds within 0..limit; anything else (which would make the
// conversion undefined) is brought into that range first.
int wholeBound(double bound, int limit) {
    if (!std::isfinite(bound))
        return 0;
    return static_cast<int>(std::clamp(bound, 0.0, static_cast<double>(limit)));
}

} // namespace

void HSVCalibrator::drawUI(ProjectState& state, VideoEngine& video) {
    analysis::Settings& settings = state.settings;

    ui::heading(name(), "Isolate your objects by hue, saturation, and brightness.");
    ui::beginControls("ColorControls");
    ImGui::BeginDisabled(state.job != Idle);

    if (settings.source != analysis::ColorRange) {
        ui::hint("Background subtraction is the active source.");
        if (ImGui::Button("Use color detection", ImVec2(-1.0f, 36.0f))) {
            settings.source = analysis::ColorRange;
            state.changed(false); // the trained model stays for a later switch back
        }
    } else {
        ImGui::TextColored(ui::accent, "Active detection source");
    }

    ui::section("Color range");
    static const char* const labels[3] = {"Hue", "Saturation", "Brightness"};
    // OpenCV's 8-bit HSV scale: hue in two-degree units up to 179, the others up to 255.
    static const int limits[3] = {179, 255, 255};
    bool edited = false;
    for (int c = 0; c < 3; ++c) {
        ImGui::PushID(c);
        int lo = wholeBound(settings.hsvLower[c], limits[c]);
        int hi = wholeBound(settings.hsvUpper[c], limits[c]);
        ImGui::TextUnformatted(labels[c]);
        // Each bound pushes the other along, so the range never turns empty.
        if (ui::sliderInt("##low", &lo, 0, limits[c], "Min %d", ImGuiSliderFlags_AlwaysClamp)) {
            hi = std::max(lo, hi);
            edited = true;
        }
        if (ui::sliderInt("##high", &hi, 0, limits[c], "Max %d", ImGuiSliderFlags_AlwaysClamp)) {
            lo = std::min(hi, lo);
            edited = true;
        }
        // Stored back on every draw, so the settings hold exactly what the sliders show.
        settings.hsvLower[c] = lo;
        settings.hsvUpper[c] = hi;
        ImGui::PopID();
    }
    if (edited)
        state.changed(false);

    if (ImGui::Button("Reset color range", ImVec2(-1.0f, 0.0f))) {
        const analysis::Settings defaults;
        settings.hsvLower = defaults.hsvLower;
        settings.hsvUpper = defaults.hsvUpper;
        state.changed(false);
    }
    ImGui::EndDisabled();

    ui::previewModeCombo(state, previewMode);
    ui::hint("Use Mask refinement to remove noise or fill gaps.");
    ui::endControls();

    ui::beginPreview("ColorPreview");
    ui::detectionPreview(state, video, previewMode);
    ui::endPreview();
}
