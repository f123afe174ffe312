// Drawn frames of the "Results" panel for runs of growing length, in a real window with an
// OpenGL 3.3 core context (run it under Xvfb): each tab of a tracking run of 3,000 to 100,000
// sampled frames over 4 regions (three detections per region and frame on average), against the
// same panel before any run. A frame is timed whole: the panel and Dear ImGui building it,
// OpenGL drawing it to the finish, and the swap. Publishing each run (once per result) is timed
// on its own, and so is the "Summary" tab's first frame, which computes the summaries and reads
// the run's heatmap and trajectories pictures (drawn into a temporary run folder beforehand).
// Then past runs of 3,000, 30,000 and 100,000 sampled frames, written into run folders as a run writes
// them, are read back the way "Results" opens them: every frame drawn while the worker reads
// (their median and the slowest), the frame that takes the reading, and the first frame of the
// "Charts" and of the "Summary" tab after it.
// Usage: results_bench [frames drawn per case, default 60] [folder] [--past-runs]. Prints
// milliseconds; with a folder, also keeps a picture of each run's "Charts" and "Summary" tabs
// there (results_charts_<busy|steady|noise>_<frames>.png, results_summary_...). --past-runs
// times the past runs alone.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <time.h>
#include <unistd.h>

#include <GL/gl.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "analysis/analysis.h"
#include "bench/bench.h"
#include "bench/bench_window.h"
#include "state/project_state.h"
#include "ui/chart.h"
#include "ui/panels/results_viewer.h"
#include "ui/ui.h"
#include "video/video_engine.h"

namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kClipFrames = 100;
constexpr int kShownFrame = 60; // the frame the overlay and the mask browser show
constexpr int kWarmUp = 5;      // first frames of a case: the tab appears, caches fill

// A plain grey clip for the overlay and the mask browser to draw on, in the cache folder;
// empty when it could not be written.
fs::path benchClip() {
    return bench::cachedFile("results-grey-640x480-100.avi", [](const fs::path& partial) {
        cv::VideoWriter writer(partial.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25.0,
                               cv::Size(kWidth, kHeight));
        if (!writer.isOpened()) {
            std::fprintf(stderr, "cannot write %s\n", partial.c_str());
            return false;
        }
        for (int f = 0; f < kClipFrames; ++f)
            writer.write(cv::Mat(kHeight, kWidth, CV_8UC3, cv::Scalar::all(90 + f % 40)));
        writer.release();
        return true;
    });
}

// The run's pictures, as a run draws them over its first frame, in `folder`.
void writePictures(const analysis::Result& run, const fs::path& folder) {
    const cv::Mat first(kHeight, kWidth, CV_8UC3, cv::Scalar::all(90));
    analysis::writeImage((folder / "heatmap.png").string(), analysis::heatmapPicture(run, first),
                         "Failed to save heatmap");
    analysis::writeImage((folder / "trajectories.png").string(),
                         analysis::trajectoriesPicture(run, first),
                         "Failed to save trajectories picture");
}

// A tracking run of `frames` sampled frames (0, 1, 2, ...) over the four quarters of the clip.
// Each region has six object slots; how many are filled wanders between 0 and 6 (three on
// average): in each frame one step up with chance 1/`calm` and one step down with the same
// chance, or, with `calm` 0, any number from 0 to 6 afresh in every frame. A slot that fills
// again holds a new object. Objects circle slowly inside their region.
analysis::Result trackingRun(int frames, int calm) {
    analysis::Result r;
    r.videoPath = "/bench/clip.avi";
    r.runFolder = "/nonexistent/bench-run";
    r.tracking = true;
    r.fps = 25.0f;
    const int w = kWidth / 2, h = kHeight / 2;
    r.regions = {{1, 0, 0, w, h}, {2, w, 0, w, h}, {3, 0, h, w, h}, {4, w, h, w, h}};
    std::mt19937 random(2024);
    std::uniform_int_distribution<int> roller(0, std::max(calm, 1) - 1), any(0, 6);
    std::uniform_real_distribution<float> area(80.0f, 1600.0f);
    int filled[4] = {3, 3, 3, 3};
    int slotId[4][6] = {};
    int nextId = 1;
    // The objects there from the start have ids of their own too, as in a run.
    for (int q = 0; q < 4; ++q)
        for (int s = 0; s < filled[q]; ++s)
            slotId[q][s] = nextId++;
    r.processedFrames.reserve(frames);
    r.blobs.reserve(static_cast<std::size_t>(frames) * 12);
    r.trajectories.reserve(static_cast<std::size_t>(frames) * 12);
    for (int f = 0; f < frames; ++f) {
        r.processedFrames.push_back(f);
        for (int q = 0; q < 4; ++q) {
            const int was = filled[q];
            const int roll = roller(random);
            if (calm == 0)
                filled[q] = any(random);
            else if (roll == 0 && filled[q] < 6)
                ++filled[q];
            else if (roll == 1 && filled[q] > 0)
                --filled[q];
            for (int s = was; s < filled[q]; ++s)
                slotId[q][s] = nextId++;
            const analysis::Region& region = r.regions[q];
            for (int s = 0; s < filled[q]; ++s) {
                const float a = f * 0.05f + s;
                const float x = region.x + 40.0f + 45.0f * s + 15.0f * std::cos(a);
                const float y = region.y + h * 0.5f + 60.0f * std::sin(a);
                analysis::Blob b;
                b.frame = f;
                b.regionId = region.id;
                b.index = s;
                b.area = area(random);
                b.centroid = cv::Point2f(x, y);
                b.bbox = cv::Rect(cvRound(x) - 10, cvRound(y) - 10, 20, 20);
                r.blobs.push_back(b);
                r.trajectories.push_back(
                    analysis::Trajectory{slotId[q][s], f, x, y, b.area, region.id});
            }
        }
    }
    return r;
}

double nowMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// Processor time of the calling thread, in milliseconds: on a shared machine the interface
// thread's own work, whatever the scheduler lets it have.
double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
}

double median(std::vector<double> v) {
    if (v.empty())
        return 0.0;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

int lastVertices = 0;    // of the last frame drawn
double lastBuild = 0.0;  // and its milliseconds until Dear ImGui's draw data was ready
double lastBuildCpu = 0.0; // and the interface thread's processor time in them
std::string keepPicture; // when set, the next frame drawn is also written to this file

// One frame with `body` in a full-window "Analysis" window, rendered to the finish and shown;
// returns its milliseconds.
double drawFrame(bench::BenchWindow& window, const std::function<void()>& body) {
    const double t0 = nowMs();
    const double c0 = threadCpuMs();
    window.build(body);
    lastBuild = nowMs() - t0;
    lastBuildCpu = threadCpuMs() - c0;
    lastVertices = ImGui::GetDrawData()->TotalVtxCount;
    int w = 0, h = 0;
    glClearColor(0.1f, 0.1f, 0.1f, 1.0f);
    window.draw(w, h);
    if (!keepPicture.empty()) {
        cv::Mat rgba(h, w, CV_8UC4);
        glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data);
        cv::Mat bgr;
        cv::cvtColor(rgba, bgr, cv::COLOR_RGBA2BGR);
        cv::flip(bgr, bgr, 0); // OpenGL's rows run bottom to top
        cv::imwrite(keepPicture, bgr);
        keepPicture.clear();
    }
    window.present();
    return nowMs() - t0;
}

// Medians of `count` frames of `body` after the warm-up: whole frames, and their building.
// `first` runs in the first frame only (to open a tab).
struct Timing {
    double whole = 0.0, build = 0.0;
};
Timing timeFrames(bench::BenchWindow& window, int count, const std::function<void()>& body,
                  const std::function<void()>& first = {}) {
    std::vector<double> whole, build;
    for (int i = 0; i < kWarmUp + count; ++i) {
        const double ms = drawFrame(window, [&] {
            if (i == 0 && first)
                first();
            body();
        });
        if (i >= kWarmUp) {
            whole.push_back(ms);
            build.push_back(lastBuild);
        }
    }
    return Timing{median(whole), median(build)};
}

// `run`'s files in its run folder, as a finished run leaves them: the tables, project.json,
// run_status.json and the pictures.
void writeRunFolder(const analysis::Result& run) {
    fs::create_directories(run.runFolder);
    analysis::exportResult(run);
    analysis::writeSummaries(run, run.settings.scale);
    analysis::saveProject((fs::path(run.runFolder) / "project.json").string(), run.videoPath,
                          run.settings, run.regions);
    const std::string status = "{\n  \"status\": \"complete\",\n  \"video\": \"" +
                               run.videoPath + "\",\n  \"processed_frames\": " +
                               std::to_string(run.processedFrames.size()) +
                               ",\n  \"tracking\": 1,\n  \"fps\": 25.,\n  \"error\": \"\"\n}\n";
    FILE* out = std::fopen((fs::path(run.runFolder) / "run_status.json").c_str(), "wb");
    if (out != nullptr) {
        std::fwrite(status.data(), 1, status.size(), out);
        std::fclose(out);
    }
    writePictures(run, run.runFolder);
}

// Opens a tab of the panel the way keyboard navigation presses it.
void openTab(const char* tab) {
    ImGui::PushID("ResultTabs");
    ImGui::ActivateItemByID(ImGui::GetID(tab));
    ImGui::PopID();
}

} // namespace

// Past runs read back: see the opening comment.
static void pastRuns(bench::BenchWindow& window, const fs::path& clip, const fs::path& runs) {
    std::printf("past runs read back (busy counts); load %s\n", bench::loadAverage().c_str());
    std::printf("frames drawn while reading: wall ms median / slowest, interface thread's processor "
                "ms median / slowest; then the frame that takes the reading (and draws Charts "
                "first), the next Charts frame and the first Summary frame: wall / processor ms\n");
    std::printf("%7s %9s | %7s %6s %15s %15s | %15s %15s %15s\n", "frames", "detected",
                "reading", "frames", "wall", "processor", "taking", "Charts next", "Summary 1st");
    // The first case also takes what a first Summary tab and a first chart picture cost in a
    // program's run.
    for (const int frames : {3000, 30000, 100000}) {
        chart::destroyContext();
        chart::createContext();
        VideoEngine video;
        if (!video.loadVideo(clip.string()))
            return;
        std::string folder;
        std::size_t detections = 0;
        {
            analysis::Result run = trackingRun(frames, 20);
            run.videoPath = clip.string();
            run.runFolder =
                (runs / ("past" + std::to_string(frames)) / "run-1718000000000-0").string();
            writeRunFolder(run);
            detections = run.blobs.size();
            folder = run.runFolder;
        }

        ProjectState state;
        state.resetForVideo(clip.string(), video.getTotalFrames(), video.getFPS(),
                            video.getWidth(), video.getHeight());
        ResultsViewer panel;
        // As the program's frame loop: the job's and the reading's outcomes first, then the panel.
        const auto body = [&] {
            state.poll();
            panel.drawUI(state, video);
        };
        timeFrames(window, 1, body);
        std::vector<double> wall, cpu;
        const double t0 = nowMs();
        state.openRun(folder);
        const std::uint64_t before = state.resultRevision;
        double taking = 0.0, takingCpu = 0.0;
        while (state.resultRevision == before) {
            const bool done = state.readingDone();
            const double ms = drawFrame(window, body);
            if (state.resultRevision != before) {
                taking = ms;
                takingCpu = lastBuildCpu;
            } else if (!done) {
                wall.push_back(ms);
                cpu.push_back(lastBuildCpu);
            }
        }
        const double reading = nowMs() - t0;
        const double charts = drawFrame(window, body);
        const double chartsCpu = lastBuildCpu;
        double summary = 0.0, summaryCpu = 0.0;
        const int made = panel.summariesMade;
        for (int i = 0; i < 4 && panel.summariesMade == made; ++i) {
            summary = drawFrame(window, [&] {
                if (i == 0)
                    openTab("Summary");
                body();
            });
            summaryCpu = lastBuildCpu;
        }
        const auto slowest = [](const std::vector<double>& v) {
            return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
        };
        std::printf("%7d %9zu | %7.0f %6zu %7.2f %7.2f %7.2f %7.2f | %7.2f %7.2f %7.2f %7.2f "
                    "%7.2f %7.2f\n",
                    frames, detections, reading, wall.size(), median(wall), slowest(wall),
                    median(cpu), slowest(cpu), taking, takingCpu, charts, chartsCpu, summary,
                    summaryCpu);
        std::fflush(stdout);
        timeFrames(window, 1, body, [&] { openTab("Charts"); });
        panel.cleanup();
        video.unload();
    }
}

int main(int argc, char** argv) {
    // OpenCV's loops on the threads the programs give them.
    analysis::runLoopsOnOwnThreads();
    std::vector<std::string> args(argv + 1, argv + argc);
    const auto past = std::find(args.begin(), args.end(), "--past-runs");
    const bool pastOnly = past != args.end();
    if (pastOnly)
        args.erase(past);
    const int count = args.size() > 0 ? std::max(1, std::atoi(args[0].c_str())) : 60;
    const std::string pictures = args.size() > 1 ? args[1] : "";
    const fs::path clip = benchClip();
    if (clip.empty())
        return 1;

    // The program's own interface font, so that text takes the room it takes in the program.
    bench::BenchWindow window("/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf");
    if (!window.ok())
        return 1;
    chart::createContext();
    std::printf("OpenGL: %s\n", reinterpret_cast<const char*>(glGetString(GL_RENDERER)));

    VideoEngine video;
    if (!video.loadVideo(clip.string())) {
        std::fprintf(stderr, "cannot open %s\n", clip.c_str());
        return 1;
    }
    ProjectState state;
    state.resetForVideo(clip.string(), video.getTotalFrames(), video.getFPS(), video.getWidth(),
                        video.getHeight());
    const fs::path runs =
        fs::temp_directory_path() / ("pellorin-results-bench-" + std::to_string(::getpid()));
    pastRuns(window, clip, runs);
    if (pastOnly) {
        std::error_code ignored;
        fs::remove_all(runs, ignored);
        chart::destroyContext();
        return 0;
    }
    ResultsViewer panel;
    const auto body = [&] { panel.drawUI(state, video); };

    const double emptyWindow = timeFrames(window, count, [] {}).whole;
    const double emptyPanel = timeFrames(window, count, body).whole;
    std::printf("%d frames drawn per case, medians in ms (frames per second)\n", count);
    std::printf("empty window %.2f (%.0f/s); \"Results\" before any run %.2f (%.0f/s)\n",
                emptyWindow, 1000.0 / emptyWindow, emptyPanel, 1000.0 / emptyPanel);
    std::printf("%7s %9s %7s | %22s | %15s %15s %15s | %22s %8s %7s | %s\n", "frames", "detected",
                "publish", "Charts (building)", "Overlay", "Mask browser", "Export",
                "Summary (building)", "1st (ms)", "objects", "Charts: vertices, strokes, dots");

    const char* const tabs[] = {"Charts", "Overlay playback", "Mask browser", "Export & settings",
                                "Summary"};
    constexpr int kTabs = 5;
    struct Kind {
        const char* name;
        int calm;
    };
    // Busy: a region's count moves about every tenth frame (objects coming and going, detections
    // flickering); steady: about every hundredth; noise: a count afresh in every frame, so that
    // every pixel column of the count chart holds every count.
    for (const Kind kind : {Kind{"busy", 20}, Kind{"steady", 200}, Kind{"noise", 0}}) {
        std::printf("%s counts\n", kind.name);
        std::map<int, double> charts;
        for (const int frames : {30, 3000, 10000, 30000, 100000}) {
            // Each run as in a program started afresh: the charts' ranges fit this run's data.
            chart::destroyContext();
            chart::createContext();
            analysis::Result run = trackingRun(frames, kind.calm);
            const std::size_t detections = run.blobs.size();
            run.runFolder = (runs / (std::string(kind.name) + std::to_string(frames))).string();
            fs::create_directories(run.runFolder);
            writePictures(run, run.runFolder);
            const std::size_t objects = analysis::summarizeObjects(run).size();
            const double t0 = nowMs();
            state.publish(std::move(run));
            const double publish = nowMs() - t0;
            state.currentFrame = kShownFrame;
            Timing tab[kTabs];
            int chartVertices = 0, strokes = 0, dots = 0;
            double summaryFirst = 0.0;
            for (int t = 0; t < kTabs; ++t) {
                if (std::string(tabs[t]) == "Summary") {
                    // The frame in which the tab made its summaries and textures, timed alone.
                    const int made = panel.summariesMade;
                    for (int i = 0; i < 4 && panel.summariesMade == made; ++i)
                        summaryFirst = drawFrame(window, [&] {
                            if (i == 0)
                                openTab(tabs[t]);
                            body();
                        });
                }
                tab[t] = timeFrames(window, count, body, [&] { openTab(tabs[t]); });
                if (t != 0)
                    continue;
                chartVertices = lastVertices;
                if (const chart::PlotState* plot = chart::findPlot("Object count")) {
                    strokes = plot->drawnSegments;
                    dots = plot->drawnMarkers;
                }
                if (!pictures.empty()) {
                    keepPicture =
                        (fs::path(pictures) / ("results_charts_" + std::string(kind.name) + "_" +
                                               std::to_string(frames) + ".png"))
                            .string();
                    drawFrame(window, body);
                }
            }
            charts[frames] = tab[0].whole;
            std::printf("%7d %9zu %7.1f | %7.2f (%4.0f/s, %5.2f) |", frames, detections, publish,
                        tab[0].whole, 1000.0 / tab[0].whole, tab[0].build);
            for (int t = 1; t < 4; ++t)
                std::printf(" %7.2f (%4.0f/s)", tab[t].whole, 1000.0 / tab[t].whole);
            std::printf(" | %7.2f (%4.0f/s, %5.2f) %8.1f %7zu", tab[4].whole, 1000.0 / tab[4].whole,
                        tab[4].build, summaryFirst, objects);
            std::printf(" | %7d %6d %6d\n", chartVertices, strokes, dots);
            if (!pictures.empty()) {
                keepPicture = (fs::path(pictures) / ("results_summary_" + std::string(kind.name) +
                                                     "_" + std::to_string(frames) + ".png"))
                                  .string();
                drawFrame(window, body); // the tab timed last is still open
            }
            std::fflush(stdout);
            timeFrames(window, 1, body, [&] { openTab(tabs[0]); });
        }
        std::printf("  Charts of 30,000 frames: %.2f x \"Results\" before any run, %.2f x a run of "
                    "30 frames; 100,000 frames: %.2f x 30,000\n",
                    charts[30000] / emptyPanel, charts[30000] / charts[30],
                    charts[100000] / charts[30000]);
    }

    panel.cleanup();
    std::error_code ignored;
    fs::remove_all(runs, ignored);
    chart::destroyContext();
    video.unload();
    return 0;
}
