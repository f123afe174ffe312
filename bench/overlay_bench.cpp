// The annotated video of a tracking run against its yardstick. The clips: 1920x1080, 300 frames at
// 30 per second, generated once into the cache folder: a dozen bright discs on a dark ground
// (bench.h) as H.264 in MP4 and as MJPG in AVI, and vtest.avi's walkers scaled up, as H.264; a
// tracking run of each follows its objects. Timed, in a
// round robin: the yardstick (the run's frames decoded and OpenCV's writer encoding them as the
// export encodes them, with no drawing, one after the other on one thread), the export as users
// get it (analysis::exportOverlay: decoding a few frames ahead on a thread of its own, drawing,
// encoding, reading the file back and syncing it), the export with the decoding on the same
// thread, and the half-size export. Prints, per clip, the median and best seconds of each, frames
// per second against real time (30) and each against the yardstick. Usage:
// overlay_bench [rounds, default 5] [clip: "H.264", "MJPG", "walkers" or "" for all]. Run it under
// `taskset -c 0,1` for the figure on two processors. Files go under TMPDIR, which should be a
// real disk so that writing and syncing count.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "analysis/analysis.h"
#include "analysis/internal.h"
#include "bench/bench.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFrames = 300;

struct Clip {
    const char* label;
    const char* name;
    int fourcc;
    bool walkers; // vtest.avi's walkers rather than the discs
};

// Debian's opencv-doc sample: people walking over a textured square, 768x576 at 10 per second.
const char* const kSample = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";

// Its first 300 frames scaled up to 1920x1080, at 30 per second: camera footage with texture
// and noise, which costs an encoder far more than the discs' flat colours do. False when the
// sample or a writer is missing.
bool writeWalkers(const std::string& path, int fourcc) {
    cv::VideoCapture sample(kSample, cv::CAP_ANY);
    cv::VideoWriter writer(path, fourcc, 30.0, cv::Size(1920, 1080));
    if (!sample.isOpened() || !writer.isOpened())
        return false;
    cv::Mat frame, large;
    for (int i = 0; i < kFrames && sample.read(frame); ++i) {
        cv::resize(frame, large, cv::Size(1920, 1080), 0, 0, cv::INTER_LINEAR);
        writer.write(large);
    }
    return true;
}

double seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What the export cannot do without: every frame from the run's start to its last sample
// decoded, and encoded by the writer the export opens (its first codec), in a file beside the
// export's.
void yardstick(const analysis::Result& run, const fs::path& target) {
    const analysis::detail::OverlayCodec& codec = analysis::detail::overlayCodecs.front();
    cv::VideoCapture capture(run.videoPath, cv::CAP_ANY);
    capture.set(cv::CAP_PROP_POS_FRAMES, run.settings.startFrame);
    const cv::Size size(static_cast<int>(capture.get(cv::CAP_PROP_FRAME_WIDTH)),
                        static_cast<int>(capture.get(cv::CAP_PROP_FRAME_HEIGHT)));
    fs::path file = target;
    file.replace_extension(codec.extension);
    cv::VideoWriter writer(file.string(), codec.api, codec.fourcc, capture.get(cv::CAP_PROP_FPS),
                           size);
    cv::Mat frame;
    for (int f = run.settings.startFrame; f <= run.processedFrames.back(); ++f) {
        if (!capture.read(frame))
            break;
        writer.write(frame);
    }
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string only = argc > 2 ? argv[2] : "";
    std::printf("overlay_bench: %d rounds, %d processors, load %s\n", rounds,
                cv::getNumberOfCPUs(), bench::loadAverage().c_str());

    const Clip clips[] = {
        {"H.264", "overlay-discs-1920x1080-300.mp4", cv::VideoWriter::fourcc('a', 'v', 'c', '1'),
         false},
        {"MJPG", "overlay-discs-1920x1080-300.avi", cv::VideoWriter::fourcc('M', 'J', 'P', 'G'),
         false},
        {"walkers", "overlay-walkers-1920x1080-300.mp4",
         cv::VideoWriter::fourcc('a', 'v', 'c', '1'), true},
    };
    const fs::path work = fs::temp_directory_path() / ("overlay_bench-" + std::to_string(::getpid()));
    for (const Clip& clip : clips) {
        if (!only.empty() && only != clip.label)
            continue;
        const fs::path cached = bench::cachedFile(clip.name, [&](const fs::path& partial) {
            std::printf("generating %s ...\n", clip.name);
            std::fflush(stdout);
            return clip.walkers ? writeWalkers(partial.string(), clip.fourcc)
                                : bench::writeMovingDiscs(partial.string(), kFrames, clip.fourcc);
        });
        if (cached.empty()) {
            std::printf("%s: no writer for this clip here, skipped\n", clip.label);
            continue;
        }
        // The run writes its folder beside the video: a copy under TMPDIR.
        fs::create_directories(work);
        const fs::path video = work / cached.filename();
        fs::copy_file(cached, video, fs::copy_options::overwrite_existing);
        analysis::Settings settings;
        if (clip.walkers) {
            // The README's picture's settings, scaled: MOG2 trained on frames 0 to 199, "Open"
            // and "Close", objects above 400 px² at 768x576.
            settings.source = analysis::BackgroundModel;
            settings.background.toFrame = 199;
            settings.morphology = {{cv::MORPH_OPEN, cv::MORPH_ELLIPSE, 7, 1, true},
                                   {cv::MORPH_CLOSE, cv::MORPH_ELLIPSE, 21, 1, true}};
            settings.minArea = 2500;
            settings.matchDistance = 120;
        } else {
            settings.hsvLower = cv::Scalar(0, 0, 180, 0); // the discs' grey of 230
            settings.hsvUpper = cv::Scalar(179, 60, 255, 0);
            settings.minArea = 300;
            settings.matchDistance = 60;
        }
        const std::atomic<bool> cancel{false};
        const analysis::Result run =
            analysis::run(video.string(), settings, {}, true, false, cancel, nullptr);
        std::printf("%s clip: %zu sampled frames, %zu trajectory points\n", clip.label,
                    run.processedFrames.size(), run.trajectories.size());

        const fs::path target = fs::path(run.runFolder) / "overlay.mp4";
        const fs::path plain = work / "yardstick.mp4";
        struct Kind {
            const char* label;
            std::function<void()> work;
            std::vector<double> times;
        };
        std::vector<Kind> kinds;
        kinds.push_back({"yardstick: decode + encode", [&] { yardstick(run, plain); }, {}});
        const auto exportWith = [&](bool half, bool ahead) {
            return [&run, &target, &cancel, half, ahead] {
                analysis::detail::overlayReadAhead = ahead;
                analysis::OverlayOptions options;
                options.halfSize = half;
                analysis::exportOverlay(run, target.string(), options, cancel, nullptr);
                analysis::detail::overlayReadAhead = true;
            };
        };
        kinds.push_back({"export", exportWith(false, true), {}});
        kinds.push_back({"export, decoding on the same thread", exportWith(false, false), {}});
        kinds.push_back({"export, half size", exportWith(true, true), {}});
        for (int round = 0; round < rounds; ++round)
            for (Kind& kind : kinds)
                kind.times.push_back(seconds(kind.work));

        const double frames = run.processedFrames.back() - run.settings.startFrame + 1;
        const double stick = bench::median(kinds.front().times);
        std::printf("  %-34s %8s %8s %9s %8s\n", "", "median s", "best s", "frames/s", "/ stick");
        for (const Kind& kind : kinds) {
            const double m = bench::median(kind.times);
            std::printf("  %-34s %8.2f %8.2f %9.1f %8.2f\n", kind.label, m,
                        *std::min_element(kind.times.begin(), kind.times.end()), frames / m,
                        m / stick);
        }
        std::fflush(stdout);
        fs::remove_all(work);
    }
    std::printf("load at the end %s\n", bench::loadAverage().c_str());
    return 0;
}
