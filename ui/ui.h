// The interface kit: one look and one layout for every panel, the sidebar and the welcome page.
// It holds the theme, the accent and region colours, three text styles, the two-column panel
// layout, the fitted display of a picture through the video's one texture, the controls that
// several panels share (detection preview, sampling controls, run button), and the sliders and
// drag fields whose typed value is one edit.
// Interface thread only, between Dear ImGui's new-frame and render calls; it keeps no state of
// its own (a field being typed into keeps its text and value in Dear ImGui's window storage).
#pragma once

#include <string>

#include <imgui.h>
#include <opencv2/core.hpp>

class ProjectState;
class VideoEngine;

// Where ui::image drew a picture. A screen point p maps to image pixels as (p - origin) / scale.
struct ImagePlacement {
    ImVec2 origin{0.0f, 0.0f};      // screen position of the image's top-left corner
    ImVec2 displaySize{0.0f, 0.0f}; // drawn size in screen pixels
    float scale = 1.0f;             // screen pixels per image pixel, the same on both axes
    bool hovered = false;           // the mouse is over the drawn image
};

// What a detection preview shows; an int in the panels' previewMode fields and in the
// combo box, whose items are in this order.
enum PreviewMode : int {
    Original = 0,         // the decoded frame
    DetectionOverlay = 1, // the frame with mask pixels tinted in region 1's colour
    BinaryMask = 2,       // the mask in black and white
};

// Colours of the detection overlay; ProjectState::overlayTint holds one.
enum OverlayTint : int {
    GreenTint = 0,   // region 1's colour
    MagentaTint = 1, // for green scenes (lawns, plants, green screens)
};

namespace ui {

using ::ImagePlacement;
using ::PreviewMode;

// The program's highlight colour (check marks, slider grabs, histograms, the sidebar).
inline constexpr ImVec4 accent{0.27f, 0.82f, 0.68f, 1.0f};

// Restyles the current Dear ImGui context; once, before the interface font is loaded.
void theme();

// A panel's title in large type over a dimmed, wrapped subtitle.
void heading(const char* title, const char* subtitle);
// A dimmed, wrapped line; a percent sign in the text is shown as it stands.
void hint(const char* text);
// A labelled separator that opens a group of controls.
void section(const char* label);
// "1 mask operation", "0 mask operations", "2 mask operations": `n` and the noun that agrees.
std::string counted(long long n, const char* one, const char* many);

// The one colour of a region or object id for the interface: the engine's identity colours
// (analysis::identityRGB), which the run's pictures use too; ids cycle through four colours, and
// id 0 (the whole frame) and negative ids take the first.
ImVec4 regionColor(int id);
// The same colour for OpenCV drawing into BGR images: (B, G, R, 0) on the 0..255 scale.
cv::Scalar regionBGR(int id);

// The bordered controls column on the left (32% of the width, 270 to 340 pixels); widgets in
// it fill its width. endControls() leaves the cursor to its right for the preview area.
void beginControls(const char* id);
void endControls();
// The bordered preview area filling the rest of the window.
void beginPreview(const char* id);
void endPreview();

// Shows an 8-bit BGR picture of the video's frame size through the display texture, fitted to
// the space left in the current window and centred in it. An empty picture shows
// "This frame could not be decoded." and returns the defaults.
ImagePlacement image(VideoEngine& video, const cv::Mat& picture);

// Sliders and drag fields (ImGui::SliderInt, ImGui::SliderFloat, ImGui::DragFloat with the same
// arguments). Dragging or clicking edits the value live. A value typed into the field (after
// Ctrl+click, a double-click on a drag field, or Enter on the field through keyboard navigation)
// is one edit that takes effect when typing ends, with Enter or by leaving the field; Escape
// leaves the value as it was. Each returns true in the frame `*value` changed.
bool sliderInt(const char* label, int* value, int min, int max, const char* format,
               ImGuiSliderFlags flags);
bool sliderFloat(const char* label, float* value, float min, float max, const char* format,
                 ImGuiSliderFlags flags);
bool dragFloat(const char* label, float* value, float speed, float min, float max,
               const char* format, ImGuiSliderFlags flags);

// The current frame unprocessed, as a detection overlay or as the mask (PreviewMode).
void detectionPreview(ProjectState& state, VideoEngine& video, int previewMode);
// Start frame, sampling step and minimum area of a batch run, with the number of frames it
// will analyse. Edits state.settings in place and calls ProjectState::changed(false).
void samplingControls(ProjectState& state);
// "Save binary masks", the one setting (ProjectState::saveMasks) that both run panels show, with
// the number of PNG files a run would write when it is on.
void saveMasksControl(ProjectState& state);
// "Run object tracking" (tracking) or "Analyze regions"; disabled while a job runs or when
// `enabled` is false. A click starts the run, saving masks as ProjectState::saveMasks says.
void runButton(ProjectState& state, bool tracking, bool enabled);
// What a button that starts a job says under it while a video is being exported.
inline constexpr const char* kWaitForExport =
    "A video is being exported: this can start once the export has ended or been stopped.";

// The "Preview" section with the preview-mode combo of the detection panels, the overlay colour
// (ProjectState::overlayTint, shared by the three panels) while the overlay is shown, and a line
// that says what marks an included pixel in the mode chosen. Drawn outside the panel's disabled
// block, so the mode can be changed while a job runs.
void previewModeCombo(ProjectState& state, int& previewMode);

} // namespace ui
