// ObjectTracker: the "Object tracking" workspace panel. The live preview tracks each newly shown
// frame once (mask, blobs, association) and restarts whenever continuing would be wrong: new
// settings or regions, a step backwards, or a jump longer than the tracker can bridge.
#include "ui/panels/object_tracker.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <exception>
#include <string>

#include <opencv2/imgproc.hpp>

#include "state/project_state.h"
#include "ui/ui.h"
#include "video/video_engine.h"

namespace {

constexpr ImGuiSliderFlags kClamp = ImGuiSliderFlags_AlwaysClamp;

// Object markers on the preview.
constexpr int kMarkerRadius = 7;
constexpr int kLineThickness = 2;
const cv::Point kLabelOffset(10, -5); // from the rounded centroid to the label's origin

// A float centroid to the nearest pixel, halves to even (100.5 -> 100, 101.5 -> 102), written
// out so that it does not depend on the floating-point rounding mode.
int roundHalfEven(float v) {
    const double d = static_cast<double>(v);
    const double lower = std::floor(d);
    const double fraction = d - lower;
    double r = lower;
    if (fraction > 0.5 || (fraction == 0.5 && std::fmod(lower, 2.0) != 0.0))
        r = lower + 1.0;
    return static_cast<int>(r);
}

cv::Point pixelOf(const analysis::Trajectory& t) {
    return cv::Point(roundHalfEven(t.x), roundHalfEven(t.y));
}

// The slider edits a float; a project may hold a distance beyond the float range, which would
// otherwise become infinity and fail validation on the next save or run.
float toSliderFloat(double v) {
    return static_cast<float>(
        std::clamp(v, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX)));
}

} // namespace

void ObjectTracker::drawUI(ProjectState& state, VideoEngine& video) {
    ui::heading("Object tracking",
                "Follow object identities and export their positions over time.");
    drawControls(state);
    ui::beginPreview("TrackingPreview");
    drawPreview(state, video);
    ui::endPreview();
}

void ObjectTracker::drawControls(ProjectState& state) {
    analysis::Settings& settings = state.settings;
    ui::beginControls("TrackingControls");

    // Everything that edits the project or starts a run waits for the running job.
    ImGui::BeginDisabled(state.job != Idle);
    ui::section("Tracking settings");
    ImGui::TextUnformatted("Maximum match distance (px)");
    // Written back every frame, changed or not, so the setting holds exactly what the slider
    // shows; the narrowing alone is no edit.
    float distance = toSliderFloat(settings.matchDistance);
    bool edited = ui::sliderFloat("##distance", &distance, 1.0f, 500.0f, "%.0f", kClamp);
    settings.matchDistance = distance;
    ImGui::TextUnformatted("Keep missing objects (frames)");
    edited |= ui::sliderInt("##lost", &settings.maxLostFrames, 0, 120, "%d", kClamp);
    if (edited)
        state.changed(false);
    ui::hint("Matching uses predicted movement and assigns detections across all objects in "
             "each region.");

    ui::section("Analysis settings");
    ui::samplingControls(state);
    if (state.regions.empty())
        ImGui::TextDisabled("Scope: full video frame");
    else
        ImGui::TextDisabled("Scope: %s",
                            ui::counted(static_cast<long long>(state.regions.size()),
                                        "selected region", "selected regions")
                                .c_str());
    ui::saveMasksControl(state);

    ui::section("Run");
    // Always enabled: without regions a run tracks the whole frame.
    ui::runButton(state, true, true);
    ImGui::EndDisabled();

    // The preview's own view settings stay usable during a run.
    ui::section("Live preview");
    ImGui::Checkbox("Show trails", &showTrails);
    ui::sliderInt("##trails", &trailFrames, 5, 200, "Trail %d frames", kClamp);
    if (ImGui::Button("Reset preview tracks", ImVec2(-1.0f, 0.0f)))
        previewFrame = -1; // restarts below, in this same frame
    ui::hint("Preview follows the frames you view. Completed runs and their exports are "
             "available in Results.");

    ui::endControls();
}

void ObjectTracker::drawPreview(ProjectState& state, VideoEngine& video) {
    const int f = state.currentFrame;
    const cv::Mat frame = video.getFrame(f);
    if (frame.empty())
        return; // tracker and trails stay as they are

    // The tracker only moves forward, and a jump beyond kMaxJump frames would match objects
    // across a gap it cannot predict over, so both start the identities afresh.
    if (seenRevision != state.previewRevision || previewFrame == -1 || f < previewFrame ||
        f - previewFrame > kMaxJump) {
        tracker.reset();
        trails.clear();
        previewFrame = -1;
        seenRevision = state.previewRevision;
    }

    // Drawn on a copy: the decoded frame is the video engine's cache.
    frame.copyTo(canvas);
    for (const analysis::Region& r : state.regions)
        cv::rectangle(canvas, cv::Rect(r.x, r.y, r.width, r.height), ui::regionBGR(r.id),
                      kLineThickness, cv::LINE_8);

    track(state, frame, f);
    drawTrails(f);
    ui::image(video, canvas);
}

void ObjectTracker::track(ProjectState& state, const cv::Mat& frame, int f) {
    if (state.settings.source == analysis::BackgroundModel && state.model.empty()) {
        ui::hint("Train the background model for a live preview. A batch run trains it "
                 "automatically.");
        return;
    }
    if (f == previewFrame)
        return; // this frame is tracked already
    try {
        const cv::Mat mask = state.maskFor(frame, f);
        const std::vector<analysis::Blob> blobs =
            analysis::detect(mask, f, state.regions, state.settings.minArea);
        const std::vector<analysis::Trajectory> points =
            tracker.update(blobs, f, state.settings.matchDistance, state.settings.maxLostFrames);
        for (const analysis::Trajectory& p : points)
            trails[p.id].push_back(p);
        previewFrame = f;
    } catch (const std::exception& failure) {
        // previewFrame stays, so the next drawn frame tries this one again.
        ui::hint(failure.what());
    }
}

void ObjectTracker::drawTrails(int f) {
    // Points older than this frame leave the trail; trails are in ascending frame order, so
    // the cut is found by binary search. Formed in 64 bits: f and the window are both ints.
    const long long oldest = static_cast<long long>(f) - trailFrames;
    std::vector<cv::Point> line;
    for (auto entry = trails.begin(); entry != trails.end();) {
        std::vector<analysis::Trajectory>& points = entry->second;
        const auto keep = std::lower_bound(
            points.begin(), points.end(), oldest,
            [](const analysis::Trajectory& t, long long frame) { return t.frame < frame; });
        points.erase(points.begin(), keep);
        if (points.empty()) {
            entry = trails.erase(entry);
            continue;
        }
        const int id = entry->first;
        const cv::Scalar color = ui::regionBGR(id);
        if (showTrails && points.size() >= 2) {
            line.clear();
            for (const analysis::Trajectory& t : points)
                line.push_back(pixelOf(t));
            cv::polylines(canvas, line, false, color, kLineThickness, cv::LINE_8);
        }
        const analysis::Trajectory& last = points.back();
        if (last.frame == f) { // found in this frame
            const cv::Point centre = pixelOf(last);
            cv::circle(canvas, centre, kMarkerRadius, color, kLineThickness, cv::LINE_8);
            cv::putText(canvas, std::to_string(id), centre + kLabelOffset, cv::FONT_HERSHEY_SIMPLEX,
                        0.5, color, 1, cv::LINE_8, false);
        }
        ++entry;
    }
}
