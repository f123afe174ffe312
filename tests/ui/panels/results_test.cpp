// The "Results" panel with the real project state: the status line, the region choice on a new
// result, the export tab and "Write CSV files again" into a deleted or read-only folder, the charts
// (axis, legends, the range kept from the first appearance), and the overlay playback and mask
// browser on real runs of generated videos, checked on the pixels uploaded to the display texture
// (real OpenGL 3.3 core context under Xvfb). Every tab of a real run of a real clip rendered in a
// real window, and the area histogram of a region whose objects all have one area; set
// PELLORIN_RESULTS_SHOTS to a folder to keep the pictures. Long runs: the panel draws what its
// pixels hold, derives its charts once per result, rendered for real a long run's charts cost the
// same few vertices as a short run's and a new result shows at once, and a press on a tab always
// switches what is shown.
#include "ui/panels/results_viewer.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <imgui_internal.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "analysis/analysis.h"
#include "analysis/internal.h"
#include "state/project_state.h"
#include "tests/support/fixtures.h"
#include "tests/support/gl_window.h"
#include "tests/ui/frame_harness.h"
#include "tests/ui/real_frame.h"
#include "ui/chart.h"
#include "ui/ui.h"
#include "video/video_engine.h"

namespace {

namespace fs = std::filesystem;
using uitest::ImGuiHarness;

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A Dear ImGui harness with the chart context the program creates beside it.
struct Frames {
    ImGuiHarness harness{ImVec2(1200.0f, 900.0f)};
    Frames() { chart::createContext(); }
    ~Frames() { chart::destroyContext(); }
    std::string frame(const std::function<void()>& body) { return harness.frame(body); }
};

// Presses the item `label` (in the ID scope that `scope` pushes inside the window) the way
// keyboard navigation does, then lets two more frames settle.
void press(Frames& f, const std::function<void()>& body, const std::vector<const char*>& scope,
           const char* label) {
    f.frame([&] {
        for (const char* s : scope)
            ImGui::PushID(s);
        ImGui::ActivateItemByID(ImGui::GetID(label));
        for (size_t i = 0; i < scope.size(); ++i)
            ImGui::PopID();
        body();
    });
    f.frame(body);
    f.frame(body);
}

// Opens one of the panel's tabs.
void showTab(Frames& f, const std::function<void()>& body, const char* tab) {
    press(f, body, {"ResultTabs"}, tab);
}

// A result made by hand: frames 0, 5, 10 with `blobs` detections.
analysis::Result handResult(const fs::path& folder) {
    analysis::Result r;
    r.videoPath = "/videos/clip.avi";
    r.runFolder = folder.string();
    r.processedFrames = {0, 5, 10};
    return r;
}

analysis::Blob blob(int frame, int region, float area) {
    analysis::Blob b;
    b.frame = frame;
    b.regionId = region;
    b.area = area;
    b.bbox = cv::Rect(10, 10, 20, 20);
    b.centroid = cv::Point2f(20, 20);
    return b;
}

// --- Axis and file-name rules ------------------------------------------------------------------

TEST(ResultsRules, CountAxisFromTheLargestCount) {
    struct Case {
        double largest, top, step, yMax;
        int ticks;
    };
    // top = peak + 1; step = max(ceil(top / 8), 1); yMax = the first multiple of step >= top.
    const Case cases[] = {
        {0, 2, 1, 2, 3},    {1, 2, 1, 2, 3},    {7, 8, 1, 8, 9},        {8, 9, 2, 10, 6},
        {10, 11, 2, 12, 7}, {16, 17, 3, 18, 7}, {100, 101, 13, 104, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.largest);
        const std::map<int, std::vector<double>> counts{
            {1, {0, c.largest, 1}}, {2, {}}, {3, {0, 0, 0}}};
        const ResultsViewer::CountAxis axis = ResultsViewer::countAxis(counts);
        EXPECT_EQ(axis.peak + 1, c.top);
        EXPECT_EQ(axis.step, c.step);
        EXPECT_EQ(axis.yMax, c.yMax);
        EXPECT_EQ(axis.ticks, c.ticks);
    }
    EXPECT_EQ(ResultsViewer::countAxis({}).yMax, 2); // no series at all: as for no detections
}

TEST(ResultsRules, MaskFileNames) {
    struct Case {
        int region, frame;
        const char* path;
    };
    const Case cases[] = {
        {0, 7, "/run/roi_0/masks/mask_frame_00007.png"},
        {2, 0, "/run/roi_2/masks/mask_frame_00000.png"},
        {4, 99999, "/run/roi_4/masks/mask_frame_99999.png"},
        {1, 123456, "/run/roi_1/masks/mask_frame_123456.png"}, // six digits: written whole
    };
    for (const Case& c : cases)
        EXPECT_EQ(ResultsViewer::maskPath("/run", c.region, c.frame).string(), c.path);
}

// --- Status line, counts, new results ----------------------------------------------------------

TEST(ResultsPanel, BeforeAnyRunOnlyTheInvitationIsShown) {
    Frames f;
    ProjectState state;
    VideoEngine video;
    ResultsViewer viewer;
    const std::string text = f.frame([&] { viewer.drawUI(state, video); });
    EXPECT_TRUE(has(text, "Results"));
    EXPECT_TRUE(has(text, "Review the measurements and exports of this video's runs."));
    EXPECT_TRUE(has(text, "Your results will appear here"));
    EXPECT_TRUE(has(text, "Run region analysis or object tracking. Every sampled frame is "
                          "recorded, including frames with no detections."));
    EXPECT_FALSE(has(text, "Charts"));
    EXPECT_FALSE(has(text, "Completed run")); // no status line
    EXPECT_FALSE(has(text, "Partial run"));
}

// Whether the window's draw list holds a vertex of `color`.
bool drewColor(const ImVec4& color) {
    const ImU32 c = ImGui::GetColorU32(color);
    for (const ImDrawVert& v : ImGui::GetWindowDrawList()->VtxBuffer)
        if (v.col == c)
            return true;
    return false;
}

TEST(ResultsPanel, StatusLineStoppedBeforeTruncatedBeforeCompleted) {
    struct Case {
        bool cancelled, truncated;
        const char* text;
        bool partial; // drawn in the amber of partial runs, else the accent
    };
    const Case cases[] = {
        {false, false, "Completed run", false},
        {true, false, "Partial run - processing was stopped", true},
        {false, true, "Partial run - the video ended before its reported frame count", true},
        {true, true, "Partial run - processing was stopped", true},
    };
    const ImVec4 amber(1.0f, 0.72f, 0.35f, 1.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Frames f;
        ProjectState state;
        VideoEngine video;
        ResultsViewer viewer;
        analysis::Result r = handResult("/tmp/none");
        r.cancelled = c.cancelled;
        r.truncated = c.truncated;
        r.blobs = {blob(0, 0, 150), blob(5, 0, 200)};
        state.publish(r);
        bool amberDrawn = false, accentDrawn = false;
        const std::string text = f.harness.twoFrames([&] {
            viewer.drawUI(state, video);
            amberDrawn = drewColor(amber);
            accentDrawn = drewColor(ui::accent);
        });
        EXPECT_TRUE(has(text, c.text)) << text;

        EXPECT_TRUE(has(text, "3 frames  /  2 detections  /  0 trajectory points")) << text;
        EXPECT_EQ(amberDrawn, c.partial);
        if (!c.partial) {
            EXPECT_TRUE(accentDrawn);
        }
        for (const char* tab : {"Charts", "Overlay playback", "Mask browser", "Export & settings"})
            EXPECT_TRUE(has(text, tab)) << tab;
    }
}

TEST(ResultsPanel, ANewResultSelectsItsFirstRegionAndEmptiesTheMaskCache) {
    Frames f;
    ProjectState state;
    VideoEngine video;
    ResultsViewer viewer;
    const auto body = [&] { viewer.drawUI(state, video); };

    analysis::Result r = handResult("/tmp/none");
    r.regions = {{2, 0, 0, 10, 10}, {3, 10, 0, 10, 10}};
    state.publish(r);
    f.frame(body);
    EXPECT_EQ(viewer.selectedRegion, 2);
    EXPECT_EQ(viewer.seenResultRevision, state.resultRevision);

    // The user's choice and the cache stay while the result is the same ...
    viewer.selectedRegion = 3;
    viewer.savedMaskFrame = 5;
    viewer.savedMaskRegion = 3;
    viewer.savedMask = cv::Mat(10, 10, CV_8UC1, cv::Scalar(255));
    viewer.showTrails = false;
    f.frame(body);
    EXPECT_EQ(viewer.selectedRegion, 3);
    EXPECT_EQ(viewer.savedMaskFrame, 5);

    // ... and a new one resets them; a run without regions shows the whole frame.
    r.regions.clear();
    state.publish(r);
    f.frame(body);
    EXPECT_EQ(viewer.selectedRegion, 0);
    EXPECT_EQ(viewer.savedMaskFrame, -1);
    EXPECT_EQ(viewer.savedMaskRegion, -1);
    EXPECT_TRUE(viewer.savedMask.empty());
    EXPECT_FALSE(viewer.showTrails); // the overlay choice survives new results

    // Opening another video drops the result: back to the invitation.
    state.result.reset();
    EXPECT_TRUE(has(f.frame(body), "Your results will appear here"));
}

// --- Export & settings -------------------------------------------------------------------------

TEST(ResultsExport, ConfigurationLinesComeFromTheResult) {
    Frames f;
    ProjectState state;
    VideoEngine video;
    ResultsViewer viewer;
    analysis::Result r = handResult("/runs/clip_analysis/run_003");
    r.videoPath = "/videos/cl%d ip.avi";
    r.settings.source = analysis::BackgroundModel;
    r.settings.startFrame = 4;
    r.settings.frameStep = 3;
    r.settings.morphology = {analysis::MorphStep{}, analysis::MorphStep{}};
    r.settings.morphology[1].enabled = false; // still counted
    r.regions = {{1, 0, 0, 5, 5}, {2, 5, 0, 5, 5}};
    state.publish(r);
    state.settings.minArea = 500; // being edited: not what the run used
    state.settings.startFrame = 9;
    const auto body = [&] { viewer.drawUI(state, video); };
    f.frame(body);
    showTab(f, body, "Export & settings");
    const std::string text = f.frame(body);
    EXPECT_TRUE(has(text, "Saved output")) << text;
    EXPECT_TRUE(has(text, "Files are written automatically when a run finishes or is stopped. "
                          "Each run has its own directory."));
    EXPECT_TRUE(has(text, "/runs/clip_analysis/run_003"));
    EXPECT_TRUE(has(text, "Copy output path"));
    EXPECT_TRUE(has(text, "Write CSV files again"));
    EXPECT_TRUE(has(text, "Run configuration"));
    EXPECT_TRUE(has(text, "Video: /videos/cl%d ip.avi"));
    EXPECT_TRUE(has(text, "Source: Calibrated background"));
    EXPECT_TRUE(has(text, "Start: 4  /  Step: 3  /  Mask operations: 2"));
    EXPECT_TRUE(has(text, "Regions: 2  /  Minimum area: 99 px\xC2\xB2"));
    EXPECT_TRUE(has(text, "project.json preserves the exact settings used. run_status.json "
                          "identifies completed, stopped, or failed runs."));

    press(f, body, {"ResultTabs", "Export & settings"}, "Copy output path");
    EXPECT_STREQ(ImGui::GetClipboardText(), "/runs/clip_analysis/run_003");

    r.settings.source = analysis::ColorRange;
    state.publish(r);
    EXPECT_TRUE(has(f.frame(body), "Source: HSV color range"));
}

// "Export video" above the tabs: a press asks the shell for the file, unless a job runs or the run
// has no sampled frame; the trail length reads in seconds of the run's video (the default's 60
// frames), or in frames when the video reports no frame rate.
TEST(ResultsExport, ExportVideoAndItsOptions) {
    struct Case {
        const char* name;
        double fps;
        bool samples;
        int job;
        bool asks;
        const char* shows;
    } cases[] = {
        {"30 fps", 30.0, true, Idle, true, "Trail 2.0 s"},
        {"no frame rate", 0.0, true, Idle, true, "Trail 60 frames"},
        {"no sampled frame", 30.0, false, Idle, false,
         "The run has no sampled frame: there is no video to make of it."},
        {"a run going", 30.0, true, BatchAnalysis, false,
         "A run or a training is going: the video can be exported once it has ended."},
        {"an export going", 30.0, true, OverlayExport, false,
         "Exporting the video: its progress and Stop are in the bar below."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixtures::TempDir dir;
        Frames f;
        ProjectState state;
        VideoEngine video;
        ResultsViewer viewer;
        analysis::Result r = handResult(dir.path());
        r.fps = c.fps;
        if (!c.samples)
            r.processedFrames.clear();
        state.publish(r);
        state.job = c.job; // as a running job leaves it; nothing runs
        const auto body = [&] { viewer.drawUI(state, video); };
        f.frame(body);
        press(f, body, {}, "Export video");
        EXPECT_EQ(state.exportRequested, c.asks);
        EXPECT_TRUE(has(f.frame(body), c.shows)) << f.frame(body);
        state.job = Idle;
    }
}

// The four CSV files of a run folder that "Write CSV files again" writes (tracking run).
const char* const kCsvFiles[] = {"blob_properties.csv", "rois_metadata.csv", "processed_frames.csv",
                                 "trajectories.csv"};

TEST(ResultsExport, WriteCsvFilesAgain) {
    fixtures::TempDir dir;
    fs::create_directory(dir / "run");
    Frames f;
    ProjectState state;
    VideoEngine video;
    ResultsViewer viewer;
    analysis::Result r = handResult(dir / "run");
    r.tracking = true;
    r.blobs = {blob(5, 0, 150)};
    state.publish(r);
    state.status = "Complete - results saved";
    const auto body = [&] { viewer.drawUI(state, video); };
    f.frame(body);
    showTab(f, body, "Export & settings");
    const auto writeAgain = [&] {
        press(f, body, {"ResultTabs", "Export & settings"}, "Write CSV files again");
    };

    writeAgain();
    EXPECT_EQ(state.status, "CSV files saved");
    EXPECT_EQ(state.error, "");
    for (const char* name : kCsvFiles)
        EXPECT_TRUE(fs::exists(dir / "run" / name)) << name;
    EXPECT_TRUE(has(fixtures::readText(dir / "run" / "processed_frames.csv"), "10"));

    // The folder was deleted: writing it again makes it afresh (the export creates its folder).
    fs::remove_all(dir / "run");
    state.status = "Ready";
    writeAgain();
    EXPECT_EQ(state.status, "CSV files saved");
    EXPECT_EQ(state.error, "");
    EXPECT_TRUE(fs::exists(dir / "run" / "blob_properties.csv"));

    // A file where the folder was: it cannot be made; the error is shown, the status stays.
    fs::remove_all(dir / "run");
    fixtures::writeText(dir / "run", "not a folder\n");
    state.status = "Ready";
    writeAgain();
    EXPECT_EQ(state.status, "Ready");
    EXPECT_FALSE(state.error.empty());
    EXPECT_EQ(fixtures::readText(dir / "run"), "not a folder\n");
    EXPECT_EQ(state.result->runFolder, (dir / "run").string()); // the result is unchanged
}

// A read-only run folder. Permission bits do not stop root, so as root the click is made in a
// child process that first gives up its rights to the "nobody" account (uid and gid 65534).
// Nothing runs on other threads at that point, so forking is safe.
TEST(ResultsExport, WriteCsvFilesAgainIntoAReadOnlyFolder) {
    fixtures::TempDir dir;
    const fs::path run = dir / "run";
    fs::create_directory(run);
    fixtures::writeText(run / "blob_properties.csv", "old\n");
    Frames f;
    ProjectState state;
    VideoEngine video;
    ResultsViewer viewer;
    analysis::Result r = handResult(run);
    r.blobs = {blob(5, 0, 150)};
    state.publish(r);
    state.status = "Complete - results saved";
    const auto body = [&] { viewer.drawUI(state, video); };
    f.frame(body);
    showTab(f, body, "Export & settings");
    fs::permissions(run, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                             fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
    // 0: error set, status kept, old file unchanged; 1: no error; 2: status changed; 3: the old
    // file was replaced.
    const auto attempt = [&] {
        press(f, body, {"ResultTabs", "Export & settings"}, "Write CSV files again");
        if (state.error.empty())
            return 1;
        if (state.status != "Complete - results saved")
            return 2;
        return fixtures::readText(run / "blob_properties.csv") == "old\n" ? 0 : 3;
    };
    EXPECT_EQ(fixtures::unprivileged(attempt), 0);
    fs::permissions(run, fs::perms::owner_all);
}

// --- Charts ------------------------------------------------------------------------------------

TEST(ResultsCharts, NoSampledFramesShowOnlyTheHint) {
    Frames f;
    ProjectState state;
    ResultsViewer viewer;
    analysis::Result r = handResult("/tmp/none");
    r.processedFrames.clear();
    state.publish(r);
    const std::string text = f.frame([&] { viewer.charts(state); });
    EXPECT_TRUE(has(text, "The run stopped before any frames were analyzed."));
    EXPECT_EQ(chart::findPlot("Object count"), nullptr);
    EXPECT_EQ(chart::findPlot("Object area distribution"), nullptr);
}

TEST(ResultsCharts, NoDetectionsShowTheCountChartAndTheHint) {
    Frames f;
    ProjectState state;
    ResultsViewer viewer;
    state.publish(handResult("/tmp/none"));
    const std::string text = f.frame([&] { viewer.charts(state); });
    EXPECT_TRUE(has(text, "No objects passed the detection filters. All sampled frames have a "
                          "count of zero."));
    const chart::PlotState* count = chart::findPlot("Object count");
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(count->y, (chart::Range{0, 2}));
    EXPECT_EQ(count->yTicks, (std::vector<double>{0, 1, 2}));
    EXPECT_EQ(count->x, (chart::Range{0, 10}));
    EXPECT_EQ(count->legend, (std::vector<std::string>{"Full frame"}));
    EXPECT_EQ(chart::findPlot("Object area distribution"), nullptr);
}

TEST(ResultsCharts, OneLinePerRegionAndOneHistogramPerRegionWithDetections) {
    Frames f;
    ProjectState state;
    ResultsViewer viewer;
    analysis::Result r = handResult("/tmp/none");
    r.regions = {{3, 0, 0, 5, 5}, {1, 5, 0, 5, 5}};
    r.blobs = {blob(0, 3, 120), blob(5, 3, 180), blob(5, 3, 240)};
    state.publish(r);
    f.frame([&] { viewer.charts(state); });
    const chart::PlotState* count = chart::findPlot("Object count");
    const chart::PlotState* areas = chart::findPlot("Object area distribution");
    ASSERT_NE(count, nullptr);
    ASSERT_NE(areas, nullptr);
    EXPECT_EQ(count->legend, (std::vector<std::string>{"Region 1", "Region 3"}));
    EXPECT_EQ(count->drawnItems, 4); // a line and its sample dots per region
    EXPECT_EQ(areas->legend, (std::vector<std::string>{"Region 3"}));
    EXPECT_EQ(areas->x, (chart::Range{120, 240})); // the bins span the data
    EXPECT_NEAR(areas->y.min, 0.0, 1e-12);
    EXPECT_NEAR(areas->y.max, 1.1, 1e-12); // a tenth above the tallest bar
}

// Pointing at a bar of the area chart reads what it stands for, named and in units: an ordinary
// bin gave no readout of its own, and the one-value bar read "Region 1: 1521, 150".
TEST(ResultsCharts, ABarReadsItsAreaAndCount) {
    Frames f;
    ProjectState state;
    ResultsViewer viewer;
    analysis::Result r = handResult("/tmp/none");
    r.regions = {{1, 0, 0, 5, 5}, {2, 5, 0, 5, 5}, {3, 0, 5, 5, 5}, {4, 5, 5, 5, 5}};
    // Region 1: one object of 1521 px² in each frame; region 2: areas 100, 130, ..., 970.
    for (int frame : {0, 5, 10})
        r.blobs.push_back(blob(frame, 1, 1521));
    for (int i = 0; i < 30; ++i)
        r.blobs.push_back(blob(10, 2, 100.0f + 30.0f * static_cast<float>(i)));
    r.blobs.push_back(blob(0, 3, 500));
    r.blobs.push_back(blob(0, 4, 600));
    state.publish(r);
    const auto body = [&] { viewer.charts(state); };
    f.frame(body);
    const chart::PlotState* areas = chart::findPlot("Object area distribution");
    ASSERT_NE(areas, nullptr);
    const auto barOf = [&](const char* label, std::size_t nth) {
        std::size_t seen = 0;
        for (const chart::PlotState::Bar& bar : areas->bars)
            if (bar.label == label && seen++ == nth)
                return bar.box;
        ADD_FAILURE() << "no bar " << nth << " of " << label;
        return chart::Box{};
    };
    struct Case {
        const char* what;
        const char* label;
        std::size_t nth;
        const char* readout;
    };
    // Region 2's 30 bins over 100..970 are 29 wide, one area each; 1521 is past all of them.
    const Case cases[] = {
        {"the one-value bar", "Region 1", 0, "Region 1: area 1521 px\xC2\xB2, 3 detections"},
        {"an ordinary bin", "Region 2", 0, "Region 2: area 100 to 129 px\xC2\xB2, 1 detection"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const chart::Box bar = barOf(c.label, c.nth);
        f.harness.moveMouse(ImVec2(std::floor(bar.center().x), std::floor(bar.max.y - 3.0f)));
        f.frame(body);
        f.frame(body);
        EXPECT_EQ(areas->readout, c.readout);
    }
}

TEST(ResultsCharts, TheCountRangeIsSetOnFirstAppearanceAndTheTicksFollowEachResult) {
    Frames f;
    ProjectState state;
    ResultsViewer viewer;
    const auto body = [&] { viewer.charts(state); };
    analysis::Result r = handResult("/tmp/none");
    r.blobs = {blob(5, 0, 150)}; // largest count 1
    state.publish(r);
    f.frame(body);
    const chart::PlotState* count = chart::findPlot("Object count");
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(count->y, (chart::Range{0, 2}));
    EXPECT_EQ(count->yTicks, (std::vector<double>{0, 1, 2}));

    // A later result with 16 objects in one frame: the range stands, the step becomes 3.
    r.blobs.clear();
    for (int i = 0; i < 16; ++i)
        r.blobs.push_back(blob(10, 0, 100.0f + i));
    state.publish(r);
    f.frame(body);
    EXPECT_EQ(count->y, (chart::Range{0, 2}));
    EXPECT_EQ(count->yTicks, (std::vector<double>{0, 3, 6, 9, 12, 15, 18}));
    EXPECT_EQ(count->x, (chart::Range{0, 10}));
}

TEST(ResultsCharts, ChartsShareTheHeightAndKeep150PixelsInALowWindow) {
    struct Case {
        float window;
        float height;
    };
    // The harness window has 18 pixels of padding above and below; the charts start at its top.
    const Case cases[] = {{900.0f, (900.0f - 36.0f - 20.0f) * 0.5f}, {200.0f, 150.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.window);
        Frames f;
        ProjectState state;
        ResultsViewer viewer;
        analysis::Result r = handResult("/tmp/none");
        r.blobs = {blob(5, 0, 150)};
        state.publish(r);
        f.harness.frame([&] { viewer.charts(state); }, ImVec2(1000.0f, c.window));
        for (const char* title : {"Object count", "Object area distribution"}) {
            const chart::PlotState* plot = chart::findPlot(title);
            ASSERT_NE(plot, nullptr) << title;
            EXPECT_FLOAT_EQ(plot->frame.max.y - plot->frame.min.y, c.height) << title;
            EXPECT_FLOAT_EQ(plot->frame.max.x - plot->frame.min.x, 1000.0f - 40.0f) << title;
        }
    }
}

} // namespace

namespace {

// --- Overlay playback and mask browser on real runs of generated videos ------------------------

// Two runs made once per test program:
// - "squares": 320x240, 13 frames, sampled at 0, 5, 10; square A (side 30) at (10 + 3i, 40) in
//   region 1 (the left half), square B (side 24) at (280 - 3i, 150) in region 2 (the right
//   half); tracked, masks saved.
// - "trail": 420x240, 105 frames, sampled every second frame; one square (side 40) at
//   (5 + 3i, 100), no regions; tracked, masks saved (in "roi_0").
struct Runs {
    fixtures::TempDir dir;
    fs::path squaresClip, trailClip;
    analysis::Result squares, trail;
    Runs() {
        squaresClip = dir / "squares.avi";
        fixtures::writeVideo(squaresClip, 13, cv::Size(320, 240), 30.0, [](int i, cv::Mat& m) {
            cv::rectangle(m, cv::Rect(10 + 3 * i, 40, 30, 30), cv::Scalar::all(255), cv::FILLED);
            cv::rectangle(m, cv::Rect(280 - 3 * i, 150, 24, 24), cv::Scalar::all(255), cv::FILLED);
        });
        trailClip = dir / "trail.avi";
        fixtures::writeVideo(trailClip, 105, cv::Size(420, 240), 30.0, [](int i, cv::Mat& m) {
            cv::rectangle(m, cv::Rect(5 + 3 * i, 100, 40, 40), cv::Scalar::all(255), cv::FILLED);
        });
        std::atomic<bool> cancel{false};
        squares = analysis::run(squaresClip.string(), fixtures::whiteObjects(5),
                                {{1, 0, 0, 160, 240}, {2, 160, 0, 160, 240}}, true, true, cancel,
                                nullptr);
        trail = analysis::run(trailClip.string(), fixtures::whiteObjects(2), {}, true, true, cancel,
                              nullptr);
    }
};

const Runs& runs() {
    static const Runs made;
    return made;
}

// A project state showing `result` of `clip`, and the video engine that shows the clip (with
// the display texture when `texture` is set; that needs a current OpenGL context).
struct Shown {
    ProjectState state;
    VideoEngine video;
    Shown(const fs::path& clip, const analysis::Result& result, bool texture) {
        video.createsTexture = texture;
        EXPECT_TRUE(video.loadVideo(clip.string()));
        state.resetForVideo(clip.string(), video.getTotalFrames(), video.getFPS(), video.getWidth(),
                            video.getHeight());
        state.publish(result);
    }
};

// The picture last uploaded through ui::image, as 8-bit BGR.
cv::Mat uploaded(VideoEngine& video) {
    cv::Mat bgr;
    cv::cvtColor(fixtures::readTexture(video.getTextureID()), bgr, cv::COLOR_RGBA2BGR);
    return bgr;
}

// Pixels of `picture` inside `box` that are within 3 of `bgr` on every channel.
int countColor(const cv::Mat& picture, cv::Rect box, const cv::Scalar& bgr) {
    int n = 0;
    box &= cv::Rect(0, 0, picture.cols, picture.rows);
    for (int y = box.y; y < box.y + box.height; ++y)
        for (int x = box.x; x < box.x + box.width; ++x)
            n += uitest::near(picture.at<cv::Vec3b>(y, x), bgr, 3);
    return n;
}

TEST(ResultsOverlay, TheRunsSampledWhatTheTestsExpect) {
    const Runs& r = runs();
    EXPECT_EQ(r.squares.processedFrames, (std::vector<int>{0, 5, 10}));
    EXPECT_EQ(r.squares.blobs.size(), 6u);
    EXPECT_EQ(r.trail.processedFrames.size(), 53u); // 0, 2, ..., 104
    EXPECT_EQ(r.trail.trajectories.size(), 53u);
    EXPECT_TRUE(fs::exists(ResultsViewer::maskPath(r.squares.runFolder, 2, 10)));
    EXPECT_TRUE(fs::exists(ResultsViewer::maskPath(r.trail.runFolder, 0, 100)));
}

TEST(ResultsOverlay, SampleButtonsMoveToTheNeighbouringSampleAndPause) {
    struct Case {
        int from;
        const char* button;
        int to;
    };
    const Case cases[] = {
        {0, "Previous sample", 0}, {0, "Next sample", 5},       {7, "Previous sample", 5},
        {7, "Next sample", 10},    {12, "Previous sample", 10}, {12, "Next sample", 10},
        {5, "Previous sample", 0}, {5, "Next sample", 10},
    };
    const Runs& r = runs();
    for (const bool masks : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.from << " " << c.button << " masks " << masks);
            Frames f;
            Shown shown(r.squaresClip, r.squares, false);
            ResultsViewer viewer;
            shown.state.currentFrame = c.from;
            shown.video.play();
            press(
                f, [&] { viewer.overlay(shown.state, shown.video, masks); }, {}, c.button);
            EXPECT_EQ(shown.state.currentFrame, c.to);
            EXPECT_FALSE(shown.video.isPlaying());
        }
}

TEST(ResultsOverlay, RunsWithoutSamplesAndFramesThatDoNotDecode) {
    const Runs& r = runs();
    for (const bool masks : {false, true}) {
        SCOPED_TRACE(masks);
        Frames f;
        Shown shown(r.squaresClip, r.squares, false);
        ResultsViewer viewer;
        // Past the end of the clip: nothing to show, and no mask looked up.
        shown.state.currentFrame = 500;
        std::string text = f.frame([&] { viewer.overlay(shown.state, shown.video, masks); });
        EXPECT_TRUE(has(text, "This frame could not be decoded.")) << text;
        EXPECT_EQ(viewer.savedMaskFrame, -1);
        // A run stopped before its first sample.
        analysis::Result empty = r.squares;
        empty.processedFrames.clear();
        shown.state.publish(empty);
        text = f.frame([&] { viewer.overlay(shown.state, shown.video, masks); });
        EXPECT_TRUE(has(text, "No processed frames in this run.")) << text;
        EXPECT_FALSE(has(text, "Next sample"));
    }
}

TEST(ResultsOverlay, BoxesCirclesAndOutlinesOnASampledFrame) {
    fixtures::GlWindow gl;
    ASSERT_TRUE(gl.ok()) << gl.error();
    const Runs& r = runs();
    Frames f;
    Shown shown(r.squaresClip, r.squares, true);
    ResultsViewer viewer;
    shown.state.currentFrame = 5;
    const std::string text = f.frame([&] { viewer.overlay(shown.state, shown.video, false); });
    EXPECT_TRUE(has(text, "Show trails"));
    EXPECT_FALSE(has(text, "not sampled"));
    const cv::Mat canvas = uploaded(shown.video);
    ASSERT_EQ(canvas.size(), cv::Size(320, 240));
    for (const analysis::Blob& b : shown.state.lookups.blobsByFrame.at(5)) {
        SCOPED_TRACE(b.regionId);
        // The left edge of the box, two pixels wide, in the region's colour.
        EXPECT_GT(countColor(canvas, cv::Rect(b.bbox.x, b.bbox.y + 5, 1, b.bbox.height - 10),
                             ui::regionBGR(b.regionId)),
                  b.bbox.height - 12);
    }
    // Region outlines, one pixel wide, drawn last: region 2's left edge is column 160.
    EXPECT_GT(countColor(canvas, cv::Rect(160, 0, 1, 240), ui::regionBGR(2)), 200);
    EXPECT_EQ(countColor(canvas, cv::Rect(161, 100, 1, 40), ui::regionBGR(2)), 0);
    // The decoded frame itself was not drawn on.
    const cv::Mat frame = shown.video.getFrame(5);
    EXPECT_EQ(countColor(frame, cv::Rect(0, 0, 320, 240), ui::regionBGR(2)), 0);
}

TEST(ResultsOverlay, CirclesAndLabelsSitOnTheRoundedPoint) {
    // One black frame and points given by hand: (100.5, 40.5) rounds to (100, 40), halves to
    // even; (101.5, 140.5) to (102, 140). So the tab draws what the engine draws for points on
    // those pixels themselves. Labels start 12 pixels right with their baseline at the point's
    // height.
    fixtures::GlWindow gl;
    ASSERT_TRUE(gl.ok()) << gl.error();
    fixtures::TempDir dir;
    const fs::path clip = dir / "black.avi";
    fixtures::writeVideo(clip, 1, cv::Size(320, 240), 30.0, [](int, cv::Mat&) {});
    analysis::Result result;
    result.runFolder = (dir / "run").string();
    result.processedFrames = {0};
    result.tracking = true;
    result.trajectories = {{1, 0, 100.5f, 40.5f, 50, 0}, {2, 0, 101.5f, 140.5f, 50, 0}};
    Frames f;
    Shown shown(clip, result, true);
    ResultsViewer viewer;
    f.frame([&] { viewer.overlay(shown.state, shown.video, false); });
    analysis::Result rounded = result;
    rounded.trajectories = {{1, 0, 100, 40, 50, 0}, {2, 0, 102, 140, 50, 0}};
    cv::Mat expected = shown.video.getFrame(0).clone();
    analysis::drawRunFrame(expected, rounded, analysis::lookupsOf(rounded), 0,
                           analysis::OverlayStyle{});
    const cv::Mat canvas = uploaded(shown.video);
    cv::Mat diff;
    cv::absdiff(canvas, expected, diff);
    EXPECT_EQ(cv::countNonZero(diff.reshape(1)), 0);
    // The dot on each rounded point in its identity's colour.
    EXPECT_TRUE(uitest::near(canvas.at<cv::Vec3b>(40, 100), ui::regionBGR(1), 3));
    EXPECT_TRUE(uitest::near(canvas.at<cv::Vec3b>(140, 102), ui::regionBGR(2), 3));
    // The label of object 1 on black (its dark edge does not show): ink from 10 pixels right of
    // the point, nothing below its baseline.
    const auto ink = [&](cv::Rect box) {
        cv::Mat grey;
        cv::cvtColor(canvas(box), grey, cv::COLOR_BGR2GRAY);
        return cv::countNonZero(grey > 60);
    };
    EXPECT_GT(ink(cv::Rect(110, 28, 10, 13)), 5);
    EXPECT_EQ(ink(cv::Rect(109, 42, 12, 8)), 0);
}

TEST(ResultsOverlay, TrailsCoverTheLastSixtyFrames) {
    fixtures::GlWindow gl;
    ASSERT_TRUE(gl.ok()) << gl.error();
    const Runs& r = runs();
    Frames f;
    Shown shown(r.trailClip, r.trail, true);
    ResultsViewer viewer;
    const auto& points = shown.state.lookups.pointsByObject.at(1);
    const auto pointAt = [&](int frame) {
        for (const analysis::Trajectory& p : points)
            if (p.frame == frame)
                return cv::Point(static_cast<int>(std::nearbyint(p.x)),
                                 static_cast<int>(std::nearbyint(p.y)));
        ADD_FAILURE() << "no point at frame " << frame;
        return cv::Point();
    };
    const cv::Scalar color = ui::regionBGR(1);
    const auto draw = [&](int frame) {
        shown.state.currentFrame = frame;
        const std::string text = f.frame([&] { viewer.overlay(shown.state, shown.video, false); });
        return std::pair{text, uploaded(shown.video)};
    };
    const auto on = [&](const cv::Mat& canvas, cv::Point p) {
        return uitest::near(canvas.at<cv::Vec3b>(p), color, 3);
    };

    // Frame 100: the trail runs through the points of frames 40 to 100; 38 is left out.
    auto [text, canvas] = draw(100);
    EXPECT_TRUE(on(canvas, pointAt(40)));
    EXPECT_TRUE(on(canvas, pointAt(70)));
    EXPECT_FALSE(on(canvas, pointAt(38)));
    EXPECT_FALSE(on(canvas, pointAt(38) + cv::Point(2, 0)));
    // The box's top edge (row 100) is drawn on a sampled frame.
    EXPECT_GT(countColor(canvas, cv::Rect(300, 99, 60, 3), color), 30);

    const int solidEdge = countColor(canvas, cv::Rect(300, 99, 60, 3), color);

    // Frame 101 was not sampled: the hint, the trail of frames 41 to 101 (its points 42 to 100),
    // and frame 100's box, dashed: its top edge in part.
    std::tie(text, canvas) = draw(101);
    EXPECT_TRUE(has(text, "This frame was not sampled. Use Next sample or Previous sample to "
                          "inspect measurements."));
    EXPECT_TRUE(on(canvas, pointAt(42)));
    EXPECT_FALSE(on(canvas, pointAt(40)));
    const int dashedEdge = countColor(canvas, cv::Rect(300, 99, 60, 3), color);
    EXPECT_GT(dashedEdge, solidEdge / 3);
    EXPECT_LT(dashedEdge, solidEdge * 4 / 5);
    // Frame 100's marker: its dot on frame 100's point.
    EXPECT_TRUE(on(canvas, pointAt(100)));

    // Frame 0: the object's only point makes no trail, only its marker.
    std::tie(text, canvas) = draw(0);
    EXPECT_TRUE(on(canvas, pointAt(0)));
    EXPECT_FALSE(on(canvas, pointAt(0) + cv::Point(-12, 0))) << "nothing left of its ring";

    // Trails switched off.
    viewer.showTrails = false;
    std::tie(text, canvas) = draw(100);
    EXPECT_FALSE(on(canvas, pointAt(70)));
}

// The tab and the exported video draw the same pixels for the same frame, sampled or not, with the
// default trails and with the trail length chosen in the window (on the trail run, sampled every
// second frame: 0.1 s is 3 frames at 30 per second, so frame 10's trail reaches back to frame 8
// only, not to frame 0): the video written with a codec that
// keeps every pixel (FFV1, through the engine's list of encoders), each of its frames read back
// and set against what the tab uploaded for that frame.
TEST(ResultsOverlay, TheTabAndTheExportedVideoDrawTheSamePixels) {
    fixtures::GlWindow gl;
    ASSERT_TRUE(gl.ok()) << gl.error();
    const Runs& r = runs();
    for (const double trailSeconds : {0.0, 0.1}) {
        SCOPED_TRACE(trailSeconds);
        fixtures::TempDir dir;
        const std::vector<analysis::detail::OverlayCodec> saved = analysis::detail::overlayCodecs;
        analysis::detail::overlayCodecs = {
            {"FFV1", cv::VideoWriter::fourcc('F', 'F', 'V', '1'), ".avi", cv::CAP_FFMPEG, false}};
        const std::atomic<bool> cancel{false};
        analysis::OverlayOptions options;
        options.trailSeconds = trailSeconds;
        const analysis::OverlayOutcome outcome = analysis::exportOverlay(
            r.trail, (dir / "overlay.avi").string(), options, cancel, nullptr);
        analysis::detail::overlayCodecs = saved;
        ASSERT_EQ(outcome.lastFrame, 104);
        cv::VideoCapture exported(outcome.path);

        Frames f;
        Shown shown(r.trailClip, r.trail, true);
        shown.state.overlayOptions.trailSeconds = trailSeconds; // as the window's slider sets it
        ResultsViewer viewer;
        for (int frame = 0; frame <= 20; ++frame) {
            SCOPED_TRACE(frame);
            cv::Mat written;
            ASSERT_TRUE(exported.read(written));
            shown.state.currentFrame = frame;
            f.frame([&] { viewer.overlay(shown.state, shown.video, false); });
            cv::Mat diff;
            cv::absdiff(uploaded(shown.video), written, diff);
            EXPECT_EQ(cv::countNonZero(diff.reshape(1)), 0);
        }
    }
}

TEST(ResultsMasks, TheSavedMaskIsBlendedInTheRegionsColour) {
    fixtures::GlWindow gl;
    ASSERT_TRUE(gl.ok()) << gl.error();
    const Runs& r = runs();
    Frames f;
    Shown shown(r.squaresClip, r.squares, true);
    ResultsViewer viewer;
    const auto body = [&] { viewer.drawUI(shown.state, shown.video); };
    f.frame(body);
    EXPECT_EQ(viewer.selectedRegion, 1);
    // Region 2 of frame 10, read from "roi_2/masks/mask_frame_00010.png".
    viewer.selectedRegion = 2;
    shown.state.currentFrame = 10;
    const auto draw = [&] {
        return f.frame([&] { viewer.overlay(shown.state, shown.video, true); });
    };
    std::string text = draw();
    EXPECT_FALSE(has(text, "No saved mask")) << text;
    EXPECT_EQ(viewer.savedMaskFrame, 10);
    EXPECT_EQ(viewer.savedMaskRegion, 2);
    ASSERT_EQ(viewer.savedMask.size(), cv::Size(160, 240));
    const cv::Mat mask = cv::imread(ResultsViewer::maskPath(r.squares.runFolder, 2, 10).string(),
                                    cv::IMREAD_GRAYSCALE);
    const cv::Mat frame = shown.video.getFrame(10).clone();
    const cv::Mat canvas = uploaded(shown.video);
    const cv::Scalar color = ui::regionBGR(2);
    int blended = 0, worst = 0;
    // Inside the region, away from its one-pixel outline: mask pixels are 55% frame and 45%
    // region colour, all others the frame as decoded.
    for (int y = 1; y < 239; ++y)
        for (int x = 161; x < 319; ++x) {
            const cv::Vec3b in = frame.at<cv::Vec3b>(y, x), out = canvas.at<cv::Vec3b>(y, x);
            const bool masked = mask.at<uchar>(y, x - 160) != 0;
            blended += masked;
            for (int c = 0; c < 3; ++c) {
                const double want = masked ? 0.55 * in[c] + 0.45 * color[c] : in[c];
                worst = std::max(worst, static_cast<int>(std::abs(out[c] - want) + 0.5));
            }
        }
    EXPECT_GT(blended, 400); // square B, 24 x 24
    EXPECT_LE(worst, 1);
    // Region 1 is left alone apart from its outline.
    EXPECT_EQ(countColor(canvas, cv::Rect(1, 1, 158, 238), ui::regionBGR(1)), 0);
}

TEST(ResultsMasks, AFileIsReadOncePerFrameAndRegion) {
    fixtures::GlWindow gl;
    ASSERT_TRUE(gl.ok()) << gl.error();
    const Runs& r = runs();
    // A copy of the run folder's masks to change under the panel.
    fixtures::TempDir dir;
    fs::copy(r.squares.runFolder, dir / "run", fs::copy_options::recursive);
    analysis::Result result = r.squares;
    result.runFolder = (dir / "run").string();
    Frames f;
    Shown shown(r.squaresClip, result, true);
    ResultsViewer viewer;
    f.frame([&] { viewer.drawUI(shown.state, shown.video); });
    shown.state.currentFrame = 5;
    const auto draw = [&] {
        return f.frame([&] { viewer.overlay(shown.state, shown.video, true); });
    };
    const fs::path five = ResultsViewer::maskPath(result.runFolder, 1, 5);
    const fs::path ten = ResultsViewer::maskPath(result.runFolder, 1, 10);
    draw();
    ASSERT_EQ(viewer.savedMask.size(), cv::Size(160, 240));

    // Replaced by an image of another size: the same key does not read the file again ...
    cv::imwrite(five.string(), cv::Mat(20, 20, CV_8UC1, cv::Scalar(255)));
    std::string text = draw();
    EXPECT_EQ(viewer.savedMask.size(), cv::Size(160, 240));
    EXPECT_FALSE(has(text, "dimensions"));
    // ... another key does, and the wrong size is refused, the frame shown unblended.
    shown.state.currentFrame = 10;
    draw();
    shown.state.currentFrame = 5;
    text = draw();
    EXPECT_EQ(viewer.savedMask.size(), cv::Size(20, 20));
    EXPECT_TRUE(has(text, "Saved mask dimensions do not match this run's region.")) << text;
    const cv::Mat frame = shown.video.getFrame(5).clone();
    cv::Mat diff;
    cv::absdiff(uploaded(shown.video)(cv::Rect(1, 1, 158, 238)), frame(cv::Rect(1, 1, 158, 238)),
                diff);
    EXPECT_EQ(cv::countNonZero(diff.reshape(1)), 0);

    // A missing file: the hint, an empty mask, and the key kept, so a file that appears later
    // is not looked for until the key changes.
    fs::remove(ten);
    shown.state.currentFrame = 10;
    text = draw();
    EXPECT_TRUE(has(text, "No saved mask for this sample. Enable Save binary masks before running "
                          "analysis."))
        << text;
    EXPECT_TRUE(viewer.savedMask.empty());
    EXPECT_EQ(viewer.savedMaskFrame, 10);
    EXPECT_EQ(viewer.savedMaskRegion, 1);
    cv::imwrite(ten.string(), cv::Mat(240, 160, CV_8UC1, cv::Scalar(255)));
    EXPECT_TRUE(has(draw(), "No saved mask"));
    viewer.selectedRegion = 2;
    draw();
    viewer.selectedRegion = 1;
    EXPECT_FALSE(has(draw(), "No saved mask"));
    EXPECT_EQ(viewer.savedMask.size(), cv::Size(160, 240));
}

TEST(ResultsMasks, WholeFrameRunsAndRunsWithoutMasks) {
    fixtures::GlWindow gl;
    ASSERT_TRUE(gl.ok()) << gl.error();
    const Runs& r = runs();
    {
        // No regions: "Full frame", masks from "roi_0", blended over the whole frame.
        Frames f;
        Shown shown(r.trailClip, r.trail, true);
        ResultsViewer viewer;
        shown.state.currentFrame = 50;
        std::string text = f.frame([&] { viewer.drawUI(shown.state, shown.video); });
        press(
            f, [&] { viewer.drawUI(shown.state, shown.video); }, {"ResultTabs"}, "Mask browser");
        text = f.frame([&] { viewer.drawUI(shown.state, shown.video); });
        EXPECT_TRUE(has(text, "Full frame")) << text;
        EXPECT_EQ(viewer.savedMaskRegion, 0);
        EXPECT_EQ(viewer.savedMask.size(), cv::Size(420, 240));
        // The square of frame 50 at (155, 100), 40 x 40, tinted.
        const cv::Mat canvas = uploaded(shown.video);
        const cv::Vec3b tinted = canvas.at<cv::Vec3b>(120, 175);
        const cv::Scalar color = ui::regionBGR(0);
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(tinted[c], 0.55 * 255 + 0.45 * color[c], 3) << c;
        // The combo offers only "Full frame" for such a run.
        f.frame([&] {
            ImGui::PushID("ResultTabs");
            ImGui::PushID("Mask browser");
            ImGui::ActivateItemByID(ImGui::GetID("##region"));
            ImGui::PopID();
            ImGui::PopID();
            viewer.drawUI(shown.state, shown.video);
        });
        text = f.frame([&] { viewer.drawUI(shown.state, shown.video); });
        EXPECT_FALSE(has(text, "Region ")) << text;
        // The preview and the one item.
        EXPECT_NE(text.find("Full frame", text.find("Full frame") + 1), std::string::npos) << text;
    }
    {
        // A run without "Save binary masks": the hint on every sampled frame.
        fixtures::TempDir dir;
        analysis::Result result = r.squares;
        result.runFolder = (dir / "run").string();
        Frames f;
        Shown shown(r.squaresClip, result, true);
        ResultsViewer viewer;
        f.frame([&] { viewer.drawUI(shown.state, shown.video); });
        for (int frame : {0, 5, 10}) {
            shown.state.currentFrame = frame;
            const std::string text =
                f.frame([&] { viewer.overlay(shown.state, shown.video, true); });
            EXPECT_TRUE(has(text, "No saved mask for this sample.")) << frame;
        }
        // The combo offers one item per region and no "Full frame".
        const auto openCombo = [&] {
            f.frame([&] {
                ImGui::ActivateItemByID(ImGui::GetID("##region"));
                viewer.overlay(shown.state, shown.video, true);
            });
            return f.frame([&] { viewer.overlay(shown.state, shown.video, true); });
        };
        const std::string items = openCombo();
        EXPECT_TRUE(has(items, "Region 2")) << items;
        EXPECT_FALSE(has(items, "Full frame")) << items;
        ImGui::GetIO().AddKeyEvent(ImGuiKey_Escape, true);
        f.frame([&] { viewer.overlay(shown.state, shown.video, true); });
        ImGui::GetIO().AddKeyEvent(ImGuiKey_Escape, false);
        f.frame([&] { viewer.overlay(shown.state, shown.video, true); });

        // An unsampled frame looks nothing up.
        viewer.savedMaskFrame = -1;
        shown.state.currentFrame = 3;
        const std::string text = f.frame([&] { viewer.overlay(shown.state, shown.video, true); });
        EXPECT_TRUE(has(text, "This frame was not sampled.")) << text;
        EXPECT_FALSE(has(text, "No saved mask"));
        EXPECT_EQ(viewer.savedMaskFrame, -1);
    }
}

// A result whose region does not lie inside the frame shown (its mask fits the region): it is
// refused like a mask of the wrong size instead of failing inside OpenCV.
TEST(ResultsMasks, ARegionOutsideTheFrameIsNotBlended) {
    const Runs& r = runs();
    fixtures::TempDir dir;
    analysis::Result result = r.squares;
    result.runFolder = (dir / "run").string();
    result.regions = {{3, 300, 0, 100, 240}}; // 320 pixels wide clip
    fs::create_directories(dir / "run" / "roi_3" / "masks");
    cv::imwrite(ResultsViewer::maskPath(result.runFolder, 3, 5).string(),
                cv::Mat(240, 100, CV_8UC1, cv::Scalar(255)));
    Frames f;
    Shown shown(r.squaresClip, result, false);
    ResultsViewer viewer;
    f.frame([&] { viewer.drawUI(shown.state, shown.video); });
    shown.state.currentFrame = 5;
    const std::string text = f.frame([&] { viewer.overlay(shown.state, shown.video, true); });
    EXPECT_EQ(viewer.savedMask.size(), cv::Size(100, 240));
    EXPECT_TRUE(has(text, "Saved mask dimensions do not match this run's region.")) << text;
}

// A run folder whose region folder may not be searched: the existence test fails with a
// permission error, which reads as a missing file instead of ending the frame. As root the
// frame is drawn in a child process that gives up its rights first (no texture there).
TEST(ResultsMasks, AFolderThatCannotBeSearchedReadsAsNoMask) {
    const Runs& r = runs();
    fixtures::TempDir dir;
    fs::copy(r.squares.runFolder, dir / "run", fs::copy_options::recursive);
    analysis::Result result = r.squares;
    result.runFolder = (dir / "run").string();
    Frames f;
    Shown shown(r.squaresClip, result, false);
    ResultsViewer viewer;
    f.frame([&] { viewer.drawUI(shown.state, shown.video); });
    shown.state.currentFrame = 5;
    fs::permissions(dir / "run" / "roi_1", fs::perms::none);
    // 0: the hint and an empty mask; 1: something else.
    const auto attempt = [&] {
        const std::string text = f.frame([&] { viewer.overlay(shown.state, shown.video, true); });
        return has(text, "No saved mask for this sample.") && viewer.savedMask.empty() &&
                       viewer.savedMaskFrame == 5
                   ? 0
                   : 1;
    };
    EXPECT_EQ(fixtures::unprivileged(attempt), 0);
    fs::permissions(dir / "run" / "roi_1", fs::perms::owner_all);
}

} // namespace

namespace {

// --- Every tab of a real run of a real clip, rendered ------------------------------------------

// People walking, 768x576 (Debian's opencv-doc package).
const char* const kRealClip = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";

// Where to keep the rendered pictures, or "" to keep none.
std::string shotPath(const char* name) {
    const char* folder = std::getenv("PELLORIN_RESULTS_SHOTS");
    return folder ? (fs::path(folder) / name).string() : std::string();
}

TEST(ResultsRender, EveryTabOfARealRun) {
    if (!fs::exists(kRealClip))
        GTEST_SKIP() << kRealClip << " is not installed (package opencv-doc)";
    fixtures::TempDir dir;
    const fs::path clip = dir / "vtest.avi";
    fs::copy_file(kRealClip, clip);

    // A background model of the first 100 frames, cleaned and joined into whole people, in two
    // regions (left and right half), tracked, with masks saved.
    analysis::Settings s;
    s.source = analysis::BackgroundModel;
    s.morphology = {analysis::MorphStep{2, 2, 3, 1, true}, analysis::MorphStep{3, 2, 15, 1, true}};
    s.minArea = 400;
    s.frameStep = 3;
    const std::vector<analysis::Region> regions{{1, 0, 0, 384, 576}, {2, 384, 0, 384, 576}};
    std::atomic<bool> cancel{false};
    analysis::Result result = analysis::run(clip.string(), s, regions, true, true, cancel, nullptr);
    ASSERT_FALSE(result.blobs.empty());
    ASSERT_FALSE(result.trajectories.empty());

    fixtures::GlWindow gl(1400, 950, true);
    ASSERT_TRUE(gl.ok()) << gl.error();
    uitest::RealFrames frames(gl);
    ASSERT_TRUE(frames.ready());
    chart::createContext();
    ProjectState state;
    VideoEngine video;
    ASSERT_TRUE(video.loadVideo(clip.string()));
    state.resetForVideo(clip.string(), video.getTotalFrames(), video.getFPS(), video.getWidth(),
                        video.getHeight());
    state.publish(std::move(result));
    state.currentFrame = 300;
    ResultsViewer viewer;

    const char* tab = nullptr;
    const auto body = [&] {
        if (tab != nullptr) {
            ImGui::PushID("ResultTabs");
            ImGui::ActivateItemByID(ImGui::GetID(tab));
            ImGui::PopID();
            tab = nullptr;
        }
        viewer.drawUI(state, video);
    };
    struct Shot {
        const char* tab;
        const char* file;
    };
    for (const Shot& shot :
         {Shot{"Charts", "results_charts.png"}, Shot{"Summary", "results_summary.png"},
          Shot{"Overlay playback", "results_overlay.png"},
          Shot{"Mask browser", "results_masks.png"},
          Shot{"Export & settings", "results_export.png"}}) {
        SCOPED_TRACE(shot.tab);
        tab = shot.tab;
        const cv::Mat picture = frames.render(body, 6);
        ASSERT_FALSE(picture.empty());
        if (const std::string path = shotPath(shot.file); !path.empty())
            cv::imwrite(path, picture);
        if (std::string(shot.tab) == "Charts") {
            // Both regions' colours are on screen (lines, dots, bars).
            int region1 = 0, region2 = 0;
            for (int y = 0; y < picture.rows; ++y)
                for (int x = 0; x < picture.cols; ++x) {
                    const cv::Vec3b p = picture.at<cv::Vec3b>(y, x);
                    region1 += uitest::near(p, ui::regionBGR(1), 3);
                    region2 += uitest::near(p, ui::regionBGR(2), 3);
                }
            EXPECT_GT(region1, 100);
            EXPECT_GT(region2, 100);

            // As a user would: three wheel notches over the count chart, and "Region 2"
            // switched off in the histogram's legend; the pointer then rests on the count chart.
            const chart::PlotState* count = chart::findPlot("Object count");
            const chart::PlotState* areas = chart::findPlot("Object area distribution");
            ASSERT_NE(count, nullptr);
            ASSERT_NE(areas, nullptr);
            const chart::Range before = count->x;
            const ImVec2 over = count->area.center();
            SDL_WarpMouseInWindow(gl.window(), over.x, over.y);
            frames.render(body, 2);
            ImGui::GetIO().AddMouseWheelEvent(0.0f, 3.0f);
            frames.render(body, 2);
            ASSERT_EQ(areas->legendRows.size(), 2u);
            const ImVec2 row = areas->legendRows[1].center();
            SDL_WarpMouseInWindow(gl.window(), row.x, row.y);
            frames.render(body, 2);
            ImGui::GetIO().AddMouseButtonEvent(0, true);
            ImGui::GetIO().AddMouseButtonEvent(0, false);
            frames.render(body, 2);
            SDL_WarpMouseInWindow(gl.window(), over.x + 40.0f, over.y);
            const cv::Mat used = frames.render(body, 3);
            if (const std::string path = shotPath("results_charts_used.png"); !path.empty())
                cv::imwrite(path, used);
            EXPECT_NEAR(count->x.size(), before.size() * 0.512, 1e-6); // 0.8 cubed
            EXPECT_EQ(areas->hidden, (std::vector<std::string>{"Region 2"}));
            EXPECT_EQ(countColor(used, cv::Rect(0, 0, used.cols, used.rows), ui::regionBGR(2)) > 0,
                      true); // still in the count chart
        }
    }
    chart::destroyContext();
    video.unload();
}

// Columns of `row` of `picture` between x0 and x1 that show region 1's colour (or its fill over
// the plot): green well above red and above blue, which neither the grey of the plot nor region
// 2's blue has. Returns the first and last such column in `first` and `last`, and their count.
int tealColumns(const cv::Mat& picture, int row, int x0, int x1, int& first, int& last) {
    int n = 0;
    first = last = -1;
    for (int x = std::max(x0, 0); x <= std::min(x1, picture.cols - 1); ++x) {
        const cv::Vec3b p = picture.at<cv::Vec3b>(row, x); // B, G, R
        if (p[1] > p[2] + 50 && p[1] > p[0] + 10) {
            if (first < 0)
                first = x;
            last = x;
            ++n;
        }
    }
    return n;
}

TEST(ResultsRender, ARegionWhoseObjectsAllHaveOneAreaShowsItsBar) {
    // A fixed 21 x 21 square (polygon area 20 x 20 = 400) on the left, in every one of 12
    // frames; in "both.avi" also a square on the right growing from side 12 to 23 (areas
    // 11² = 121 to 22² = 484: 30 bins 12.1 wide).
    fixtures::TempDir dir;
    const auto write = [&](const char* name, bool growing) {
        fixtures::writeVideo(dir / name, 12, cv::Size(320, 240), 30.0, [&](int i, cv::Mat& m) {
            cv::rectangle(m, cv::Rect(40, 100, 21, 21), cv::Scalar::all(255), cv::FILLED);
            if (growing)
                cv::rectangle(m, cv::Rect(200, 60, 12 + i, 12 + i), cv::Scalar::all(255),
                              cv::FILLED);
        });
    };
    write("both.avi", true);
    write("one.avi", false);
    struct Case {
        const char* clip;
        std::vector<analysis::Region> regions;
        int region;        // the id whose areas are all 400
        double width;      // its bar's width in area units
        const char* label; // of that histogram
        const char* shot;
    };
    const Case cases[] = {
        {"both.avi",
         {{1, 0, 0, 160, 240}, {2, 160, 0, 160, 240}},
         1,
         363.0 / 30,
         "Region 1",
         "results_one_area_beside.png"},
        // Alone, the plot fits a fifth of the value around it (360..440) and the bar is a
        // thirtieth of that.
        {"one.avi", {}, 0, 80.0 / 30, "Full frame", "results_one_area_alone.png"},
    };

    fixtures::GlWindow gl(1400, 950, true);
    ASSERT_TRUE(gl.ok()) << gl.error();
    uitest::RealFrames frames(gl);
    ASSERT_TRUE(frames.ready());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clip);
        std::atomic<bool> cancel{false};
        const analysis::Result result =
            analysis::run((dir / c.clip).string(), fixtures::whiteObjects(1), c.regions, true,
                          false, cancel, nullptr);
        uitest::RealCharts charts;
        ProjectState state;
        state.publish(result);
        ASSERT_EQ(state.areasByRegion[c.region], std::vector<float>(12, 400.0f));
        if (c.region == 1) {
            const std::vector<float>& growing = state.areasByRegion[2];
            ASSERT_EQ(growing.size(), 12u);
            ASSERT_EQ(*std::min_element(growing.begin(), growing.end()), 121.0f);
            ASSERT_EQ(*std::max_element(growing.begin(), growing.end()), 484.0f);
        }
        ResultsViewer viewer;
        const auto body = [&] { viewer.charts(state); };
        const cv::Mat picture = frames.render(body);
        ASSERT_FALSE(picture.empty());
        if (const std::string path = shotPath(c.shot); !path.empty())
            cv::imwrite(path, picture);

        // On a row 60% up the data area (above the growing square's short bars, below the
        // legend), the bar's columns are where its width and the value put them.
        const chart::PlotState* areas = chart::findPlot("Object area distribution");
        ASSERT_NE(areas, nullptr);
        const chart::Box area = areas->area;
        const auto sx = [&](double v) {
            return chart::toScreen(v, areas->x, area.min.x, area.max.x);
        };
        const double pixels = c.width * (area.max.x - area.min.x) / areas->x.size();
        const int row = static_cast<int>(area.max.y - (area.max.y - area.min.y) * 0.6f);
        int first = 0, last = 0;
        const int n = tealColumns(picture, row, static_cast<int>(area.min.x) + 2,
                                  static_cast<int>(area.max.x) - 2, first, last);
        EXPECT_GT(pixels, 40.0);
        EXPECT_NEAR(n, pixels, 2.0);
        EXPECT_NEAR(last - first + 1, pixels, 2.0);
        EXPECT_NEAR((first + last + 1) * 0.5, sx(400), 1.5);
        // Beside the growing square, the range is the growing square's own: the bar lies inside.
        if (c.region == 1) {
            EXPECT_NEAR(areas->x.min, 121, 1e-9);
            EXPECT_NEAR(areas->x.max, 484, 1e-9);
        }

        // The pointer a quarter into the bar from its left: the readout gives the value itself.
        const ImVec2 at(static_cast<float>(first + (last - first) / 4), static_cast<float>(row));
        SDL_WarpMouseInWindow(gl.window(), at.x, at.y);
        const cv::Mat hovered = frames.render(body, 3);
        if (const std::string path = shotPath((std::string("hover_") + c.shot).c_str());
            !path.empty())
            cv::imwrite(path, hovered);
        EXPECT_EQ(areas->readout, std::string(c.label) + ": area 400 px\xC2\xB2, 12 detections");
        SDL_WarpMouseInWindow(gl.window(), 5.0f, 5.0f);
        frames.render(body, 2);
    }
}

// --- Long runs ---------------------------------------------------------------------------------

// A long tracking run made by hand: frames 0 to n - 1 all sampled, four regions (the quarters of
// a 640 x 480 frame); each region's count wanders between 0 and 6, one step up or down at about
// one frame in five, and each filled slot holds one object, whose id is new whenever the slot
// fills again. A small generator of our own, so the run is the same everywhere.
analysis::Result longRun(int n) {
    analysis::Result r;
    r.videoPath = "/videos/long.avi";
    r.runFolder = "/tmp/none";
    r.tracking = true;
    r.regions = {
        {1, 0, 0, 320, 240}, {2, 320, 0, 320, 240}, {3, 0, 240, 320, 240}, {4, 320, 240, 320, 240}};
    std::uint32_t state = 11;
    int filled[4] = {3, 3, 3, 3};
    int ids[4][6] = {};
    int next = 1;
    for (int q = 0; q < 4; ++q)
        for (int s = 0; s < 3; ++s)
            ids[q][s] = next++;
    for (int f = 0; f < n; ++f) {
        r.processedFrames.push_back(f);
        for (int q = 0; q < 4; ++q) {
            state = state * 1664525u + 1013904223u;
            const std::uint32_t roll = (state >> 16) % 10;
            if (roll == 0 && filled[q] < 6)
                ids[q][filled[q]++] = next++;
            else if (roll == 1 && filled[q] > 0)
                --filled[q];
            const analysis::Region& region = r.regions[q];
            for (int s = 0; s < filled[q]; ++s) {
                analysis::Blob b =
                    blob(f, region.id, 100.0f + static_cast<float>((f * 7 + s) % 900));
                b.index = s;
                b.centroid = cv::Point2f(region.x + 30.0f + 40.0f * s, region.y + 100.0f);
                r.blobs.push_back(b);
                r.trajectories.push_back(analysis::Trajectory{ids[q][s], f, b.centroid.x,
                                                              b.centroid.y, b.area, region.id});
            }
        }
    }
    return r;
}

// The vertices of the harness window's draw list at the end of one frame of `body`.
std::vector<ImDrawVert> drawnVertices(Frames& f, const std::function<void()>& body) {
    std::vector<ImDrawVert> vertices;
    f.frame([&] {
        body();
        const ImDrawList* list = ImGui::GetWindowDrawList();
        vertices.assign(list->VtxBuffer.begin(), list->VtxBuffer.end());
    });
    return vertices;
}

TEST(ResultsLong, TheChartsOfALongRunDrawWhatTheirPixelsHold) {
    const analysis::Result shortRun = longRun(30);
    for (const int n : {30000, 100000}) {
        SCOPED_TRACE(n);
        Frames f;
        ProjectState state;
        VideoEngine video;
        ResultsViewer viewer;
        const auto body = [&] { viewer.drawUI(state, video); };
        state.publish(longRun(n));
        f.frame(body);
        const int vertices = static_cast<int>(drawnVertices(f, body).size());
        const chart::PlotState* count = chart::findPlot("Object count");
        ASSERT_NE(count, nullptr);
        EXPECT_EQ(count->x, (chart::Range{0, n - 1.0})); // the whole run is in view
        // The same panel for a run of 30 frames, plus at most, for each of the four regions and
        // each pixel column of the count chart, four strokes of its line (4 vertices each) and a
        // dot on each of the seven counts (16 vertices each).
        state.publish(shortRun);
        const int few = static_cast<int>(drawnVertices(f, body).size());
        const int columns = static_cast<int>(count->area.max.x - count->area.min.x) + 2;
        EXPECT_LE(vertices, few + 4 * columns * (4 * 4 + 7 * 16));
    }
}

// The charts read the project state's series once per result. To see that, the series are
// changed in place behind the panel's back (which nothing in the program does): the picture must
// stay until a new result is published.
TEST(ResultsLong, WhatTheChartsShowIsDerivedOncePerResult) {
    Frames f;
    ProjectState state;
    VideoEngine video;
    ResultsViewer viewer;
    const auto body = [&] { viewer.drawUI(state, video); };
    state.publish(longRun(3000));
    f.frame(body);
    const std::vector<ImDrawVert> first = drawnVertices(f, body);
    const chart::PlotState* count = chart::findPlot("Object count");
    ASSERT_NE(count, nullptr);
    const std::vector<double> ticks = count->yTicks;

    for (auto& [id, counts] : state.countsByRegion)
        for (double& c : counts)
            c *= 5;
    for (auto& [id, areas] : state.areasByRegion)
        areas.insert(areas.end(), areas.size(), 5000.0f);
    for (int i = 0; i < 20; ++i) {
        const std::vector<ImDrawVert> again = drawnVertices(f, body);
        ASSERT_EQ(again.size(), first.size()) << "frame " << i;
        for (size_t v = 0; v < again.size(); ++v)
            ASSERT_EQ(std::make_pair(again[v].pos.x, again[v].pos.y),
                      std::make_pair(first[v].pos.x, first[v].pos.y))
                << "frame " << i << ", vertex " << v;
    }
    EXPECT_EQ(count->yTicks, ticks);

    // A new result is read afresh: its ticks follow its largest count.
    analysis::Result busier = longRun(3000);
    for (int i = 0; i < 30; ++i)
        busier.blobs.push_back(blob(100, 2, 150.0f));
    state.publish(busier);
    f.frame(body);
    EXPECT_NE(count->yTicks, ticks);
    EXPECT_GE(count->yTicks.back(), 30);
}

// Rendered for real, the "Charts" tab of a long run draws the same few vertices as that of a
// short one (its plots' data areas are pictures, rendered once); a new result is in the picture
// of the very frame it is first shown, as the direct drawing would show it.
TEST(ResultsLong, TheChartsOfALongRunAreAFewVerticesAndANewResultShowsAtOnce) {
    fixtures::GlWindow gl(1400, 950, true);
    ASSERT_TRUE(gl.ok()) << gl.error();
    uitest::RealFrames frames(gl);
    ASSERT_TRUE(frames.ready());
    uitest::RealCharts charts;
    SDL_WarpMouseInWindow(gl.window(), 1.0f, 1.0f);
    ProjectState state;
    VideoEngine video;
    ResultsViewer viewer;
    const auto body = [&] { viewer.drawUI(state, video); };
    int shortRun = 0;
    for (const int n : {30, 30000, 100000}) {
        SCOPED_TRACE(n);
        // As in a program started afresh: the count chart's x axis fits the whole run.
        chart::createContext();
        state.publish(longRun(n));
        frames.render(body, 3);
        const chart::PlotState* count = chart::findPlot("Object count");
        ASSERT_NE(count, nullptr);
        EXPECT_EQ(count->x, (chart::Range{0, n - 1.0}));
        const int renders = count->pictureRenders;
        frames.render(body, 3);
        EXPECT_TRUE(count->pictured);
        EXPECT_TRUE(chart::findPlot("Object area distribution")->pictured);
        EXPECT_EQ(count->pictureRenders, renders); // still: rendered no more
        const int vertices = ImGui::GetDrawData()->TotalVtxCount;
        if (n == 30) {
            shortRun = vertices;
        } else { // the same but for longer tick labels
            EXPECT_LE(vertices, shortRun + 300);
        }
    }

    // A new result in charts shown before: the frame that first shows it shows it whole.
    const chart::PlotState* count = chart::findPlot("Object count");
    const chart::PlotState* areas = chart::findPlot("Object area distribution");
    const int renders = count->pictureRenders;
    state.publish(longRun(30000));
    const cv::Mat first = frames.render(body, 1);
    EXPECT_EQ(count->pictureRenders, renders + 1);
    EXPECT_TRUE(count->pictured);
    EXPECT_TRUE(areas->pictured);
    chart::setPictures(false);
    const cv::Mat direct = frames.render(body, 1);
    chart::setPictures(true);
    const uitest::Blending apart = uitest::blendingApart(first, direct);
    EXPECT_TRUE(apart.alike()) << apart.most << " levels apart at most, " << apart.beyondOneLevel
                               << " pixels more than a level";
}

// The centre of a tab of the panel's tab bar, from the last frame's layout.
ImVec2 tabCentre(const char* label) {
    ImGuiContext& g = *GImGui;
    for (int i = 0; i < g.TabBars.GetMapSize(); ++i) {
        ImGuiTabBar* bar = g.TabBars.TryGetMapData(i);
        if (bar == nullptr)
            continue;
        for (ImGuiTabItem& tab : bar->Tabs)
            if (std::string(ImGui::TabBarGetTabName(bar, &tab)) == label) {
                const float x = bar->BarRect.Min.x + tab.Offset - bar->ScrollingAnim;
                return ImVec2(std::floor(x + tab.Width * 0.5f),
                              std::floor((bar->BarRect.Min.y + bar->BarRect.Max.y) * 0.5f));
            }
    }
    ADD_FAILURE() << "no tab " << label;
    return ImVec2();
}

// Which tab's contents the last frame showed, from its text and its charts.
std::string shownTab(const std::string& text) {
    const chart::PlotState* count = chart::findPlot("Object count");
    if (count != nullptr && count->lastFrame == ImGui::GetFrameCount())
        return "Charts";
    if (has(text, "Show trails"))
        return "Overlay playback";
    if (has(text, "Previous sample"))
        return "Mask browser";
    if (has(text, "Saved output"))
        return "Export & settings";
    return "";
}

// A press on a tab switches what is shown, also when the pointer's move onto the tab and the
// press come in the same frame, as they do when frames are slow or the hand is quick.
TEST(ResultsLong, APressOnATabAlwaysSwitchesWhatIsShown) {
    struct Case {
        const char* from;
        const char* to;
    };
    const Case cases[] = {
        {"Charts", "Overlay playback"},        {"Charts", "Mask browser"},
        {"Charts", "Export & settings"},       {"Overlay playback", "Charts"},
        {"Export & settings", "Mask browser"},
    };
    Frames f;
    ProjectState state;
    VideoEngine video;
    ResultsViewer viewer;
    state.publish(longRun(30000));
    std::string text;
    const auto frame = [&] { text = f.frame([&] { viewer.drawUI(state, video); }); };
    ImGuiIO& io = ImGui::GetIO();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        // Open the first tab as a user would, the pointer resting on it before the press.
        frame();
        io.AddMousePosEvent(tabCentre(c.from).x, tabCentre(c.from).y);
        frame();
        io.AddMouseButtonEvent(0, true);
        io.AddMouseButtonEvent(0, false);
        for (int i = 0; i < 3; ++i)
            frame();
        ASSERT_EQ(shownTab(text), c.from);

        // Away over the panel's contents, then onto the other tab and pressed in one frame.
        io.AddMousePosEvent(600.0f, 600.0f);
        frame();
        frame();
        const ImVec2 tab = tabCentre(c.to);
        io.AddMousePosEvent(tab.x, tab.y);
        io.AddMouseButtonEvent(0, true);
        io.AddMouseButtonEvent(0, false);
        for (int i = 0; i < 3; ++i)
            frame();
        EXPECT_EQ(shownTab(text), c.to);
    }
}

// The overlay finds the objects whose trails show through the frames of the trail's window:
// an object seen only at the window's first frame has its trail, one seen only just before it
// has none, and the thousands of objects of the rest of the run change nothing.
TEST(ResultsOverlay, TrailsOfTheObjectsSeenInTheWindowAndOfNoOther) {
    fixtures::GlWindow gl;
    ASSERT_TRUE(gl.ok()) << gl.error();
    fixtures::TempDir dir;
    const fs::path clip = dir / "black.avi";
    fixtures::writeVideo(clip, 101, cv::Size(320, 240), 30.0, [](int, cv::Mat&) {});
    analysis::Result result;
    result.runFolder = (dir / "run").string();
    result.tracking = true;
    for (int frame = 0; frame <= 100; ++frame)
        result.processedFrames.push_back(frame);
    // Objects 10 to 2009: two points each, in frames 0 to 29.
    for (int id = 10; id < 2010; ++id)
        for (int k = 0; k < 2; ++k)
            result.trajectories.push_back({id, (id % 29) + k,
                                           10.0f + static_cast<float>(id % 50) * 6, 200.0f + k * 6,
                                           50, 0});
    result.trajectories.push_back({5, 39, 20.0f, 20.0f, 50, 0}); // just before the window
    result.trajectories.push_back({5, 40, 80.0f, 20.0f, 50, 0}); // its first frame
    result.trajectories.push_back({6, 40, 20.0f, 60.0f, 50, 0});
    result.trajectories.push_back({6, 41, 80.0f, 60.0f, 50, 0});
    result.trajectories.push_back({7, 38, 20.0f, 100.0f, 50, 0}); // wholly before it
    result.trajectories.push_back({7, 39, 80.0f, 100.0f, 50, 0});
    result.trajectories.push_back({8, 99, 20.0f, 140.0f, 50, 0});
    result.trajectories.push_back({8, 100, 80.0f, 140.0f, 50, 0});
    std::sort(result.trajectories.begin(), result.trajectories.end(),
              [](const analysis::Trajectory& a, const analysis::Trajectory& b) {
                  return a.frame < b.frame;
              });
    Frames f;
    Shown shown(clip, result, true);
    ResultsViewer viewer;
    shown.state.currentFrame = 100;
    f.frame([&] { viewer.overlay(shown.state, shown.video, false); });

    // Frame 100 shows frames 40 to 100: object 5 from its point of frame 40 on (one point, no
    // line), object 6 from 40 to 41, object 8 from 99 to 100 with its marker and label.
    const cv::Mat canvas = uploaded(shown.video);
    const auto lit = [&](cv::Point p, int id) {
        return uitest::near(canvas.at<cv::Vec3b>(p), ui::regionBGR(id), 3);
    };
    EXPECT_TRUE(lit({50, 60}, 6)) << "object 6's trail";
    EXPECT_TRUE(lit({50, 140}, 8)) << "object 8's trail";
    EXPECT_TRUE(lit({80, 140}, 8)) << "object 8's marker";
    EXPECT_FALSE(lit({50, 20}, 5)) << "object 5's step from frame 39";
    EXPECT_FALSE(lit({50, 100}, 7)) << "object 7, wholly before the window";
    EXPECT_TRUE(lit({87, 140}, 8)) << "object 8's ring, 7 pixels from its point";
    EXPECT_FALSE(lit({87, 60}, 6)) << "no ring: object 6 was not seen at frame 100";
    // Nothing of the thousands of objects of frames 0 to 30, which all lie below row 195.
    cv::Mat grey;
    cv::cvtColor(canvas(cv::Rect(0, 195, 320, 45)), grey, cv::COLOR_BGR2GRAY);
    EXPECT_EQ(cv::countNonZero(grey), 0);
}

} // namespace
