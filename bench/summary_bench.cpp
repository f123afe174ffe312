// What the summaries and pictures add to the end of a long tracking run: a result as a run of
// 30,000 sampled full-HD frames over four regions leaves it (a dozen objects always in view whose
// tracks break every few hundred frames, and specks seen for a frame or two: some thousands of
// objects and about 400,000 observations), whose end is written as a run writes it, each file
// handed to a FileSyncer and everything synced before the end: the CSV exports alone (the end
// before summaries existed) against the exports with the two summaries and the two pictures.
// Also each part alone, and a run folder read back for summaries written again. Usage:
// summary_bench [rounds, default 5] [sampled frames, default 30000]. Files go under TMPDIR, which
// should be a real disk so that the syncs count.
// summary_bench --heatmaps RUN_FOLDER OUT_FOLDER draws a tracking run's heatmap with squares of
// 8, 16, 24 and 32 pixels and smoothings of 0, 0.5, 1 and 2 squares into OUT_FOLDER
// (heatmap_c16_s1.0.png, ...), over the first sampled frame of the run's video, to compare them:
// the heatmap's own square and smoothing were chosen so.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "analysis/analysis.h"
#include "analysis/internal.h"
#include "bench/bench.h"

namespace fs = std::filesystem;

namespace {

using analysis::Result;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// The result of a tracking run of `frames` sampled frames at 30 per second over four regions
// (the quarters of the frame): 12 walkers, each on a smooth path of its own, whose track breaks
// (a new id) every 200 to 600 frames, and a speck for a frame or two in about one frame in ten.
Result longRun(int frames, const fs::path& folder) {
    Result r;
    r.runFolder = folder.string();
    r.videoPath = (folder / "clip.avi").string();
    r.tracking = true;
    r.fps = 30.0;
    r.settings.scale = {12.4, "cm"};
    const int w = kWidth / 2, h = kHeight / 2;
    r.regions = {{1, 0, 0, w, h}, {2, w, 0, w, h}, {3, 0, h, w, h}, {4, w, h, w, h}};
    std::mt19937 random(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    struct Walker {
        double x, y, heading;
        int id, until, region;
    };
    int nextId = 1;
    std::vector<Walker> walkers;
    const auto regionOf = [&](double x, double y) { return 1 + (x >= w) + 2 * (y >= h); };
    for (int i = 0; i < 12; ++i) {
        const double x = 50 + unit(random) * (kWidth - 100),
                     y = 50 + unit(random) * (kHeight - 100);
        walkers.push_back({x, y, unit(random) * 6.283, nextId++,
                           200 + static_cast<int>(unit(random) * 400), regionOf(x, y)});
    }
    for (int f = 0; f < frames; ++f) {
        r.processedFrames.push_back(f);
        std::vector<analysis::Blob> frameBlobs;
        std::vector<analysis::Trajectory> points;
        const auto observe = [&](int id, int region, double x, double y, float area) {
            analysis::Blob b;
            b.frame = f;
            b.regionId = region;
            b.area = area;
            b.centroid = {static_cast<float>(x), static_cast<float>(y)};
            b.bbox = cv::Rect(static_cast<int>(x) - 20, static_cast<int>(y) - 20, 40, 40);
            frameBlobs.push_back(b);
            points.push_back({id, f, b.centroid.x, b.centroid.y, area, region});
        };
        for (Walker& walker : walkers) {
            walker.heading += (unit(random) - 0.5) * 0.3;
            walker.x = std::clamp(walker.x + 6 * std::cos(walker.heading), 30.0, kWidth - 31.0);
            walker.y = std::clamp(walker.y + 6 * std::sin(walker.heading), 30.0, kHeight - 31.0);
            // An object never changes region: crossing a border starts a new one, as in a run.
            const int region = regionOf(walker.x, walker.y);
            if (f >= walker.until || region != walker.region) {
                walker.id = nextId++;
                walker.region = region;
                walker.until = f + 200 + static_cast<int>(unit(random) * 400);
            }
            observe(walker.id, walker.region, walker.x, walker.y,
                    1500.0f + static_cast<float>(unit(random) * 200));
        }
        if (unit(random) < 0.1) {
            const double x = unit(random) * (kWidth - 1), y = unit(random) * (kHeight - 1);
            observe(nextId++, regionOf(x, y), x, y, 120.0f);
        }
        // Blobs by region, as detect gives them.
        std::stable_sort(frameBlobs.begin(), frameBlobs.end(),
                         [](const analysis::Blob& a, const analysis::Blob& b) {
                             return a.regionId < b.regionId;
                         });
        r.blobs.insert(r.blobs.end(), frameBlobs.begin(), frameBlobs.end());
        r.trajectories.insert(r.trajectories.end(), points.begin(), points.end());
    }
    return r;
}

// A full-HD first frame: a gradient with some texture, as a camera's picture compresses.
cv::Mat firstFrame() {
    cv::Mat frame(kHeight, kWidth, CV_8UC3);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            frame.at<cv::Vec3b>(y, x) =
                cv::Vec3b(static_cast<uchar>(60 + x / 24), static_cast<uchar>(80 + y / 18),
                          static_cast<uchar>(90 + ((x * 7 + y * 13) % 23)));
    return frame;
}

double seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The --heatmaps comparison.
int drawHeatmaps(const std::string& runFolder, const fs::path& out) {
    const Result result = analysis::readRunFolder(runFolder);
    cv::VideoCapture capture(result.videoPath);
    cv::Mat frame;
    if (result.processedFrames.empty() ||
        !capture.set(cv::CAP_PROP_POS_FRAMES, result.processedFrames.front()) ||
        !capture.read(frame)) {
        std::fprintf(stderr, "Cannot read the first sampled frame of %s\n",
                     result.videoPath.c_str());
        return 1;
    }
    fs::create_directories(out);
    for (int cell : {8, 16, 24, 32}) {
        for (double smoothing : {0.0, 0.5, 1.0, 2.0}) {
            char name[64];
            std::snprintf(name, sizeof name, "heatmap_c%02d_s%.1f.png", cell, smoothing);
            analysis::writeImage((out / name).string(),
                                 analysis::detail::heatmapPicture(result, frame, cell, smoothing),
                                 "Failed");
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--heatmaps")
        return drawHeatmaps(argv[2], argv[3]);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int frames = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30000;
    const fs::path folder = fs::temp_directory_path() / "pellorin-summary-bench";
    fs::create_directories(folder);
    const Result result = longRun(frames, folder);
    const cv::Mat frame = firstFrame();
    const std::vector<analysis::ObjectSummary> objects = analysis::summarizeObjects(result);
    std::printf("A tracking run of %d sampled frames: %zu blobs, %zu observations, %zu objects, "
                "%zu regions; files under %s\n",
                frames, result.blobs.size(), result.trajectories.size(), objects.size(),
                result.regions.size(), folder.c_str());

    struct Part {
        const char* name;
        std::function<void()> work;
        std::vector<double> times;
    };
    const auto end = [&](bool withSummaries) {
        analysis::detail::FileSyncer syncer;
        analysis::detail::exportResult(result, syncer);
        if (withSummaries) {
            analysis::detail::writeSummaries(result, result.settings.scale, syncer);
            analysis::detail::writePictures(result, frame, syncer);
        }
        syncer.finish();
    };
    std::vector<Part> parts = {
        {"end: CSV exports alone (before)", [&] { end(false); }, {}},
        {"end: exports, summaries and pictures", [&] { end(true); }, {}},
        {"  summarizeRegions + summarizeObjects",
         [&] {
             const auto regions = analysis::summarizeRegions(result);
             const auto rows = analysis::summarizeObjects(result);
             if (regions.empty() || rows.empty())
                 std::abort();
         },
         {}},
        {"  both summary files, synced",
         [&] {
             analysis::detail::FileSyncer syncer;
             analysis::detail::writeSummaries(result, result.settings.scale, syncer);
             syncer.finish();
         },
         {}},
        {"  heatmapPicture", [&] { analysis::heatmapPicture(result, frame); }, {}},
        {"  trajectoriesPicture", [&] { analysis::trajectoriesPicture(result, frame); }, {}},
        {"  both pictures drawn, encoded, synced",
         [&] {
             analysis::detail::FileSyncer syncer;
             analysis::detail::writePictures(result, frame, syncer);
             syncer.finish();
         },
         {}},
        {"readRunFolder (summaries written again)",
         [&] {
             const Result back = analysis::readRunFolder(result.runFolder);
             if (back.trajectories.size() != result.trajectories.size())
                 std::abort();
         },
         {}},
    };
    // readRunFolder needs the folder's project and status files, as a run leaves them.
    analysis::saveProject((folder / "project.json").string(), result.videoPath, result.settings,
                          result.regions);
    analysis::detail::statusFile(result, "complete", "");
    for (int round = 0; round < rounds; ++round)
        for (Part& part : parts)
            part.times.push_back(seconds(part.work));
    for (Part& part : parts)
        std::printf("%-44s median %8.1f ms, best %8.1f ms\n", part.name,
                    1000 * bench::median(part.times),
                    1000 * *std::min_element(part.times.begin(), part.times.end()));
    std::printf("load average %s on %d processors\n", bench::loadAverage().c_str(),
                static_cast<int>(std::thread::hardware_concurrency()));
    fs::remove_all(folder);
}
