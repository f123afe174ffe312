// ResultsViewer: the "Results" workspace panel, with its charts (drawn by the chart layer), the
// overlay playback and the mask browser. Everything it shows comes from the published result and
// the series and lookups that ProjectState derives from it.
#include "ui/panels/results_viewer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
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
    ui::heading("Results", "Review the measurements and exports of this video's runs.");
    // Listed again each time the panel comes into view: an export or a pellorin-batch run may
    // have added a folder meanwhile. One small file per run, once, not every frame.
    const int frame = ImGui::GetFrameCount();
    if (drawnFrame != frame - 1 && drawnFrame != frame)
        state.listRuns();
    drawnFrame = frame;
    // The newest run of the video, once per opened video, when nothing is shown yet: results
    // outlive the session that made them.
    if (!state.result && !state.readingRun() && offeredFor != state.openCount) {
        offeredFor = state.openCount;
        if (!state.runs.empty())
            state.openRun(state.runs.front().folder);
    }
    runPicker(state);
    if (!state.result) {
        if (state.readingRun())
            return;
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
    // As the folder's status says; a result handed in without one (all of whose files were
    // read) says it by its flags.
    std::string outcome = state.resultStatus;
    if (outcome.empty() && state.resultProblems.empty())
        outcome = result.cancelled ? "cancelled" : result.truncated ? "truncated" : "complete";
    if (outcome == "cancelled")
        ImGui::TextColored(partial, "Partial run - processing was stopped");
    else if (outcome == "truncated")
        ImGui::TextColored(partial,
                           "Partial run - the video ended before its reported frame count");
    else if (outcome == "complete")
        ImGui::TextColored(ui::accent, "Completed run");
    else if (outcome == "running")
        ImGui::TextColored(partial, "Unfinished run - still running, or its program ended first");
    else if (outcome == "failed")
        ImGui::TextColored(ImVec4(1.0f, 0.45f, 0.4f, 1.0f), "Failed run - what it did before the failure");
    else if (outcome.empty())
        ImGui::TextColored(partial, "Run of unknown outcome - its status file cannot be read");
    else
        ImGui::TextColored(partial, "Run status \"%s\" - from a newer version of Pellorin",
                           analysis::logLine(outcome).c_str());
    ImGui::SameLine(0.0f, -1.0f);
    const auto count = [](std::size_t n, const char* one, const char* many) {
        return ui::counted(static_cast<long long>(n), one, many);
    };
    const std::string counts =
        count(result.processedFrames.size(), "frame", "frames") + "  /  " +
        count(result.blobs.size(), "detection", "detections") + "  /  " +
        count(result.trajectories.size(), "trajectory point", "trajectory points");
    ImGui::TextDisabled("%s", counts.c_str());
    runNotes(state);
    exportControls(state);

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

// ---------------------------------------------------------------------------------------------
// Past runs
// ---------------------------------------------------------------------------------------------

std::string ResultsViewer::runDate(long long startedMs) {
    const std::time_t seconds = static_cast<std::time_t>(startedMs / 1000);
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr)
        return "?";
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

std::string ResultsViewer::runLabel(const analysis::RunEntry& run) {
    std::string label = runDate(run.startedMs) + "  " +
                        (run.status.empty() ? std::string("unreadable")
                                            : analysis::logLine(run.status)) +
                        "  " + (run.tracking ? "Object tracking" : "Region analysis");
    if (run.frames >= 0)
        label += "  " + std::to_string(run.frames) + (run.frames == 1 ? " frame" : " frames");
    return label + "  (" + analysis::logLine(run.name) + ")";
}

void ResultsViewer::runPicker(ProjectState& state) {
    // The run shown, or the one on its way: the list marks it.
    const std::string& shown = state.readingRun()       ? state.readingFolder
                               : state.result.has_value() ? state.result->runFolder
                                                          : std::string();
    std::string preview = state.runs.empty() ? "No runs of this video yet" : "Choose a run";
    const int current = shownEntry(state, shown);
    if (current >= 0)
        preview = runLabel(state.runs[static_cast<std::size_t>(current)]);
    else if (!shown.empty())
        preview = analysis::logLine(std::filesystem::path(shown).filename().string());

    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Run");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(std::min(ImGui::GetContentRegionAvail().x, 620.0f));
    if (ImGui::BeginCombo("##run", preview.c_str(), ImGuiComboFlags_HeightLarge)) {
        // Listed again as the list opens: runs made since, by this window or another program.
        if (ImGui::IsWindowAppearing())
            state.listRuns();
        if (state.runs.empty())
            ImGui::TextDisabled("No run folders in %s",
                                analysis::logLine(analysis::analysisFolderOf(state.videoPath))
                                    .c_str());
        const int listed = shownEntry(state, shown);
        for (std::size_t i = 0; i < state.runs.size(); ++i) {
            const analysis::RunEntry& run = state.runs[i];
            ImGui::PushID(run.name.c_str());
            const bool isShown = static_cast<int>(i) == listed;
            if (ImGui::Selectable(runLabel(run).c_str(), isShown, 0) && !isShown)
                state.openRun(run.folder);
            if (isShown && ImGui::IsWindowAppearing())
                ImGui::SetItemDefaultFocus();
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    ImGui::SameLine();
    ImGui::TextDisabled("%zu %s, newest first", state.runs.size(),
                        state.runs.size() == 1 ? "run" : "runs");

    if (state.readingRun()) {
        // Read on a worker: the window goes on at its frame rate while the bar fills.
        const float fraction = std::clamp(state.readProgress.load(), 0.0f, 1.0f);
        const std::string text =
            "Reading " + analysis::logLine(std::filesystem::path(state.readingFolder).filename().string()) +
            ": " + std::to_string(static_cast<int>(fraction * 100.0f)) + "%";
        ImGui::ProgressBar(fraction, ImVec2(std::min(ImGui::GetContentRegionAvail().x, 620.0f), 0.0f),
                           text.c_str());
    }
}

int ResultsViewer::shownEntry(const ProjectState& state, const std::string& shown) {
    if (shown == matchedFolder && state.runsRevision == matchedRuns)
        return matchedEntry;
    matchedFolder = shown;
    matchedRuns = state.runsRevision;
    matchedEntry = -1;
    if (shown.empty())
        return matchedEntry;
    for (std::size_t i = 0; i < state.runs.size() && matchedEntry < 0; ++i) {
        std::error_code error; // a folder gone or out of reach matches nothing
        if (state.runs[i].folder == shown ||
            std::filesystem::equivalent(state.runs[i].folder, shown, error))
            matchedEntry = static_cast<int>(i);
    }
    return matchedEntry;
}

void ResultsViewer::runNotes(ProjectState& state) {
    const ImVec4 partial(1.0f, 0.72f, 0.35f, 1.0f);
    if (state.resultStatus == "running")
        ui::hint("Its status still reads \"running\": the program that ran it ended without "
                 "finishing it (a crash, a power cut, a kill), or it is still going. What it "
                 "wrote so far is shown.");
    if (state.resultStatus == "failed" && !state.resultError.empty()) {
        ImGui::PushStyleColor(ImGuiCol_Text, partial);
        ImGui::TextWrapped("%s", analysis::logLine(state.resultError).c_str());
        ImGui::PopStyleColor();
    }
    if (state.resultProblems.empty())
        return;
    ImGui::PushStyleColor(ImGuiCol_Text, partial);
    ImGui::TextUnformatted("Not shown, since it could not be read:");
    for (const std::string& problem : state.resultProblems) {
        ImGui::Bullet();
        ImGui::TextWrapped("%s", analysis::logLine(problem).c_str());
    }
    ImGui::PopStyleColor();
}

void ResultsViewer::exportControls(ProjectState& state) {
    const analysis::Result& result = *state.result;
    const bool idle = state.job == Idle;
    analysis::OverlayOptions& options = state.overlayOptions;

    const bool can = idle && !result.processedFrames.empty();
    ImGui::BeginDisabled(!can);
    // The shell asks where to save (it owns the dialogs) and then starts the job. Checked again:
    // keyboard navigation's activation reaches a disabled button too.
    if (ImGui::Button("Export video") && can)
        state.exportRequested = true;
    ImGui::EndDisabled();
    ImGui::SameLine();
    ImGui::BeginDisabled(!idle);
    if (result.fps > 0 && std::isfinite(result.fps)) {
        // Until the user picks a length, the default's 60 frames as seconds of this run's video,
        // which the engine turns back into the same 60 frames.
        float seconds = options.trailSeconds > 0
                            ? static_cast<float>(options.trailSeconds)
                            : static_cast<float>(analysis::kTrailFrames / result.fps);
        ImGui::SetNextItemWidth(160.0f);
        if (ui::sliderFloat("##trailSeconds", &seconds, 0.1f, 60.0f, "Trail %.1f s",
                            ImGuiSliderFlags_AlwaysClamp))
            options.trailSeconds = seconds;
    } else {
        // Without a frame rate a length in seconds means nothing: the default's frames.
        ImGui::TextDisabled("Trail %d frames", analysis::kTrailFrames);
    }
    ImGui::SameLine();
    ImGui::Checkbox("Half size", &options.halfSize);
    ImGui::EndDisabled();

    if (state.job == OverlayExport)
        ui::hint("Exporting the video: its progress and Stop are in the bar below.");
    else if (!idle)
        ui::hint("A run or a training is going: the video can be exported once it has ended.");
    else if (!state.exportMessage.empty())
        ImGui::TextColored(state.exported && !state.exported->stopped
                               ? ui::accent
                               : ImVec4(1.0f, 0.72f, 0.35f, 1.0f),
                           "%s", state.exportMessage.c_str());
    else if (result.processedFrames.empty())
        ui::hint("The run has no sampled frame: there is no video to make of it.");
    else
        ui::hint("A video of the run's frames with its regions, detections, identities and trails "
                 "drawn, at the video's own frame rate.");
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
    // A run read back only in part would lose what could not be read: its files stay as they are.
    const bool whole = state.resultProblems.empty() && state.resultStatus != "running";
    ImGui::BeginDisabled(!whole);
    const bool writeAgain = ImGui::Button("Write CSV files again");
    ImGui::EndDisabled();
    if (!whole)
        ui::hint("This run could not be read whole, so its files are not written again.");
    if (writeAgain) {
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
    if (!state.resultSettingsRead)
        ui::hint("The run's project.json could not be read: the settings below are the "
                 "defaults, not the run's.");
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
        // The engine's drawing, which the exported video uses too: the same pixels for the
        // same frame, the regions, stamp and not-sampled frames included.
        analysis::OverlayStyle style;
        // The trail length the exported video will have.
        style.trailFrames =
            showTrails ? analysis::trailFramesFor(state.overlayOptions.trailSeconds, result.fps) : 0;
        analysis::drawRunFrame(canvas, result, state.lookups, f, style);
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

    // The mask browser's region outlines last, over the blended mask.
    if (masks)
        for (const analysis::Region& region : result.regions)
            cv::rectangle(canvas, cv::Rect(region.x, region.y, region.width, region.height),
                          ui::regionBGR(region.id), 1, cv::LINE_8);
    ui::image(video, canvas);
}
