// ResultsViewer: the "Results" workspace panel. It shows the latest published run: its status
// and counts, "Export video" (the run's annotated video) with its options, the two result charts,
// the measurements drawn over the video, the saved masks blended over the frame, and the run
// folder with its configuration.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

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

    // The "Charts" tab: detections per sampled frame and the distribution of their areas.
    void charts(ProjectState& state);
    // The "Overlay playback" tab (masks false) or the "Mask browser" tab (masks true) on the
    // project state's current frame.
    void overlay(ProjectState& state, VideoEngine& video, bool masks);

    int selectedRegion = 0;               // region shown by the mask browser; 0 = the whole frame
    bool showTrails = true;               // overlay trails on or off
    std::uint64_t seenResultRevision = 0; // resultRevision seen last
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

    // "Export video" with its trail length and "Half size", and what the last export said; above
    // the tabs.
    void exportControls(ProjectState& state);
    // The "Export & settings" tab.
    void exportTab(ProjectState& state);
};
