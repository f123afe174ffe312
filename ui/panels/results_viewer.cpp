// ResultsViewer: the "Results" workspace panel, with its charts (drawn by the chart layer), the
// overlay playback and the mask browser. Everything it shows comes from the published result and
// the series and lookups that ProjectState derives from it.
#include "ui/panels/results_viewer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>

#include <imgui.h>
#include <imgui_internal.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "analysis/analysis.h"
#include "analysis/terminal_text.h"
#include "state/project_state.h"
#include "ui/chart.h"
#include "ui/ui.h"
#include "video/video_engine.h"

namespace {

// "Region <id>", or "Full frame" for id 0 (the whole frame of a run without regions).
std::string regionLabel(int id) {
    return id == 0 ? std::string("Full frame") : "Region " + std::to_string(id);
}

// A float centroid as a pixel: nearest integer, halves to even (the default rounding mode).
cv::Point pixel(float x, float y) {
    return cv::Point(static_cast<int>(std::nearbyint(x)), static_cast<int>(std::nearbyint(y)));
}

constexpr int kTrailFrames = 60; // frames of history in an overlay trail, the current included
constexpr int kAreaBins = 30;    // bars of the area histogram

// BeginTabItem that also takes a press on the tab when the pointer reached it in the same frame.
// Dear ImGui lets a tab take a press only when it was already hovered in the frame before (a tab
// may be overlapped by its own close button), so where the pointer's move and the press arrive
// together (a slow frame, a quick hand, a pointer warped by a test or a remote desktop) the press
// was dropped: the tab lit up and the old contents stayed.
bool tabItem(const char* label) {
    const bool open = ImGui::BeginTabItem(label, nullptr, 0);
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) &&
        ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenOverlappedByItem)) {
        ImGuiTabBar* bar = ImGui::GetCurrentTabBar();
        if (ImGuiTabItem* tab = ImGui::TabBarFindTabByID(bar, ImGui::GetItemID()))
            ImGui::TabBarQueueFocus(bar, tab);
    }
    return open;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Panel
// ---------------------------------------------------------------------------------------------

void ResultsViewer::drawUI(ProjectState& state, VideoEngine& video) {
    ui::heading("Results", "Review the measurements and exports from your most recent run.");
    if (!state.result) {
        ui::section("Your results will appear here");
        ui::hint("Run region analysis or object tracking. Every sampled frame is recorded, "
                 "including frames with no detections.");
        return;
    }
    const analysis::Result& result = *state.result;
    if (seenResultRevision != state.resultRevision) {
        seenResultRevision = state.resultRevision;
        selectedRegion = result.regions.empty() ? 0 : result.regions.front().id;
        savedMaskFrame = -1;
        savedMaskRegion = -1;
        savedMask.release();
        filesScale = result.settings.scale;
    }

    const ImVec4 partial(1.0f, 0.72f, 0.35f, 1.0f);
    if (result.cancelled)
        ImGui::TextColored(partial, "Partial run - processing was stopped");
    else if (result.truncated)
        ImGui::TextColored(partial,
                           "Partial run - the video ended before its reported frame count");
    else
        ImGui::TextColored(ui::accent, "Completed run");
    ImGui::SameLine(0.0f, -1.0f);
    const auto count = [](std::size_t n, const char* one, const char* many) {
        return ui::counted(static_cast<long long>(n), one, many);
    };
    const std::string counts =
        count(result.processedFrames.size(), "frame", "frames") + "  /  " +
        count(result.blobs.size(), "detection", "detections") + "  /  " +
        count(result.trajectories.size(), "trajectory point", "trajectory points");
    ImGui::TextDisabled("%s", counts.c_str());

    if (!ImGui::BeginTabBar("ResultTabs", 0))
        return;
    if (tabItem("Charts")) {
        charts(state);
        ImGui::EndTabItem();
    }
    if (tabItem("Summary")) {
        summary(state);
        ImGui::EndTabItem();
    }
    if (tabItem("Overlay playback")) {
        overlay(state, video, false);
        ImGui::EndTabItem();
    }
    if (tabItem("Mask browser")) {
        overlay(state, video, true);
        ImGui::EndTabItem();
    }
    if (tabItem("Export & settings")) {
        exportTab(state);
        ImGui::EndTabItem();
    }
    ImGui::EndTabBar();
}

void ResultsViewer::exportTab(ProjectState& state) {
    const analysis::Result& result = *state.result;
    ui::section("Saved output");
    ui::hint("Files are written automatically when a run finishes or is stopped. Each run has its "
             "own directory.");
    // As the terminal printer shows it, on the screen and on the clipboard alike: Dear ImGui
    // draws and the desktop's clipboard takes UTF-8 only.
    const std::string folder = analysis::shownText(result.runFolder);
    ImGui::TextWrapped("%s", folder.c_str());
    if (ImGui::Button("Copy output path"))
        ImGui::SetClipboardText(folder.c_str());
    ImGui::SameLine();
    if (ImGui::Button("Write CSV files again")) {
        // On this thread: the interface waits while the files are written. The summaries take
        // the project's scale as it is now, so that a scale set after the run applies without
        // running again.
        try {
            analysis::exportResult(result);
            analysis::writeSummaries(result, state.settings.scale);
            filesScale = state.settings.scale;
            state.status = "CSV files saved";
        } catch (const std::exception& e) {
            state.error = e.what(); // the shell shows it; the status line stays as it was
        }
    }

    ui::section("Run configuration");
    // What the run used, not the settings being edited now.
    const analysis::Settings& used = result.settings;
    ImGui::TextWrapped("Video: %s", analysis::shownText(result.videoPath).c_str());
    ImGui::Text("Source: %s",
                used.source == analysis::ColorRange ? "HSV color range" : "Calibrated background");
    ImGui::Text("Start: %d  /  Step: %d  /  Mask operations: %zu", used.startFrame, used.frameStep,
                used.morphology.size());
    ImGui::Text("Regions: %zu  /  Minimum area: %.0f px\xC2\xB2", result.regions.size(),
                used.minArea);
    ui::hint("project.json preserves the exact settings used. run_status.json identifies "
             "completed, stopped, or failed runs.");
}

void ResultsViewer::cleanup() {
    savedMask.release();
    chartData = ChartData{};
    // The pictures' textures go while the OpenGL context they belong to is still there.
    releasePictures();
    summaryData = SummaryData{};
}

// ---------------------------------------------------------------------------------------------
// Charts
// ---------------------------------------------------------------------------------------------

ResultsViewer::CountAxis
ResultsViewer::countAxis(const std::map<int, std::vector<double>>& countsByRegion) {
    CountAxis axis;
    axis.peak = 1.0;
    for (const auto& [id, counts] : countsByRegion)
        for (double count : counts)
            axis.peak = std::max(axis.peak, count);
    const double top = axis.peak + 1.0;
    // About eight intervals, whole objects apart, with the top one above the peak.
    axis.step = std::max(std::ceil(top * 0.125), 1.0);
    axis.yMax = axis.step * std::ceil(top / axis.step);
    axis.ticks = static_cast<int>(axis.yMax / axis.step) + 1;
    return axis;
}

void ResultsViewer::prepareCharts(const ProjectState& state) {
    if (chartData.made && chartData.revision == state.resultRevision)
        return;
    chartData = ChartData{};
    chartData.made = true;
    chartData.revision = state.resultRevision;
    chartData.axis = countAxis(state.countsByRegion);
    for (const auto& [id, counts] : state.countsByRegion) {
        const int n = static_cast<int>(std::min(counts.size(), state.frameAxis.size()));
        chartData.counts.try_emplace(id, state.frameAxis.data(), counts.data(), n);
    }
    for (const auto& [id, areas] : state.areasByRegion)
        chartData.areas[id] = chart::binValues(areas.data(), static_cast<int>(areas.size()),
                                               kAreaBins, chart::Range{0.0, 0.0});
}

void ResultsViewer::charts(ProjectState& state) {
    if (state.frameAxis.empty()) {
        ui::hint("The run stopped before any frames were analyzed.");
        return;
    }
    prepareCharts(state);
    const float h = std::max((ImGui::GetContentRegionAvail().y - 20.0f) * 0.5f, 150.0f);

    if (chart::beginPlot("Object count", ImVec2(-1.0f, h))) {
        chart::setupAxes("Frame", "Detected objects");
        const CountAxis& axis = chartData.axis;
        // The range only when the chart first appears in the program's run: afterwards the
        // user's zoom and pan (or an earlier result's range) stand. The ticks follow every result.
        chart::setupAxisLimits(chart::Y, 0.0, axis.yMax, ImGuiCond_Appearing);
        chart::setupAxisTicks(chart::Y, 0.0, axis.yMax, axis.ticks);
        for (const auto& [id, counts] : chartData.counts) {
            const ImVec4 color = ui::regionColor(id);
            const std::string label = regionLabel(id);
            chart::setNextLineStyle(color, 2.0f);
            chart::plotLine(label.c_str(), counts);
            chart::setNextMarkerStyle(3.0f, color);
            chart::plotScatter((label + "##samples").c_str(), counts, chart::ItemNoLegend);
        }
        chart::endPlot();
    }

    if (state.result->blobs.empty()) {
        ui::hint("No objects passed the detection filters. All sampled frames have a count of "
                 "zero.");
        return;
    }
    if (!chart::beginPlot("Object area distribution", ImVec2(-1.0f, h)))
        return;
    chart::setupAxes("Area (pixels\xC2\xB2)", "Detections");
    chart::setupBarReadout("area", "px\xC2\xB2", "detection", "detections");
    for (const auto& [id, bins] : chartData.areas) {
        chart::setNextFillStyle(ui::regionColor(id), 0.65f);
        chart::plotHistogram(regionLabel(id).c_str(), bins, 1.0);
    }
    chart::endPlot();
}

// ---------------------------------------------------------------------------------------------
// Overlay playback and mask browser
// ---------------------------------------------------------------------------------------------

std::filesystem::path ResultsViewer::maskPath(const std::string& runFolder, int region, int frame) {
    char name[64];
    std::snprintf(name, sizeof name, "mask_frame_%05d.png", frame);
    return std::filesystem::path(runFolder) / ("roi_" + std::to_string(region)) / "masks" / name;
}

void ResultsViewer::overlay(ProjectState& state, VideoEngine& video, bool masks) {
    const analysis::Result& result = *state.result;
    const std::vector<int>& samples = result.processedFrames;
    if (samples.empty()) {
        ui::hint("No processed frames in this run.");
        return;
    }
    int& f = state.currentFrame;

    if (ImGui::Button("Previous sample")) {
        // The last sample before f, or the first sample when there is none.
        const auto at = std::lower_bound(samples.begin(), samples.end(), f);
        f = at == samples.begin() ? samples.front() : *(at - 1);
        video.pause();
    }
    ImGui::SameLine(0.0f, -1.0f);
    if (ImGui::Button("Next sample")) {
        const auto after = std::upper_bound(samples.begin(), samples.end(), f);
        f = after == samples.end() ? samples.back() : *after;
        video.pause();
    }
    ImGui::SameLine(0.0f, -1.0f);
    if (masks) {
        ImGui::SetNextItemWidth(140.0f);
        if (ImGui::BeginCombo("##region", regionLabel(selectedRegion).c_str(), 0)) {
            if (result.regions.empty() && ImGui::Selectable("Full frame", selectedRegion == 0, 0))
                selectedRegion = 0;
            for (const analysis::Region& region : result.regions)
                if (ImGui::Selectable(regionLabel(region.id).c_str(), selectedRegion == region.id,
                                      0))
                    selectedRegion = region.id;
            ImGui::EndCombo();
        }
    } else {
        ImGui::Checkbox("Show trails", &showTrails);
    }

    const cv::Mat frame = video.getFrame(f);
    if (frame.empty()) {
        ui::hint("This frame could not be decoded.");
        return;
    }
    cv::Mat canvas = frame.clone();
    const bool sampled = std::binary_search(samples.begin(), samples.end(), f);
    if (!sampled)
        ui::hint("This frame was not sampled. Use Next sample or Previous sample to inspect "
                 "measurements.");

    if (!masks) {
        if (const auto blobs = state.blobsByFrame.find(f); blobs != state.blobsByFrame.end())
            for (const analysis::Blob& blob : blobs->second)
                cv::rectangle(canvas, blob.bbox, ui::regionBGR(blob.regionId), 2, cv::LINE_8);
        if (showTrails) {
            // Only objects seen in the trail's frames can have a trail: the frames' own lists
            // name them, so the work follows the window and not the number of objects in the run.
            std::vector<int> ids;
            for (auto at = state.pointsByFrame.lower_bound(f - kTrailFrames);
                 at != state.pointsByFrame.end() && at->first <= f; ++at)
                for (const analysis::Trajectory& p : at->second)
                    ids.push_back(p.id);
            std::sort(ids.begin(), ids.end());
            ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
            std::vector<cv::Point> trail;
            for (const int id : ids) {
                const auto object = state.pointsByObject.find(id);
                if (object == state.pointsByObject.end())
                    continue;
                const std::vector<analysis::Trajectory>& points = object->second;
                const auto first = std::lower_bound(
                    points.begin(), points.end(), f - kTrailFrames,
                    [](const analysis::Trajectory& p, int frame) { return p.frame < frame; });
                trail.clear();
                for (auto p = first; p != points.end() && p->frame <= f; ++p)
                    trail.push_back(pixel(p->x, p->y));
                if (trail.size() >= 2)
                    cv::polylines(canvas, trail, false, ui::regionBGR(id), 2, cv::LINE_8);
            }
        }
        if (const auto points = state.pointsByFrame.find(f); points != state.pointsByFrame.end())
            for (const analysis::Trajectory& p : points->second) {
                const cv::Point at = pixel(p.x, p.y);
                const cv::Scalar color = ui::regionBGR(p.id);
                cv::circle(canvas, at, 7, color, 2, cv::LINE_8);
                cv::putText(canvas, std::to_string(p.id), cv::Point(at.x + 10, at.y),
                            cv::FONT_HERSHEY_SIMPLEX, 0.5, color, 1, cv::LINE_8, false);
            }
    } else if (sampled) {
        if (savedMaskFrame != f || savedMaskRegion != selectedRegion) {
            // Looked up once per (frame, region): a missing file is not searched for again on
            // every drawn frame.
            savedMaskFrame = f;
            savedMaskRegion = selectedRegion;
            savedMask.release();
            const std::filesystem::path path = maskPath(result.runFolder, selectedRegion, f);
            std::error_code error; // a folder we may not search counts as no file
            if (std::filesystem::exists(path, error) && !error)
                savedMask = cv::imread(path.string(), cv::IMREAD_GRAYSCALE);
        }
        if (savedMask.empty()) {
            ui::hint("No saved mask for this sample. Enable Save binary masks before running "
                     "analysis.");
        } else {
            cv::Rect target(0, 0, canvas.cols, canvas.rows);
            for (const analysis::Region& region : result.regions)
                if (region.id == selectedRegion)
                    target = cv::Rect(region.x, region.y, region.width, region.height);
            // A region that does not lie inside this frame cannot be blended either.
            const bool inside = (target & cv::Rect(0, 0, canvas.cols, canvas.rows)) == target;
            if (!inside || savedMask.cols != target.width || savedMask.rows != target.height) {
                ui::hint("Saved mask dimensions do not match this run's region.");
            } else {
                cv::Mat view = canvas(target);
                cv::Mat painted = view.clone();
                painted.setTo(ui::regionBGR(selectedRegion), savedMask);
                cv::addWeighted(view, 0.55, painted, 0.45, 0.0, view, -1);
            }
        }
    }

    // Region outlines last, over everything else.
    for (const analysis::Region& region : result.regions)
        cv::rectangle(canvas, cv::Rect(region.x, region.y, region.width, region.height),
                      ui::regionBGR(region.id), 1, cv::LINE_8);
    ui::image(video, canvas);
}
