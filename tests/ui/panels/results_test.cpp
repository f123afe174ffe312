// The "Results" panel with the real project state: the status line, the region choice on a new
// result, the export tab and "Write CSV files again" into a deleted or read-only folder, the
// charts (axis, legends, the range kept from the first appearance), and the overlay playback and
// mask browser on real runs of generated videos, checked on the pixels uploaded to the display
// texture (real OpenGL 3.3 core context under Xvfb). Last, every tab of a real run of a real clip
// rendered in a real window; set PELLORIN_RESULTS_SHOTS to a folder to keep the pictures.
#include "ui/panels/results_viewer.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "analysis/analysis.h"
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
    EXPECT_TRUE(has(text, "Review the measurements and exports from your most recent run."));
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
    if (::geteuid() == 0) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(4);
            ::_exit(attempt());
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    } else {
        EXPECT_EQ(attempt(), 0);
    }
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
    EXPECT_EQ(areas->y, (chart::Range{0, 1}));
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
         {Shot{"Charts", "results_charts.png"}, Shot{"Overlay playback", "results_overlay.png"},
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
        }
    }
    chart::destroyContext();
    video.unload();
}

} // namespace
