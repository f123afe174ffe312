// One drawn frame of the "Object tracking" panel on a newly shown full-HD frame with 50 moving
// objects, in a real window with an OpenGL 3.3 core context (run it under Xvfb): decoding, the
// preview mask, blobs, association, drawing, the texture upload and Dear ImGui's rendering.
// A first pass times whole frames as the program draws them while playing forward; a second
// pass runs the same steps one by one on the same frames to show where the time goes.
// Usage: panel_bench [passes over the clip, default 2]. Prints milliseconds.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <GL/gl.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "analysis/analysis.h"
#include "bench/bench.h"
#include "bench/bench_window.h"
#include "state/project_state.h"
#include "ui/panels/object_tracker.h"
#include "ui/ui.h"
#include "video/video_engine.h"

namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 120;
constexpr int kObjects = 50;
constexpr int kWarmUp = 3; // first frames of a pass: the tracker starts, caches fill

// 50 dark discs (value at most 110, inside the default colour range) circling slowly, one per
// cell of a 10 x 5 grid, over a light noisy scene, written to `path`. False when it cannot be.
bool writeDiscs(const fs::path& path) {
    cv::Mat background(kHeight, kWidth, CV_8UC3, cv::Scalar(200, 190, 180));
    cv::Mat noise(background.size(), CV_8UC3);
    cv::RNG(1).fill(noise, cv::RNG::UNIFORM, 0, 12);
    background -= noise;
    std::mt19937 random(50);
    std::uniform_real_distribution<float> phase(0.0f, 6.28f);
    std::uniform_int_distribution<int> radius(10, 25), shade(20, 110);
    struct Disc {
        cv::Point2f centre;
        float phase;
        int radius, shade;
    };
    std::vector<Disc> discs;
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 10; ++c)
            discs.push_back({{c * 192.0f + 96.0f, r * 216.0f + 108.0f},
                             phase(random),
                             radius(random),
                             shade(random)});

    cv::VideoWriter writer(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30.0,
                           cv::Size(kWidth, kHeight));
    if (!writer.isOpened()) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    for (int f = 0; f < kFrames; ++f) {
        cv::Mat image = background.clone();
        for (const Disc& d : discs) {
            const float a = d.phase + f * 0.05f; // about 2 pixels per frame on a 40-pixel circle
            const cv::Point at(cvRound(d.centre.x + 40.0f * std::cos(a)),
                               cvRound(d.centre.y + 40.0f * std::sin(a)));
            cv::circle(image, at, d.radius, cv::Scalar(d.shade, d.shade / 2, d.shade), cv::FILLED,
                       cv::LINE_8);
        }
        writer.write(image);
    }
    writer.release();
    return true;
}

// The clip in the cache folder, generated on the first run; empty when it could not be written.
fs::path benchClip() {
    const std::string name = "panel-discs-1920x1080-120.avi";
    const fs::path clip = bench::cacheFolder() / name;
    return bench::cachedFile(name, [&](const fs::path& partial) {
        std::printf("generating %s ...\n", clip.c_str());
        std::fflush(stdout);
        return writeDiscs(partial);
    });
}

analysis::Settings benchSettings() {
    analysis::Settings s; // the default colour range picks the dark discs
    s.morphology = {{cv::MORPH_OPEN, cv::MORPH_RECT, 3, 1, true},
                    {cv::MORPH_CLOSE, cv::MORPH_ELLIPSE, 5, 1, true}};
    return s;
}

double nowMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

struct Samples {
    std::vector<double> values;
    double at(double q) {
        if (values.empty())
            return 0.0;
        std::vector<double> v = values;
        const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()));
        std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
        return v[i];
    }
    double median() { return at(0.5); }
};

void openVideo(const fs::path& clip, VideoEngine& video, ProjectState& state) {
    if (!video.loadVideo(clip.string())) {
        std::fprintf(stderr, "cannot open %s\n", clip.c_str());
        std::exit(1);
    }
    state.resetForVideo(clip.string(), video.getTotalFrames(), video.getFPS(), video.getWidth(),
                        video.getHeight());
    state.settings = benchSettings();
    state.changed(false);
}

// One frame of the interface with `body` in a full-window "Analysis" window, rendered and
// finished (the upload and the drawing done, not just queued), then shown.
// Time of the last drawFrame's parts: building the interface (the panel's own work included),
// rasterising it with OpenGL until finished, and presenting it.
struct FrameParts {
    double build = 0.0, render = 0.0, present = 0.0;
} lastFrame;

template <typename Body> void drawFrame(bench::BenchWindow& window, Body body) {
    const double t0 = nowMs();
    window.build(body);
    const double t1 = nowMs();
    int w = 0, h = 0;
    window.draw(w, h);
    const double t2 = nowMs();
    window.present();
    lastFrame = {t1 - t0, t2 - t1, nowMs() - t2};
}

} // namespace

int main(int argc, char** argv) {
    // OpenCV's loops on the threads the programs give them.
    analysis::runLoopsOnOwnThreads();
    const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
    const fs::path clip = benchClip();
    if (clip.empty())
        return 1;

    bench::BenchWindow window;
    if (!window.ok())
        return 1;
    std::printf("OpenGL: %s\n", reinterpret_cast<const char*>(glGetString(GL_RENDERER)));

    // --- Pass 1: whole drawn frames ----------------------------------------------------------
    Samples whole, build, render, present;
    int objects = 0;
    for (int pass = 0; pass < passes; ++pass) {
        VideoEngine video;
        ProjectState state;
        openVideo(clip, video, state);
        ObjectTracker panel;
        for (int f = 0; f < kFrames; ++f) {
            state.currentFrame = f;
            const double t0 = nowMs();
            drawFrame(window, [&] { panel.drawUI(state, video); });
            const double t1 = nowMs();
            if (f >= kWarmUp) {
                whole.values.push_back(t1 - t0);
                build.values.push_back(lastFrame.build);
                render.values.push_back(lastFrame.render);
                present.values.push_back(lastFrame.present);
            }
        }
        objects = static_cast<int>(panel.trails.size());
        video.unload();
    }

    // --- Pass 1b: the same frame drawn again (already tracked; no decode, mask or blobs) -------
    Samples again, empty;
    {
        VideoEngine video;
        ProjectState state;
        openVideo(clip, video, state);
        ObjectTracker panel;
        for (int f = 0; f < 40; ++f) {
            state.currentFrame = f;
            for (int repeat = 0; repeat < 2; ++repeat) {
                const double t0 = nowMs();
                drawFrame(window, [&] { panel.drawUI(state, video); });
                const double t1 = nowMs();
                if (f >= kWarmUp && repeat == 1)
                    again.values.push_back(t1 - t0);
            }
            const double t0 = nowMs();
            drawFrame(window, [] {});
            const double t1 = nowMs();
            empty.values.push_back(t1 - t0);
        }
        video.unload();
    }

    // --- Pass 2: the same steps one at a time ------------------------------------------------
    Samples decode, copy, mask, blobs, associate, drawing, upload;
    for (int pass = 0; pass < passes; ++pass) {
        VideoEngine video;
        ProjectState state;
        openVideo(clip, video, state);
        analysis::Associator tracker;
        std::map<int, std::vector<analysis::Trajectory>> trails;
        cv::Mat canvas;
        for (int f = 0; f < kFrames; ++f) {
            const bool keep = f >= kWarmUp;
            double t = nowMs();
            auto lap = [&](Samples& into) {
                const double now = nowMs();
                if (keep)
                    into.values.push_back(now - t);
                t = now;
            };
            const cv::Mat frame = video.getFrame(f);
            lap(decode);
            frame.copyTo(canvas); // into the buffer of the frame before, as the panel does
            lap(copy);
            const cv::Mat m = state.maskFor(frame, f);
            lap(mask);
            const std::vector<analysis::Blob> found =
                analysis::detect(m, f, state.regions, state.settings.minArea);
            lap(blobs);
            for (const analysis::Trajectory& p : tracker.update(
                     found, f, state.settings.matchDistance, state.settings.maxLostFrames))
                trails[p.id].push_back(p);
            lap(associate);
            // The panel's drawing: trails of up to 30 frames, a circle and a label each.
            std::vector<cv::Point> line;
            for (auto& [id, points] : trails) {
                line.clear();
                for (const analysis::Trajectory& p : points)
                    line.emplace_back(cvRound(p.x), cvRound(p.y));
                if (line.size() >= 2)
                    cv::polylines(canvas, line, false, ui::regionBGR(id), 2, cv::LINE_8);
                if (points.back().frame == f) {
                    cv::circle(canvas, line.back(), 7, ui::regionBGR(id), 2, cv::LINE_8);
                    cv::putText(canvas, std::to_string(id), line.back() + cv::Point(10, -5),
                                cv::FONT_HERSHEY_SIMPLEX, 0.5, ui::regionBGR(id), 1, cv::LINE_8);
                }
                if (points.size() > 30)
                    points.erase(points.begin());
            }
            lap(drawing);
            video.updateTexture(canvas);
            glFinish();
            lap(upload);
        }
        video.unload();
    }

    std::printf("frame %dx%d, %d objects tracked, %d frames x %d passes\n", kWidth, kHeight,
                objects, kFrames - kWarmUp, passes);
    std::printf("whole drawn frame: median %.2f ms, 90th percentile %.2f ms\n", whole.median(),
                whole.at(0.9));
    std::printf("  of which: interface built (panel included) %.2f | OpenGL drawing to finish "
                "%.2f | present (swap) %.2f\n",
                build.median(), render.median(), present.median());
    std::printf("same frame drawn again: median %.2f ms; an empty window: median %.2f ms\n",
                again.median(), empty.median());
    std::printf("stages (medians, ms): decode %.2f | copy %.2f | mask %.2f | blobs %.2f | "
                "association %.2f | drawing %.2f | texture upload %.2f\n",
                decode.median(), copy.median(), mask.median(), blobs.median(), associate.median(),
                drawing.median(), upload.median());
    const double stages = decode.median() + copy.median() + mask.median() + blobs.median() +
                          associate.median() + drawing.median() + upload.median();
    std::printf("sum of stages %.2f ms; the rest (controls, Dear ImGui, OpenGL drawing) %.2f ms\n",
                stages, whole.median() - stages);
    return 0;
}
