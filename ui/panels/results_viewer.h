// ResultsViewer: the "Results" workspace panel. It lists the open video's runs, newest first, and
// shows the one chosen (the latest run of this window, or one read back from its folder): its status
// and counts, "Export video" (the run's annotated video) with its options, the two result
// charts, its region and object summaries with the run's heatmap and trajectories pictures, the
// measurements drawn over the video, the saved masks blended over the frame, and the run folder
// with its configuration.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "analysis/analysis.h"
#include "ui/chart.h"
#include "ui/module.h"

class ResultsViewer final : public IModule {
public:
    // The y axis of "Object count": 0 to yMax with a tick at every multiple of step.
    struct CountAxis {
        double peak = 1.0; // the largest count, at least 1
        double step = 1.0; // tick spacing, a whole number of objects
        double yMax = 2.0; // top of the axis, a multiple of step above peak
        int ticks = 3;     // ticks from 0 to yMax
    };
    // The axis for the count series of a result (region id to one count per sampled frame).
    static CountAxis countAxis(const std::map<int, std::vector<double>>& countsByRegion);
    // Where a run saved the mask of `region` (0 = the whole frame) for `frame`.
    static std::filesystem::path maskPath(const std::string& runFolder, int region, int frame);

    const char* name() const override { return "Results"; }
    int category() const override { return 3; }
    void init(ProjectState&, VideoEngine&) override {}
    void drawUI(ProjectState& state, VideoEngine& video) override;
    void cleanup() override;

    // A run's start as the list shows it: local time, "2024-06-10 14:02:33".
    static std::string runDate(long long startedMs);
    // One run of the list: date, status, kind, frames and folder name.
    static std::string runLabel(const analysis::RunEntry& run);

    // The "Charts" tab: detections per sampled frame and the distribution of their areas.
    void charts(ProjectState& state);
    // The "Summary" tab: the region and object tables in the project's current scale, and the
    // run folder's "heatmap.png" and "trajectories.png".
    void summary(ProjectState& state);
    // The "Overlay playback" tab (masks false) or the "Mask browser" tab (masks true) on the
    // project state's current frame.
    void overlay(ProjectState& state, VideoEngine& video, bool masks);

    // The Summary tab's filter: objects with fewer observations than this are not listed; 1 or
    // more (1 lists every object).
    int minObservations = 1;
    // Times the summaries of a result were computed and its pictures read: once per result.
    int summariesMade = 0;

    int selectedRegion = 0;               // region shown by the mask browser; 0 = the whole frame
    bool showTrails = true;               // overlay trails on or off
    std::uint64_t seenResultRevision = 0; // resultRevision seen last
    std::uint64_t offeredFor = 0;         // the openCount whose newest run was opened by itself
    int savedMaskFrame = -1;              // key of the saved-mask cache: frame ...
    int savedMaskRegion = -1;             // ... and region
    cv::Mat savedMask; // the image read for that key; empty when missing or unreadable

private:
    // What the charts draw of one result, made from the project state's series when the result
    // is first drawn (a new resultRevision) and then only read, so that no frame walks the whole
    // run again.
    struct ChartData {
        bool made = false;
        std::uint64_t revision = 0;          // the resultRevision it was made for
        CountAxis axis;                      // of countsByRegion
        std::map<int, chart::Series> counts; // region id -> detections per sampled frame
        std::map<int, chart::Bins> areas;    // region id -> its areas in 30 bins
    };
    ChartData chartData;
    void prepareCharts(const ProjectState& state);

    // A picture of the run folder shown through an OpenGL texture of its own.
    struct Picture {
        cv::Size size;        // of the texture; empty when there is none
        unsigned texture = 0; // OpenGL name; 0 = none
        std::string note;     // what is shown instead when there is no texture
    };
    // How one of the Summary tab's tables is sorted: a column and a direction.
    struct SortOrder {
        int column = 0;
        bool descending = false;
    };
    // What the Summary tab shows of one result, computed when the result is first shown there (a
    // new resultRevision) and then only read: the tables' rows in their current order, and the
    // pictures. The project's scale only changes how the rows are shown, never the rows.
    struct SummaryData {
        bool made = false;
        std::uint64_t revision = 0; // the resultRevision it was made for
        std::vector<analysis::RegionSummary> regions;
        std::vector<analysis::ObjectSummary> objects;
        std::vector<int> regionRows; // indices into regions in the table's order
        std::vector<int> objectRows; // indices into objects that the filter lets through, in order
        int filteredFor = 0;         // the minObservations that objectRows was made for
        Picture heatmap, trajectories;
    };
    SummaryData summaryData;
    // The tables' orders, as their headers were last clicked; they stay from result to result as
    // Dear ImGui keeps the headers' arrows.
    SortOrder regionOrder, objectOrder;
    // The scale that the run folder's summaries were last written with, as far as this window
    // knows: the run's own, then the one "Write CSV files again" used.
    analysis::Scale filesScale;
    void prepareSummary(const ProjectState& state);
    void sortRegions();
    // Filters the objects by minObservations and sorts what is left.
    void sortObjects();
    void releasePictures();

    // The list of the video's runs, and the progress of one being read.
    void runPicker(ProjectState& state);
    // The entry of state.runs that is the folder `shown`, compared as files (a run opened through
    // a symbolic link, or by another spelling of its path, is still its entry); -1 when none.
    // Looked up again only when the folder or the list changes.
    int shownEntry(const ProjectState& state, const std::string& shown);
    std::string matchedFolder;         // the folder shownEntry last looked up ...
    std::uint64_t matchedRuns = 0;     // ... in this runsRevision ...
    int matchedEntry = -1;             // ... and what it found
    int drawnFrame = -1;               // the Dear ImGui frame that drew the panel last
    // What the shown run's folder says of how it ended and what of it could not be read.
    void runNotes(ProjectState& state);

    // "Export video" with its trail length and "Half size", and what the last export said; above
    // the tabs.
    void exportControls(ProjectState& state);
    // The "Export & settings" tab.
    void exportTab(ProjectState& state);
};
