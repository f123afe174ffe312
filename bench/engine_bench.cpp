// Google Benchmark of the per-frame engine work on a full-HD frame with 50 objects: mask building
// (colour range with two morphology steps, and a trained MOG2 model), blob detection and identity
// association, each next to the bare OpenCV calls it is made of so that the overhead shows.
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/background_segm.hpp>

#include "analysis/analysis.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kColumns = 10; // objects on a 10 x 5 grid of cells, one per cell
constexpr int kRows = 5;

// A light blue-grey scene (value above the default limit of 140) with 50 dark discs of radius
// 10..25, one jittered disc per grid cell, plus mild noise so the morphology has specks to clean.
cv::Mat sceneWithObjects(bool withObjects) {
    cv::Mat frame(kHeight, kWidth, CV_8UC3, cv::Scalar(200, 190, 180));
    cv::RNG noise(1);
    cv::Mat jitter(frame.size(), CV_8UC3);
    noise.fill(jitter, cv::RNG::UNIFORM, 0, 12);
    frame -= jitter;
    if (!withObjects)
        return frame;
    std::mt19937 random(50);
    std::uniform_int_distribution<int> offset(-40, 40), radius(10, 25), shade(20, 110);
    const int cellW = kWidth / kColumns;
    const int cellH = kHeight / kRows;
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kColumns; ++c) {
            const cv::Point centre(c * cellW + cellW / 2 + offset(random),
                                   r * cellH + cellH / 2 + offset(random));
            const int v = shade(random);
            cv::circle(frame, centre, radius(random), cv::Scalar(v, v / 2, v), cv::FILLED,
                       cv::LINE_8);
        }
    return frame;
}

analysis::Settings colourSettings() {
    analysis::Settings s; // default bounds select the dark discs (value <= 140)
    s.morphology = {{cv::MORPH_OPEN, cv::MORPH_RECT, 3, 1, true},
                    {cv::MORPH_CLOSE, cv::MORPH_ELLIPSE, 5, 1, true}};
    return s;
}

cv::Ptr<cv::BackgroundSubtractor> trainedModel() {
    cv::Ptr<cv::BackgroundSubtractor> model = cv::createBackgroundSubtractorMOG2(500, 16.0, true);
    const cv::Mat background = sceneWithObjects(false);
    cv::Mat scratch;
    for (int i = 0; i < 20; ++i)
        model->apply(background, scratch, -1.0);
    return model;
}

// ---------------------------------------------------------------------------------------------
// Mask building
// ---------------------------------------------------------------------------------------------

void MakeMask_ColourRange_TwoSteps(benchmark::State& state) {
    const cv::Mat frame = sceneWithObjects(true);
    const analysis::Settings settings = colourSettings();
    for (auto _ : state) {
        cv::Mat mask = analysis::makeMask(frame, settings, nullptr);
        benchmark::DoNotOptimize(mask.data);
    }
}
BENCHMARK(MakeMask_ColourRange_TwoSteps)->Unit(benchmark::kMicrosecond);

// The same work as bare OpenCV calls with buffers kept between iterations (their best case).
void OpenCv_CvtColor_InRange_TwoMorphologyEx(benchmark::State& state) {
    const cv::Mat frame = sceneWithObjects(true);
    const analysis::Settings settings = colourSettings();
    const cv::Mat open = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
    const cv::Mat close = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5));
    cv::Mat hsv, mask;
    for (auto _ : state) {
        cv::cvtColor(frame, hsv, cv::COLOR_BGR2HSV);
        cv::inRange(hsv, settings.hsvLower, settings.hsvUpper, mask);
        cv::morphologyEx(mask, mask, cv::MORPH_OPEN, open);
        cv::morphologyEx(mask, mask, cv::MORPH_CLOSE, close);
        benchmark::DoNotOptimize(mask.data);
    }
}
BENCHMARK(OpenCv_CvtColor_InRange_TwoMorphologyEx)->Unit(benchmark::kMicrosecond);

void MakeMask_BackgroundModel(benchmark::State& state) {
    const cv::Mat frame = sceneWithObjects(true);
    const cv::Ptr<cv::BackgroundSubtractor> model = trainedModel();
    analysis::Settings settings;
    settings.source = analysis::BackgroundModel;
    for (auto _ : state) {
        cv::Mat mask = analysis::makeMask(frame, settings, model);
        benchmark::DoNotOptimize(mask.data);
    }
}
BENCHMARK(MakeMask_BackgroundModel)->Unit(benchmark::kMicrosecond);

void OpenCv_Apply_Threshold(benchmark::State& state) {
    const cv::Mat frame = sceneWithObjects(true);
    const cv::Ptr<cv::BackgroundSubtractor> model = trainedModel();
    cv::Mat mask;
    for (auto _ : state) {
        model->apply(frame, mask, 0.0);
        cv::threshold(mask, mask, 128, 255, cv::THRESH_BINARY);
        benchmark::DoNotOptimize(mask.data);
    }
}
BENCHMARK(OpenCv_Apply_Threshold)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------------------------
// Detection
// ---------------------------------------------------------------------------------------------

void Detect_WholeFrame_50Objects(benchmark::State& state) {
    const cv::Mat mask = analysis::makeMask(sceneWithObjects(true), colourSettings(), nullptr);
    size_t found = 0;
    for (auto _ : state) {
        const std::vector<analysis::Blob> blobs = analysis::detect(mask, 0, {}, 99.0);
        found = blobs.size();
        benchmark::DoNotOptimize(blobs.data());
    }
    state.counters["blobs"] = static_cast<double>(found);
}
BENCHMARK(Detect_WholeFrame_50Objects)->Unit(benchmark::kMicrosecond);

void Detect_FourRegions_50Objects(benchmark::State& state) {
    const cv::Mat mask = analysis::makeMask(sceneWithObjects(true), colourSettings(), nullptr);
    const std::vector<analysis::Region> quarters = {
        {1, 0, 0, 960, 540}, {2, 960, 0, 960, 540}, {3, 0, 540, 960, 540}, {4, 960, 540, 960, 540}};
    for (auto _ : state) {
        const std::vector<analysis::Blob> blobs = analysis::detect(mask, 0, quarters, 99.0);
        benchmark::DoNotOptimize(blobs.data());
    }
}
BENCHMARK(Detect_FourRegions_50Objects)->Unit(benchmark::kMicrosecond);

void OpenCv_FindContours_WholeFrame(benchmark::State& state) {
    const cv::Mat mask = analysis::makeMask(sceneWithObjects(true), colourSettings(), nullptr);
    std::vector<std::vector<cv::Point>> contours;
    for (auto _ : state) {
        cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
        benchmark::DoNotOptimize(contours.data());
    }
    state.counters["contours"] = static_cast<double>(contours.size());
}
BENCHMARK(OpenCv_FindContours_WholeFrame)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------------------------
// Association
// ---------------------------------------------------------------------------------------------

// 50 blobs on a grid with the given spacing, all shifted by `shift` pixels.
std::vector<analysis::Blob> gridBlobs(float spacing, float shift) {
    std::vector<analysis::Blob> blobs;
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kColumns; ++c) {
            analysis::Blob b;
            b.area = 500.0f;
            b.centroid = {100.0f + c * spacing + shift, 100.0f + r * spacing + shift};
            blobs.push_back(b);
        }
    return blobs;
}

// 50 live tracks and 50 blobs per frame. With a spacing of 150 each blob lies within the 50 px
// gate of one track only; with a spacing of 10 every blob lies within the gate of most tracks,
// the assignment's hardest case.
void Associator_Update_50Tracks_50Blobs(benchmark::State& state) {
    const float spacing = static_cast<float>(state.range(0));
    const std::vector<analysis::Blob> even = gridBlobs(spacing, 0.0f);
    const std::vector<analysis::Blob> odd = gridBlobs(spacing, 1.5f);
    analysis::Associator associator;
    int frame = 0;
    associator.update(even, frame, 50.0, 10);
    for (auto _ : state) {
        ++frame;
        const std::vector<analysis::Trajectory> points =
            associator.update(frame % 2 ? odd : even, frame, 50.0, 10);
        benchmark::DoNotOptimize(points.data());
    }
    state.counters["tracks"] = static_cast<double>(associator.tracks.size());
}
BENCHMARK(Associator_Update_50Tracks_50Blobs)->Arg(150)->Arg(10)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    // OpenCV's loops on the threads the programs give them.
    analysis::runLoopsOnOwnThreads();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
