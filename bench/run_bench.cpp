// Whole batch runs timed against plain decoding of the same clip: a 1920x1080, 300-frame MJPG
// video with 20 moving discs, generated once into the cache folder. Prints seconds and the ratio
// of every run kind to decode-only. Usage: run_bench [repeats, default 3].
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <unistd.h>

#include "analysis/analysis.h"

namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 300;
constexpr int kObjects = 20;

fs::path cacheFolder() {
    if (const char* own = std::getenv("PELLORIN_CACHE"))
        return fs::path(own) / "bench";
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"))
        return fs::path(xdg) / "pellorin" / "bench";
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "/tmp") / ".cache" / "pellorin" / "bench";
}

// Orange discs (BGR 40, 160, 240: hue about 15, saturation about 212, value 240) bouncing over a
// grey-blue gradient. Written to a temporary name and renamed, so a cut-off generation is never
// taken for the clip.
fs::path benchClip() {
    const fs::path folder = cacheFolder();
    const fs::path clip = folder / "discs-1920x1080-300.avi";
    if (fs::exists(clip))
        return clip;
    fs::create_directories(folder);
    const fs::path partial = folder / "discs-1920x1080-300.partial.avi";
    std::printf("generating %s ...\n", clip.c_str());
    std::fflush(stdout);

    struct Disc {
        float x, y, vx, vy;
        int radius;
    };
    std::mt19937 random(7);
    std::uniform_real_distribution<float> px(100, kWidth - 100), py(100, kHeight - 100),
        speed(-9, 9);
    std::uniform_int_distribution<int> radius(14, 32);
    std::vector<Disc> discs;
    for (int i = 0; i < kObjects; ++i)
        discs.push_back({px(random), py(random), speed(random), speed(random), radius(random)});

    cv::Mat background(kHeight, kWidth, CV_8UC3);
    for (int y = 0; y < kHeight; ++y)
        background.row(y).setTo(cv::Scalar(90 + y * 40 / kHeight, 100, 110 - y * 30 / kHeight));

    cv::VideoWriter writer(partial.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30.0,
                           cv::Size(kWidth, kHeight));
    if (!writer.isOpened()) {
        std::fprintf(stderr, "cannot write %s\n", partial.c_str());
        std::exit(1);
    }
    for (int f = 0; f < kFrames; ++f) {
        cv::Mat image = background.clone();
        for (Disc& d : discs) {
            cv::circle(image, cv::Point(cvRound(d.x), cvRound(d.y)), d.radius,
                       cv::Scalar(40, 160, 240), cv::FILLED, cv::LINE_AA);
            d.x += d.vx;
            d.y += d.vy;
            if (d.x < 40 || d.x > kWidth - 40)
                d.vx = -d.vx;
            if (d.y < 40 || d.y > kHeight - 40)
                d.vy = -d.vy;
        }
        writer.write(image);
    }
    writer.release();
    fs::rename(partial, clip);
    return clip;
}

double seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const fs::path clip = benchClip();

    // Runs write their folders beside the video: link the cached clip into a scratch folder that
    // goes away afterwards.
    const fs::path scratch =
        fs::temp_directory_path() / ("pellorin-run-bench-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    const fs::path video = scratch / "discs.avi";
    fs::create_symlink(fs::absolute(clip), video);

    analysis::Settings colour;
    colour.hsvLower = cv::Scalar(5, 120, 120, 0);
    colour.hsvUpper = cv::Scalar(25, 255, 255, 0);
    analysis::Settings model = colour;
    model.source = analysis::BackgroundModel;
    model.background.fromFrame = 0;
    model.background.toFrame = 99;

    struct Kind {
        const char* name;
        const analysis::Settings* settings; // null: decode only
        bool tracking, masks;
        double best = 1e300;
        size_t count = 0; // frames decoded, or blobs found
    };
    std::vector<Kind> kinds = {
        {"decode-only", nullptr, false, false},
        {"colour, no tracking", &colour, false, false},
        {"colour, tracking", &colour, true, false},
        {"colour, tracking, masks", &colour, true, true},
        {"background, no tracking", &model, false, false},
        {"background, tracking", &model, true, false},
    };
    const std::atomic<bool> cancel{false};
    // Round robin, best of `repeats` each: a machine whose load drifts during the benchmark then
    // favours no kind over another.
    for (int round = 0; round < repeats; ++round) {
        for (Kind& kind : kinds) {
            const double t = seconds([&] {
                if (!kind.settings) {
                    cv::VideoCapture capture(video.string(), cv::CAP_ANY);
                    cv::Mat frame;
                    kind.count = 0;
                    while (capture.grab() && capture.retrieve(frame))
                        ++kind.count;
                    return;
                }
                const analysis::Result r = analysis::run(
                    video.string(), *kind.settings, {}, kind.tracking, kind.masks, cancel, nullptr);
                kind.count = r.blobs.size();
            });
            kind.best = std::min(kind.best, t);
        }
    }

    const double decode = kinds[0].best;
    std::printf("decode-only: %zu frames of %dx%d, %.3f s (%.1f frames/s), best of %d\n",
                kinds[0].count, kWidth, kHeight, decode, kinds[0].count / decode, repeats);
    std::printf("%-26s %9s %7s %8s\n", "run", "seconds", "ratio", "blobs");
    for (size_t i = 1; i < kinds.size(); ++i)
        std::printf("%-26s %9.3f %6.2fx %8zu\n", kinds[i].name, kinds[i].best,
                    kinds[i].best / decode, kinds[i].count);

    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    return 0;
}
