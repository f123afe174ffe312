// ROITracker: the "Regions" workspace panel. A region is drawn by pressing the left button on
// the preview image and releasing it anywhere; the end point follows the mouse even outside the
// image and the window, clamped to the frame, so a region can reach the frame's borders.
#include "ui/panels/roi_tracker.h"

#include <algorithm>
#include <cstdlib>
#include <string>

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

} // namespace

void ROITracker::drawUI(ProjectState& state, VideoEngine& video) {
    ui::heading("Regions", "Draw up to four analysis regions on the video. Drag outside the "
                           "image to reach its edges.");
    // Any settings or region change anywhere, a newly trained model and opening a video or
    // project bump the revision, so a drag in progress never outlives the picture it began on.
    if (seenRevision != state.previewRevision) {
        dragging = false;
        seenRevision = state.previewRevision;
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
    ImGui::Checkbox("Save binary masks", &saveMasks);
    const analysis::Settings& s = state.settings;
    if (saveMasks && s.frameStep >= 1 && s.startFrame < state.frameCount) {
        // In 64 bits: a long video sampled every frame times four regions passes 2^31.
        const long long sampled =
            (static_cast<long long>(state.frameCount) - s.startFrame - 1) / s.frameStep + 1;
        const long long perFrame =
            state.regions.empty() ? 1 : static_cast<long long>(state.regions.size());
        // Wrapped: the sentence is wider than the narrowest column.
        ImGui::PushTextWrapPos(0.0f);
        ImGui::TextDisabled("Writes %lld PNG files - one per region per sampled frame",
                            sampled * perFrame);
        ImGui::PopTextWrapPos();
    }

    ui::section("Run");
    ui::runButton(state, false, saveMasks, !state.regions.empty());

    ImGui::EndDisabled();
    ui::endControls();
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

    if (state.job != Idle ||
        state.regions.size() >= static_cast<std::size_t>(analysis::kMaxRegions)) {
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
