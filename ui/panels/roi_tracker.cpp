// ROITracker: the "Regions" workspace panel. A region is drawn by pressing the left button on
// the preview image and releasing it anywhere; the end point follows the mouse even outside the
// image and the window, clamped to the frame, so a region can reach the frame's borders. With
// "Draw scale line" on, the same gesture draws the scale line instead.
#include "ui/panels/roi_tracker.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <opencv2/imgproc.hpp>

#include "state/project_state.h"
#include "ui/ui.h"
#include "video/video_engine.h"

namespace {

// A drag needs at least this many pixels of extent each way to become a region; the stored
// size is the extent plus one, since both end pixels belong to the region.
constexpr int kMinExtent = 4;

// Outline of the region being dragged: white, one pixel.
const cv::Scalar kDragColor(255, 255, 255, 0);

// The scale line: yellow (none of the regions' four colours), with a cross bar at each end.
const cv::Scalar kScaleColor(0, 230, 255, 0);
constexpr int kScaleEndBar = 6; // half the cross bar, pixels

// Warnings in the controls column, in the amber of the "Results" panel's partial runs.
constexpr ImVec4 kWarning{1.0f, 0.72f, 0.35f, 1.0f};

// One screen coordinate to an image pixel index: truncated toward zero, then clamped to
// 0..last. The clamp happens before the conversion so that a mouse far outside the window
// never overflows the int; the result is the same as truncating first.
int toPixel(float screen, float origin, float scale, int last) {
    const float v = (screen - origin) / scale;
    if (!(v > 0.0f)) // also a position that is not a number
        return 0;
    if (v >= static_cast<float>(last))
        return last;
    return static_cast<int>(v);
}

// A positive, finite number typed in a field, read the same whatever the locale (a point before
// the decimals), with spaces around it allowed; nothing when the text is anything else.
bool positiveNumber(const char* text, double& value) {
    std::string_view s(text);
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return false;
    s = s.substr(first, s.find_last_not_of(" \t") - first + 1);
    double v = 0.0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (error != std::errc() || end != s.data() + s.size() || !std::isfinite(v) || !(v > 0.0))
        return false;
    value = v;
    return true;
}

bool sameScale(const analysis::Scale& a, const analysis::Scale& b) {
    return a.pixelsPerUnit == b.pixelsPerUnit && a.unit == b.unit;
}

} // namespace

double ROITracker::lineLength() const {
    return std::hypot(static_cast<double>(lineEnd.x - lineStart.x),
                      static_cast<double>(lineEnd.y - lineStart.y));
}

void ROITracker::drawUI(ProjectState& state, VideoEngine& video) {
    ui::heading("Regions", "Draw up to four analysis regions on the video. Drag outside the "
                           "image to reach its edges.");
    // Any settings or region change anywhere, a newly trained model and opening a video or
    // project bump the revision, so a drag in progress never outlives the picture it began on.
    if (seenRevision != state.previewRevision) {
        dragging = false;
        lineDragging = false;
        seenRevision = state.previewRevision;
    }
    // The line is in the pixels of the video it was drawn on.
    if (lineVideo != state.videoPath) {
        hasLine = false;
        lineScale = analysis::Scale{};
        scaleMessage.clear();
        lineVideo = state.videoPath;
    }
    drawControls(state);
    ui::beginPreview("RegionPreview");
    drawPreview(state, video);
    ui::endPreview();
}

void ROITracker::drawControls(ProjectState& state) {
    ui::beginControls("RegionControls");
    ImGui::BeginDisabled(state.job != Idle);

    ui::section("Your regions");
    if (state.regions.empty())
        ui::hint("Click and drag on the preview to add your first region.");
    int removeAt = -1;
    for (std::size_t i = 0; i < state.regions.size(); ++i) {
        const analysis::Region& r = state.regions[i];
        ImGui::PushID(r.id);
        ImGui::TextColored(ui::regionColor(r.id), "Region %d", r.id);
        ImGui::SameLine(0.0f, -1.0f);
        if (ImGui::SmallButton("Remove"))
            removeAt = static_cast<int>(i); // at most one click per frame; the last row wins
        ImGui::TextDisabled("x %d  y %d  |  %d x %d px", r.x, r.y, r.width, r.height);
        ImGui::PopID();
    }
    if (removeAt >= 0) {
        // The other regions keep their ids; the freed id is the next one drawn.
        state.regions.erase(state.regions.begin() + removeAt);
        state.changed(false);
    }
    ImGui::TextDisabled("%zu / %d regions", state.regions.size(), analysis::kMaxRegions);

    ui::section("Analysis settings");
    ui::samplingControls(state);
    ui::saveMasksControl(state);

    ui::section("Run");
    ui::runButton(state, false, !state.regions.empty());

    // Last, so that the controls above keep their places: a run needs no scale.
    drawScaleControls(state);

    ImGui::EndDisabled();
    ui::endControls();
}

void ROITracker::drawScaleControls(ProjectState& state) {
    ui::section("Scale");
    const analysis::Scale& scale = state.settings.scale;
    // The unit box follows the project's scale when that changes (a project opened, a scale
    // set); in between it is the user's.
    if (scale.unit != seenUnit) {
        seenUnit = scale.unit;
        for (int i = 0; i < 4; ++i)
            if (scale.unit == kUnits[i])
                unit = i;
    }
    ImGui::TextUnformatted(analysis::scaleText(scale).c_str());
    if (scale.pixelsPerUnit > 0) {
        ImGui::SameLine(0.0f, -1.0f);
        if (ImGui::SmallButton("Remove scale")) {
            state.settings.scale = analysis::Scale{};
            state.changed(false);
            scaleMessage.clear();
        }
    }
    ui::hint("Draw a line over something of known length (a ruler, the arena's side) and type "
             "that length: the summaries then give lengths, speeds and areas in its unit too.");

    ImGui::Checkbox("Draw scale line", &drawScale);
    // One line either way, so that the fields below stay where they are when a line appears.
    if (hasLine)
        ImGui::TextDisabled("Line: %.1f px", lineLength());
    else
        ImGui::TextDisabled("No line yet: drag on the preview");

    const ImGuiStyle& style = ImGui::GetStyle();
    const float unitWidth = 64.0f;
    const float setWidth = ImGui::CalcTextSize("Set scale").x + 2.0f * style.FramePadding.x;
    const float fieldWidth = std::max(ImGui::GetContentRegionAvail().x - unitWidth - setWidth -
                                          2.0f * style.ItemSpacing.x,
                                      40.0f);

    ImGui::TextUnformatted("Known length");
    ImGui::SetNextItemWidth(fieldWidth);
    bool fromLine = ImGui::InputText("##length", lengthText, sizeof lengthText,
                                     ImGuiInputTextFlags_EnterReturnsTrue);
    ImGui::SameLine(0.0f, -1.0f);
    ImGui::SetNextItemWidth(unitWidth);
    ImGui::Combo("##unit", &unit, "mm\0cm\0m\0in\0");
    ImGui::SameLine(0.0f, -1.0f);
    fromLine |= ImGui::Button("Set scale");
    if (fromLine) {
        double known = 0.0;
        if (!hasLine)
            scaleMessage = "Draw a line on the preview first: turn on \"Draw scale line\" and "
                           "drag over something of known length.";
        else if (lineLength() == 0.0)
            scaleMessage = "The scale line has no length: drag from one end of the known "
                           "length to the other.";
        else if (!positiveNumber(lengthText, known))
            scaleMessage = "The known length must be a positive number, for example 10.";
        else if (setScale(state, lineLength() / known))
            lineScale = state.settings.scale;
    }

    ImGui::Text("Or pixels per %s", kUnits[unit]);
    ImGui::SetNextItemWidth(fieldWidth);
    bool typed = ImGui::InputText("##pixels", pixelsText, sizeof pixelsText,
                                  ImGuiInputTextFlags_EnterReturnsTrue);
    ImGui::SameLine(0.0f, -1.0f);
    typed |= ImGui::Button("Set##pixels", ImVec2(setWidth, 0.0f));
    if (typed) {
        double pixels = 0.0;
        if (!positiveNumber(pixelsText, pixels))
            scaleMessage = "Pixels per unit must be a positive number, for example 12.4.";
        else
            setScale(state, pixels);
    }

    if (!scaleMessage.empty()) {
        ImGui::PushTextWrapPos(0.0f);
        ImGui::TextColored(kWarning, "%s", scaleMessage.c_str());
        ImGui::PopTextWrapPos();
    }
}

bool ROITracker::setScale(ProjectState& state, double pixelsPerUnit) {
    // A length of 1e-300 over a line of 100 pixels is a number, but not one of pixels: the
    // engine's own rule and sentence, so that the project file never holds what it refuses.
    if (!std::isfinite(pixelsPerUnit) || !(pixelsPerUnit > 0.0)) {
        scaleMessage = "Scale must be a positive number of pixels per unit.";
        return false;
    }
    state.settings.scale = analysis::Scale{pixelsPerUnit, kUnits[unit]};
    state.changed(false);
    scaleMessage.clear();
    return true;
}

void ROITracker::drawPreview(ProjectState& state, VideoEngine& video) {
    const cv::Mat frame = video.getFrame(state.currentFrame);
    if (frame.empty())
        return; // nothing to draw on, and no drag handling this frame

    // The regions and the drag as they stood before this frame's mouse handling, on a copy:
    // the decoded frame is the video engine's cache.
    cv::Mat canvas = frame.clone();
    for (const analysis::Region& r : state.regions) {
        const cv::Scalar color = ui::regionBGR(r.id);
        cv::rectangle(canvas, cv::Rect(r.x, r.y, r.width, r.height), color, 2, cv::LINE_8);
        cv::putText(canvas, "Region " + std::to_string(r.id), cv::Point(r.x + 6, r.y + 22),
                    cv::FONT_HERSHEY_SIMPLEX, 0.6, color, 2, cv::LINE_8, false);
    }
    if (dragging)
        cv::rectangle(canvas, dragStart, dragEnd, kDragColor, 1, cv::LINE_8);
    // The scale line while the tool is on, and afterwards while it is what set the scale.
    if (hasLine && (drawScale ||
                    (lineScale.pixelsPerUnit > 0 && sameScale(lineScale, state.settings.scale)))) {
        cv::line(canvas, lineStart, lineEnd, kScaleColor, 2, cv::LINE_8);
        const double length = lineLength();
        // Cross bars square to the line (a plain cross for a line of no length).
        const cv::Point2d across =
            length > 0 ? cv::Point2d(lineStart.y - lineEnd.y, lineEnd.x - lineStart.x) / length
                       : cv::Point2d(1.0, 0.0);
        const cv::Point bar(static_cast<int>(std::lround(across.x * kScaleEndBar)),
                            static_cast<int>(std::lround(across.y * kScaleEndBar)));
        for (const cv::Point& end : {lineStart, lineEnd})
            cv::line(canvas, end - bar, end + bar, kScaleColor, 2, cv::LINE_8);
        // Its length beside its middle, outlined in black so that it reads on a light floor too,
        // in type that grows with the frame as the preview shrinks it.
        char label[32];
        std::snprintf(label, sizeof label, "%.1f px", length);
        const double font = std::clamp(canvas.rows / 1000.0, 0.5, 1.5);
        const int weight = canvas.rows >= 1000 ? 2 : 1;
        const cv::Point at = (lineStart + lineEnd) / 2 + cv::Point(10, -10);
        cv::putText(canvas, label, at, cv::FONT_HERSHEY_SIMPLEX, font, cv::Scalar(0, 0, 0, 0),
                    weight + 3, cv::LINE_8, false);
        cv::putText(canvas, label, at, cv::FONT_HERSHEY_SIMPLEX, font, kScaleColor, weight,
                    cv::LINE_8, false);
    }

    const ImagePlacement placement = ui::image(video, canvas);

    // With no mouse position at all (the pointer left the window with no button held) the
    // last end point stands, rather than jumping to the frame's corner.
    const bool mouseKnown = ImGui::IsMousePosValid();
    cv::Point p = dragEnd;
    if (mouseKnown) {
        const ImVec2 mouse = ImGui::GetMousePos();
        p.x = toPixel(mouse.x, placement.origin.x, placement.scale, canvas.cols - 1);
        p.y = toPixel(mouse.y, placement.origin.y, placement.scale, canvas.rows - 1);
    }

    if (state.job != Idle) {
        dragging = false;
        lineDragging = false;
        return;
    }
    if (drawScale) {
        // The scale tool has the preview: no region starts, and one being drawn is dropped.
        dragging = false;
        if (placement.hovered && mouseKnown &&
            ImGui::IsMouseClicked(ImGuiMouseButton_Left, false)) {
            lineDragging = true;
            hasLine = true;
            lineStart = lineEnd = p;
            video.pause(); // the line is drawn on the frame it began on
        }
        if (!lineDragging)
            return;
        lineEnd = p;
        if (ImGui::IsMouseReleased(ImGuiMouseButton_Left))
            lineDragging = false;
        return;
    }
    lineDragging = false;
    if (state.regions.size() >= static_cast<std::size_t>(analysis::kMaxRegions)) {
        dragging = false;
        return;
    }
    if (placement.hovered && mouseKnown && ImGui::IsMouseClicked(ImGuiMouseButton_Left, false)) {
        dragging = true;
        dragStart = dragEnd = p;
        video.pause(); // the region is drawn on the frame it began on
    }
    if (!dragging)
        return;
    dragEnd = p;
    if (!ImGui::IsMouseReleased(ImGuiMouseButton_Left))
        return;
    dragging = false;
    const int dx = std::abs(dragStart.x - dragEnd.x);
    const int dy = std::abs(dragStart.y - dragEnd.y);
    if (dx < kMinExtent || dy < kMinExtent)
        return;
    analysis::Region region;
    region.id = analysis::nextRegionId(state.regions);
    region.x = std::min(dragStart.x, dragEnd.x);
    region.y = std::min(dragStart.y, dragEnd.y);
    region.width = dx + 1;
    region.height = dy + 1;
    state.regions.push_back(region);
    state.changed(false);
}
