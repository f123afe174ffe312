// Whole batch runs timed against plain decoding of the same clip, on two 1920x1080, 300-frame
// videos with 50 moving discs generated once into the cache folder: MJPG in AVI (decoding on one
// thread) and H.264 in MP4 (FFmpeg decodes on several threads). Every run kind (colour, MOG2 and
// KNN sources, with and without mask images) goes as users run it, with all the walk's threads,
// and as a one-thread walk (threads refused through the engine's seam). Background runs are also
// timed against their yardstick: decoding, training and the subtractor's apply at learning rate 0,
// one after another on one thread, which no run can beat by more than its overlap of decoding.
// Prints, per clip, the best and the median seconds of every run kind and their ratios to
// decode-only (and to the yardstick) of the same round robin, where each run's time goes (timed
// here through the walk's seams: decoding, subtracting and analysing, summed over the threads
// that do them), and the cost of each stage of a run taken alone. Usage:
// run_bench [rounds, default 5] [run kind, e.g. "KNN, tracking", or "" for all] [analysing
// threads, default: the machine's]. With a run kind, only that kind runs (beside decode-only and
// its yardstick), without the stage costs: short enough to alternate with another build's
// run_bench, round by round, on a machine whose load drifts.
// Runs write their folders under the system's temporary folder (TMPDIR): to measure what writing
// costs, put it on a real disk, not tmpfs. Machine load is printed too: on a shared machine the
// figures are only comparable at similar load.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <sys/resource.h>
#include <unistd.h>

#include "analysis/analysis.h"
#include "analysis/internal.h"
#include "bench/bench.h"

namespace fs = std::filesystem;

namespace {

using bench::loadAverage;
using bench::median;
using bench::processCpu;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 300;
constexpr int kObjects = 50;

// The frames of the clip: orange discs (BGR 40, 160, 240: hue about 15, saturation about 212,
// value 240) bouncing over a grey-blue gradient.
void paintFrames(const std::function<void(const cv::Mat&)>& write) {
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
        write(image);
    }
}

struct Codec {
    const char* label;
    const char* extension;
    std::vector<const char*> fourccs; // tried in order; the first writer that opens wins
    int api;
};

// The clip in the cache folder, generated on the first run. An empty path: no writer for this
// codec on this machine.
fs::path benchClip(const Codec& codec) {
    const std::string name = std::string("discs") + std::to_string(kObjects) + "-" +
                             std::to_string(kWidth) + "x" + std::to_string(kHeight) + "-" +
                             std::to_string(kFrames) + "-" + codec.label + codec.extension;
    const fs::path clip = bench::cacheFolder() / name;
    return bench::cachedFile(name, [&](const fs::path& partial) {
        cv::VideoWriter writer;
        for (const char* c : codec.fourccs) {
            writer.open(partial.string(), codec.api,
                        cv::VideoWriter::fourcc(c[0], c[1], c[2], c[3]), 30.0,
                        cv::Size(kWidth, kHeight));
            if (writer.isOpened())
                break;
        }
        if (!writer.isOpened()) {
            std::fprintf(stderr, "no %s writer: %s skipped\n", codec.label, clip.c_str());
            return false;
        }
        std::printf("generating %s ...\n", clip.c_str());
        std::fflush(stdout);
        paintFrames([&](const cv::Mat& image) { writer.write(image); });
        writer.release();
        return true;
    });
}

// The codec as the capture names it ("MJPG", "h264" ...): the H.264 clip falls back to MPEG-4
// Part 2 where no H.264 encoder is at hand, and the figures must say so.
std::string codecOf(const fs::path& video) {
    const cv::VideoCapture capture(video.string(), cv::CAP_ANY);
    const int fourcc = static_cast<int>(capture.get(cv::CAP_PROP_FOURCC));
    std::string text;
    for (int shift = 0; shift < 32; shift += 8)
        text += static_cast<char>((fourcc >> shift) & 0xff);
    return text;
}

double seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each stage of a colour and a background run alone, one frame after another on this thread
// (OpenCV's own parallel loops inside a stage still run on its pool): milliseconds per frame.
void stageCosts(const fs::path& video, const analysis::Settings& colour,
                const analysis::Settings& mog2, const analysis::Settings& knn) {
    const std::atomic<bool> cancel{false};
    cv::Ptr<cv::BackgroundSubtractor> trainedMog2, trainedKnn;
    const double trainMog2 = seconds([&] {
        trainedMog2 = analysis::trainBackground(video.string(), mog2.background, cancel, {});
    });
    const double trainKnn = seconds([&] {
        trainedKnn = analysis::trainBackground(video.string(), knn.background, cancel, {});
    });
    double decode = 0, mask = 0, detect = 0, associate = 0, applyMog2 = 0, applyKnn = 0;
    cv::VideoCapture capture(video.string(), cv::CAP_ANY);
    analysis::Associator associator;
    cv::Mat frame, colourMask;
    std::vector<analysis::Blob> blobs;
    int n = 0;
    for (;; ++n) {
        bool read = false;
        decode += seconds([&] { read = capture.read(frame); });
        if (!read)
            break;
        mask += seconds([&] { colourMask = analysis::makeMask(frame, colour, nullptr); });
        detect += seconds([&] { blobs = analysis::detect(colourMask, n, {}, colour.minArea); });
        associate += seconds(
            [&] { associator.update(blobs, n, colour.matchDistance, colour.maxLostFrames); });
        applyMog2 += seconds([&] { analysis::makeMask(frame, mog2, trainedMog2); });
        applyKnn += seconds([&] { analysis::makeMask(frame, knn, trainedKnn); });
    }
    const double perFrame = 1e3 / std::max(1, n);
    std::printf("  stages alone, ms per frame: decode %.2f, colour mask %.2f, detect %.2f, "
                "associate %.3f, MOG2 mask %.2f, KNN mask %.2f; training %.3f s (MOG2), %.3f s "
                "(KNN) (%d frames)\n",
                decode * perFrame, mask * perFrame, detect * perFrame, associate * perFrame,
                applyMog2 * perFrame, applyKnn * perFrame, trainMog2, trainKnn,
                mog2.background.toFrame - mog2.background.fromFrame + 1);
}

// The yardstick of a background run: the decoding, the training and the subtractor's apply at
// learning rate 0 (what a run cannot do without), one after another on this thread.
void yardstick(const fs::path& video, const analysis::Settings& settings) {
    const std::atomic<bool> cancel{false};
    const cv::Ptr<cv::BackgroundSubtractor> model =
        analysis::trainBackground(video.string(), settings.background, cancel, {});
    cv::VideoCapture capture(video.string(), cv::CAP_ANY);
    cv::Mat frame, foreground;
    while (capture.read(frame))
        model->apply(frame, foreground, 0.0);
}

// What the walk's seams saw during one kind's runs, summed over its rounds and over the threads
// that did each stage: seconds, except the decoding's processor time. Added to under a mutex by
// the threads of the walk, read after the run, once they were joined.
struct StageTimes {
    double decoding = 0;    // passing over and reading frames
    double decodingCpu = 0; // processor time of that thread in those calls
    double subtracting = 0; // the subtractor's apply (background runs)
    double analysing = 0;   // masks, blobs and pictures
};

// Processor time of the calling thread (user and system), in seconds.
double threadCpu() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    auto toSeconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime);
}

// Points the walk's seams at `times` while it lives. Each stage of a frame begins and ends on one
// thread, so a start time per thread and stage is enough.
class StageClock {
public:
    explicit StageClock(StageTimes& times) : times_(times) {
        namespace d = analysis::detail;
        d::beforeDecoding = [](int) {
            decodeStart = Clock::now();
            decodeCpuStart = threadCpu();
        };
        d::afterDecoding = [this](int) {
            const double wall = secondsSince(decodeStart);
            const double cpu = threadCpu() - decodeCpuStart;
            const std::lock_guard<std::mutex> lock(mutex_);
            times_.decoding += wall;
            times_.decodingCpu += cpu;
        };
        d::beforeSubtracting = [](int) { subtractStart = Clock::now(); };
        d::afterSubtracting = [this](int) { add(times_.subtracting, subtractStart); };
        d::beforeAnalysing = [](int) { analyseStart = Clock::now(); };
        d::afterAnalysing = [this](int) { add(times_.analysing, analyseStart); };
    }
    ~StageClock() {
        namespace d = analysis::detail;
        d::beforeDecoding = nullptr;
        d::afterDecoding = nullptr;
        d::beforeSubtracting = nullptr;
        d::afterSubtracting = nullptr;
        d::beforeAnalysing = nullptr;
        d::afterAnalysing = nullptr;
    }
    StageClock(const StageClock&) = delete;
    StageClock& operator=(const StageClock&) = delete;

private:
    using Clock = std::chrono::steady_clock;
    static double secondsSince(Clock::time_point start) {
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
    void add(double& sum, Clock::time_point start) {
        const double elapsed = secondsSince(start);
        const std::lock_guard<std::mutex> lock(mutex_);
        sum += elapsed;
    }

    static thread_local Clock::time_point decodeStart, subtractStart, analyseStart;
    static thread_local double decodeCpuStart;
    StageTimes& times_;
    std::mutex mutex_;
};

thread_local StageClock::Clock::time_point StageClock::decodeStart, StageClock::subtractStart,
    StageClock::analyseStart;
thread_local double StageClock::decodeCpuStart = 0;

// How much of the walk's threading a run gets.
enum class Threads {
    All,  // as users run it
    None, // the one-thread walk, whose pictures are synced on the run's thread too
};

// While it lives, the walk threads that `threads` leaves out fail to start, as when the system
// has no thread to give, and the run's thread does their work.
class RefusedThreads {
public:
    using WalkThread = analysis::detail::WalkThread;
    explicit RefusedThreads(Threads threads) : saved_(analysis::detail::startWalkThread) {
        analysis::detail::startWalkThread = [this, threads](WalkThread which,
                                                            std::function<void()> body) {
            if (threads == Threads::All)
                return saved_(which, std::move(body));
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        };
    }
    ~RefusedThreads() { analysis::detail::startWalkThread = saved_; }
    RefusedThreads(const RefusedThreads&) = delete;
    RefusedThreads& operator=(const RefusedThreads&) = delete;

private:
    std::function<std::thread(WalkThread, std::function<void()>)> saved_;
};

void benchClipRuns(const char* label, const fs::path& clip, int rounds, const std::string& only) {
    // Runs write their folders beside the video: link the cached clip into a scratch folder that
    // goes away afterwards.
    const fs::path scratch = fs::temp_directory_path() /
                             ("pellorin-run-bench-" + std::to_string(::getpid()) + "-" + label);
    fs::create_directories(scratch);
    const fs::path video = scratch / ("discs" + clip.extension().string());
    fs::create_symlink(fs::absolute(clip), video);

    analysis::Settings colour;
    colour.hsvLower = cv::Scalar(5, 120, 120, 0);
    colour.hsvUpper = cv::Scalar(25, 255, 255, 0);
    analysis::Settings mog2 = colour;
    mog2.source = analysis::BackgroundModel;
    mog2.background.algorithm = analysis::MOG2;
    mog2.background.fromFrame = 0;
    mog2.background.toFrame = 99;
    analysis::Settings knn = mog2;
    knn.background.algorithm = analysis::KNN;

    enum class What { Decode, Yardstick, Run };
    struct Kind {
        std::string name;
        What what = What::Run;
        const analysis::Settings* settings = nullptr;
        bool tracking = false, masks = false;
        Threads threads = Threads::All;
        std::vector<double> times;
        double cpu = 0;    // processor seconds of all threads, summed over rounds
        size_t count = 0;  // frames decoded, or blobs found
        StageTimes stages; // summed over the rounds
    };
    std::vector<Kind> kinds;
    auto add = [&](std::string name, What what, const analysis::Settings* settings, bool tracking,
                   bool masks, Threads threads) {
        Kind kind;
        kind.name = std::move(name);
        kind.what = what;
        kind.settings = settings;
        kind.tracking = tracking;
        kind.masks = masks;
        kind.threads = threads;
        kinds.push_back(std::move(kind));
    };
    const auto sourceName = [&](const analysis::Settings* settings) {
        return std::string(settings == &colour ? "colour" : settings == &mog2 ? "MOG2" : "KNN");
    };
    add("decode-only", What::Decode, nullptr, false, false, Threads::All);
    add("MOG2 yardstick", What::Yardstick, &mog2, false, false, Threads::All);
    add("KNN yardstick", What::Yardstick, &knn, false, false, Threads::All);
    // Each run kind, then the same without threads.
    for (bool masks : {false, true}) {
        for (const analysis::Settings* settings : {&colour, &mog2, &knn}) {
            const std::string name = sourceName(settings) + ", tracking" + (masks ? ", masks" : "");
            add(name, What::Run, settings, true, masks, Threads::All);
            add(name + ", one thread", What::Run, settings, true, masks, Threads::None);
        }
    }
    if (!only.empty()) {
        const Kind* chosen = nullptr;
        for (const Kind& kind : kinds)
            if (kind.name == only)
                chosen = &kind;
        if (chosen == nullptr) {
            std::fprintf(stderr, "no run kind \"%s\"\n", only.c_str());
            std::exit(2);
        }
        const analysis::Settings* settings = chosen->settings;
        kinds.erase(std::remove_if(kinds.begin() + 1, kinds.end(),
                                   [&](const Kind& kind) {
                                       return kind.name != only && !(kind.what == What::Yardstick &&
                                                                     kind.settings == settings);
                                   }),
                    kinds.end());
    }
    const std::atomic<bool> cancel{false};
    const std::string loadBefore = loadAverage();
    // Round robin: a machine whose load drifts during the benchmark then favours no kind over
    // another.
    for (int round = 0; round < rounds; ++round) {
        for (Kind& kind : kinds) {
            const double cpuBefore = processCpu();
            kind.times.push_back(seconds([&] {
                if (kind.what == What::Decode) {
                    cv::VideoCapture capture(video.string(), cv::CAP_ANY);
                    cv::Mat frame;
                    kind.count = 0;
                    while (capture.grab() && capture.retrieve(frame))
                        ++kind.count;
                    return;
                }
                if (kind.what == What::Yardstick) {
                    yardstick(video, *kind.settings);
                    return;
                }
                const StageClock clock(kind.stages);
                const RefusedThreads refused(kind.threads);
                const analysis::Result r = analysis::run(video.string(), *kind.settings, {},
                                                         kind.tracking, kind.masks, cancel, {});
                kind.count = r.blobs.size();
            }));
            kind.cpu += processCpu() - cpuBefore;
        }
    }

    const auto best = [](const Kind& kind) {
        return *std::min_element(kind.times.begin(), kind.times.end());
    };
    const Kind& decode = kinds[0];
    std::printf(
        "%s (%s): %zu frames of %dx%d; decode-only best %.3f s (%.1f frames/s), median "
        "%.3f s; %d rounds; analysing threads: colour %d, background %d, with masks %d; load "
        "average before %s, after %s\n",
        label, codecOf(video).c_str(), decode.count, kWidth, kHeight, best(decode),
        decode.count / best(decode), median(decode.times), rounds,
        analysis::detail::walkSize(true, false).analysers,
        analysis::detail::walkSize(false, false).analysers,
        analysis::detail::walkSize(false, true).analysers, loadBefore.c_str(),
        loadAverage().c_str());
    // "x dec": median over decode-only's median; "x yard": a background run's median over its
    // yardstick's. "cpu s": processor seconds of all the process's threads per run (mean over the
    // rounds). The stage columns are seconds per run (mean over the rounds), summed over the
    // threads that did them: "decode" and "dec cpu" the wall and processor time of the decoding
    // calls, "subtract" the subtractor's apply, "analyse" masks, blobs and pictures.
    std::printf("  %-28s %7s %8s %7s %7s %7s %7s | %7s %7s %8s %7s\n", "run", "best s", "median s",
                "x dec", "x yard", "cpu s", "blobs", "decode", "dec cpu", "subtract", "analyse");
    for (const Kind& kind : kinds) {
        const double mid = median(kind.times);
        double yard = 0;
        for (const Kind& other : kinds)
            if (other.what == What::Yardstick && other.settings == kind.settings)
                yard = median(other.times);
        char vsYard[16] = "";
        if (kind.what == What::Run && yard > 0)
            std::snprintf(vsYard, sizeof vsYard, "%.2fx", mid / yard);
        std::printf("  %-28s %7.3f %8.3f %6.2fx %7s %7.3f %7zu", kind.name.c_str(), best(kind), mid,
                    mid / median(decode.times), vsYard, kind.cpu / rounds, kind.count);
        const StageTimes& t = kind.stages;
        const double n = rounds;
        if (kind.what == What::Run)
            std::printf(" | %7.3f %7.3f %8.3f %7.3f", t.decoding / n, t.decodingCpu / n,
                        t.subtracting / n, t.analysing / n);
        std::printf("\n");
    }
    if (only.empty())
        stageCosts(video, colour, mog2, knn);
    std::fflush(stdout);

    std::error_code ignored;
    fs::remove_all(scratch, ignored);
}

} // namespace

int main(int argc, char** argv) {
    // OpenCV's loops on the threads the programs give them.
    analysis::runLoopsOnOwnThreads();
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string only = argc > 2 ? argv[2] : "";
    if (argc > 3)
        analysis::detail::walkAnalysers = std::max(0, std::atoi(argv[3]));
    std::printf("%d hardware threads, OpenCV pool of %d\n", cv::getNumberOfCPUs(),
                cv::getNumThreads());
    const std::vector<Codec> codecs = {
        {"mjpg", ".avi", {"MJPG"}, cv::CAP_ANY},
        {"h264", ".mp4", {"avc1", "H264", "X264", "mp4v"}, cv::CAP_FFMPEG},
    };
    for (const Codec& codec : codecs) {
        const fs::path clip = benchClip(codec);
        if (!clip.empty())
            benchClipRuns(codec.label, clip, rounds, only);
    }
    return 0;
}
