// The batch run: walks a video from the start frame, builds the mask, finds the blobs and (for
// tracking runs) links them into identities for every sampled frame, and writes everything into a
// new run folder beside the video. Preparation failures reach the caller as they are; a failure
// once "running" is written still leaves exports and a "failed" status behind.
//
// The walk is a pipeline, so that decoding, mask building and the rest do not wait on each other:
// a decoding thread reads ahead into a bounded window of frames; with a colour source a few
// workers build masks and blobs of several frames at once; the run's own thread takes the frames
// in order and does everything whose order shows: association, mask and verification images,
// "mask_metadata.csv", progress, and the stop and end checks. Every file is what a plain
// frame-by-frame walk writes.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <sys/resource.h>

#include "analysis/analysis.h"
#include "analysis/internal.h"

namespace fs = std::filesystem;

namespace analysis {

std::function<void(int)> detail::beforeDecoding;
std::function<long long()> detail::runFolderClock;
detail::WalkTimes* detail::walkTimes = nullptr;

namespace {

constexpr int kRunFolderCandidates = 10000;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Processor time of the calling thread (user and system), in seconds.
double threadCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    auto toSeconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime);
}
constexpr int kVerificationEvery = 100; // the 1st, 101st, 201st ... processed frame

// "mask_frame_00042.png": at least five digits, longer numbers whole.
std::string frameFileName(const char* prefix, int frame) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%05d", frame);
    return std::string(prefix) + digits + ".png";
}

// A path field of "mask_metadata.csv": quoted, with inner quotes doubled, only when it holds a
// comma, a double quote, a carriage return or a line feed.
std::string csvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

// The first of run-<ms>-0 ... run-<ms>-9999 that create_directory makes anew. An existing folder
// is passed over; anything else in the way (a file, no permission) throws the file system's error.
fs::path makeRunFolder(const fs::path& analysisFolder) {
    const long long ms = detail::runFolderClock
                             ? detail::runFolderClock()
                             : std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
    for (int n = 0; n < kRunFolderCandidates; ++n) {
        const fs::path candidate =
            analysisFolder / ("run-" + std::to_string(ms) + "-" + std::to_string(n));
        if (fs::create_directory(candidate))
            return candidate;
    }
    throw std::runtime_error("Cannot allocate a new analysis directory.");
}

// The mask image of one region: the region's external contours above minArea, filled, so that it
// shows exactly the region's blobs (detect() uses the same search and the same area test).
cv::Mat regionMask(const cv::Mat& mask, const Region& region, double minArea) {
    cv::Mat out = cv::Mat::zeros(region.height, region.width, CV_8U);
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(mask(cv::Rect(region.x, region.y, region.width, region.height)), contours,
                     cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    std::vector<std::vector<cv::Point>> one(1);
    for (std::vector<cv::Point>& contour : contours) {
        if (!(cv::contourArea(contour) > minArea))
            continue;
        // Drawn one at a time: index -1 on a one-contour list fills this outline alone, holes
        // included, and no hierarchy links it to others.
        one[0] = std::move(contour);
        cv::drawContours(out, one, -1, cv::Scalar(255), cv::FILLED, cv::LINE_8, cv::noArray(),
                         INT_MAX, cv::Point());
    }
    return out;
}

// One sampled frame on its way through the walk. Everything but `frame` and `image` is filled by
// a mask worker, or by the run's thread itself when the source allows no workers.
struct Sample {
    int frame = 0;
    cv::Mat image;
    bool done = false; // the fields below are ready (guarded by the pipeline's mutex)
    cv::Mat mask;
    std::vector<Blob> blobs;
    std::vector<cv::Mat> regionMasks; // one per mask region, when masks are saved
    std::exception_ptr error;         // what mask building or detection threw
};

// How the decoding thread's part of the walk ended, at `Walk::endFrame`.
enum class WalkEnd {
    None,      // still going
    Complete,  // every frame up to the frame count was passed
    Truncated, // the frame could not be passed over or decoded
    Cancelled, // the cancel flag was set before the frame
    Failed,    // reading the frame threw; `Walk::endError` holds it
};

// The mask regions of a run: the regions in list order or, when there are none, the whole mask
// as region 0.
std::vector<Region> maskRegionsOf(const std::vector<Region>& regions, const cv::Mat& mask) {
    std::vector<Region> maskRegions = regions;
    if (maskRegions.empty())
        maskRegions.push_back(Region{0, 0, 0, mask.cols, mask.rows});
    return maskRegions;
}

// The order-free work on one frame: mask, blobs and the region mask images. Runs on a worker or
// on the run's thread; with a background model only on the run's thread, because a subtractor is
// not safe to share and KNN draws from the calling thread's cv::theRNG() even at learning rate 0.
void analyseSample(Sample& sample, const Settings& settings,
                   const cv::Ptr<cv::BackgroundSubtractor>& model,
                   const std::vector<Region>& regions, bool saveMasks) {
    sample.mask = makeMask(sample.image, settings, model);
    sample.blobs = detect(sample.mask, sample.frame, regions, settings.minArea);
    if (saveMasks)
        for (const Region& region : maskRegionsOf(regions, sample.mask))
            sample.regionMasks.push_back(regionMask(sample.mask, region, settings.minArea));
}

// The threads of the walk and the frames between them. The decoding thread passes over and reads
// frames in order; each read frame goes into `window` (frame order) and, with workers, also into
// `todo`. The run's thread takes the first frame of the window once it is done.
//
// Memory: the window holds at most kFramesAhead (6) frames, the frame being decoded included, as
// the decoding thread waits for room before it decodes another. With the run thread's own frame
// at most kFramesAhead + 1 = 7 frame images exist at once, whatever the video's length: finished
// images are kept for reuse only while fewer exist, and a new one is made only when none is
// spare. Masks and region masks live with their frame.
//
// Leaving: the destructor asks every thread to stop and joins them all, so no thread outlives the
// walk, also when the run's thread leaves by an exception; frames decoded ahead are dropped then.
// No exception leaves a thread: the decoding thread hands its failure over as the walk's end, a
// worker stores it with its frame, and the run's thread rethrows either when it reaches that
// frame, so that it is handled exactly where a one-thread walk would have met it.
class Walk {
public:
    Walk(cv::VideoCapture& capture, const Settings& settings, const std::vector<Region>& regions,
         bool saveMasks, int frameCount, const std::atomic<bool>& cancel)
        : capture_(capture), settings_(settings), regions_(regions), saveMasks_(saveMasks),
          frameCount_(frameCount), cancel_(cancel) {
        // Colour masks of different frames are independent, so they are built off the run's
        // thread, as many at once as there are workers. Each makeMask already spreads its bands
        // over OpenCV's pool (and OpenCV runs a second parallel loop started meanwhile on its
        // caller alone), so one worker keeps the pool busy; run_bench measured more workers as
        // slower, because their threads take processor time from the decoding thread, which
        // sets the pace.
        const int workers =
            settings.source == ColorRange
                ? std::clamp(static_cast<int>(std::thread::hardware_concurrency()) - 1, 1,
                             kMaskWorkers)
                : 0;
        withWorkers_ = workers > 0;
        workers_ = workers;
        try {
            threads_.emplace_back([this] { decode(); });
            for (int i = 0; i < workers; ++i)
                threads_.emplace_back([this] { work(); });
        } catch (...) {
            stopAndJoin();
            throw;
        }
    }
    ~Walk() { stopAndJoin(); }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    bool withWorkers() const { return withWorkers_; }

    // The next read frame in frame order, ready; or null when the decoding thread ended, and
    // then `end()` and `endFrame()` tell how. Rethrows a failure of a thread of the walk itself.
    std::unique_ptr<Sample> next() {
        const Clock::time_point start = Clock::now();
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] {
            return fatal_ || (!window_.empty() && window_.front()->done) ||
                   (window_.empty() && end_ != WalkEnd::None);
        });
        times_.runWaiting += secondsSince(start);
        if (fatal_)
            std::rethrow_exception(fatal_);
        if (window_.empty())
            return nullptr;
        std::unique_ptr<Sample> sample = std::move(window_.front());
        window_.pop_front();
        lock.unlock();
        changed_.notify_all(); // room for the decoding thread
        return sample;
    }

    // Adds the time of the run's thread spent on a frame outside next().
    void addRunWork(double seconds, double analysing) {
        std::lock_guard<std::mutex> lock(mutex_);
        times_.runWorking += seconds;
        times_.analysing += analysing;
    }

    // Hands a finished frame's image back for reuse by the decoding thread.
    void recycle(cv::Mat&& image) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (spare_.size() < kFramesAhead)
            spare_.push_back(std::move(image));
    }

    WalkEnd end() const { return end_; }
    int endFrame() const { return endFrame_; }
    const std::exception_ptr& endError() const { return endError_; }

private:
    void stopAndJoin() noexcept {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        for (std::thread& thread : threads_)
            if (thread.joinable())
                thread.join();
        threads_.clear();
        if (detail::walkTimes) {
            detail::WalkTimes& sum = *detail::walkTimes;
            sum.decoding += times_.decoding;
            sum.decoderWaiting += times_.decoderWaiting;
            sum.decoderCpu += times_.decoderCpu;
            sum.analysing += times_.analysing;
            sum.workersIdle += times_.workersIdle;
            sum.runWaiting += times_.runWaiting;
            sum.runWorking += times_.runWorking;
            sum.workers = workers_;
            times_ = {};
        }
    }

    bool stopping() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stopping_;
    }

    void finish(WalkEnd end, int frame, std::exception_ptr error = nullptr) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            end_ = end;
            endFrame_ = frame;
            endError_ = std::move(error);
        }
        changed_.notify_all();
    }

    // The decoding thread: the frames from the start frame to the last, sampled ones read,
    // the others only passed over, exactly as the walk did on one thread.
    void decode() noexcept {
        const int startFrame = settings_.startFrame;
        const int step = settings_.frameStep;
        int f = startFrame;
        double decoding = 0; // added to times_ with each frame read and at the end
        struct AddAtEnd {
            Walk& walk;
            double& decoding;
            double cpuAtStart = threadCpuSeconds();
            ~AddAtEnd() {
                std::lock_guard<std::mutex> lock(walk.mutex_);
                walk.times_.decoding += decoding;
                walk.times_.decoderCpu += threadCpuSeconds() - cpuAtStart;
            }
        } addAtEnd{*this, decoding};
        try {
            for (; f < frameCount_; ++f) {
                if (stopping())
                    return;
                // Seen here too, so that a stop ends a long stretch of passed-over frames
                // without waiting for the next sample.
                if (cancel_.load())
                    return finish(WalkEnd::Cancelled, f);
                if ((f - startFrame) % step != 0) {
                    if (detail::beforeDecoding)
                        detail::beforeDecoding(f);
                    const Clock::time_point start = Clock::now();
                    const bool passed = capture_.grab();
                    decoding += secondsSince(start);
                    if (!passed)
                        return finish(WalkEnd::Truncated, f);
                    continue;
                }
                {
                    const Clock::time_point start = Clock::now();
                    std::unique_lock<std::mutex> lock(mutex_);
                    changed_.wait(lock, [&] { return stopping_ || window_.size() < kFramesAhead; });
                    times_.decoderWaiting += secondsSince(start);
                    if (stopping_)
                        return;
                }
                if (detail::beforeDecoding)
                    detail::beforeDecoding(f);
                auto sample = std::make_unique<Sample>();
                sample->frame = f;
                {
                    // A used frame's pixels take the next frame: fresh pages for every frame
                    // cost about as much as decoding it.
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (!spare_.empty()) {
                        sample->image = std::move(spare_.back());
                        spare_.pop_back();
                    }
                }
                const Clock::time_point start = Clock::now();
                const bool read = capture_.read(sample->image);
                decoding += secondsSince(start);
                if (!read || sample->image.empty())
                    return finish(WalkEnd::Truncated, f);
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    times_.decoding += decoding;
                    decoding = 0;
                    if (withWorkers_)
                        todo_.push_back(sample.get());
                    else
                        sample->done = true; // analysed on the run's thread
                    window_.push_back(std::move(sample));
                }
                changed_.notify_all();
            }
            finish(WalkEnd::Complete, frameCount_);
        } catch (...) {
            finish(WalkEnd::Failed, f, std::current_exception());
        }
    }

    // A mask worker: takes frames in decoding order and analyses them.
    void work() noexcept {
        try {
            for (;;) {
                Sample* sample = nullptr;
                {
                    const Clock::time_point start = Clock::now();
                    std::unique_lock<std::mutex> lock(mutex_);
                    changed_.wait(lock, [&] { return stopping_ || !todo_.empty(); });
                    times_.workersIdle += secondsSince(start);
                    if (stopping_)
                        return;
                    sample = todo_.front();
                    todo_.pop_front();
                }
                // The sample stays in the window until it is done, so it outlives this.
                const Clock::time_point start = Clock::now();
                try {
                    analyseSample(*sample, settings_, nullptr, regions_, saveMasks_);
                } catch (...) {
                    sample->error = std::current_exception();
                }
                const double analysing = secondsSince(start);
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    times_.analysing += analysing;
                    sample->done = true;
                }
                changed_.notify_all();
            }
        } catch (...) {
            // Only the lock itself can get here; the run's thread must not wait for this
            // worker's frame forever.
            std::lock_guard<std::mutex> lock(mutex_);
            if (!fatal_)
                fatal_ = std::current_exception();
            changed_.notify_all();
        }
    }

    static constexpr size_t kFramesAhead = detail::kFramesAhead;
    static constexpr int kMaskWorkers = 1;

    cv::VideoCapture& capture_; // the decoding thread's alone while the walk lasts
    const Settings& settings_;
    const std::vector<Region>& regions_;
    const bool saveMasks_;
    const int frameCount_;
    const std::atomic<bool>& cancel_;
    bool withWorkers_ = false;
    int workers_ = 0;

    std::mutex mutex_; // guards everything below
    std::condition_variable changed_;
    bool stopping_ = false;
    std::deque<std::unique_ptr<Sample>> window_;
    std::deque<Sample*> todo_;   // frames of the window no worker took yet
    std::vector<cv::Mat> spare_; // images of finished frames, for the next reads
    WalkEnd end_ = WalkEnd::None;
    int endFrame_ = -1;
    std::exception_ptr endError_;
    std::exception_ptr fatal_;
    detail::WalkTimes times_; // added into detail::walkTimes once the threads are joined

    std::vector<std::thread> threads_; // last: joined before the rest goes
};

// Steps 9 to 17 of a run: everything after "running" was written. Its objects (the metadata
// stream, mask folders, associator, model) are gone when it leaves, also by an exception.
void process(cv::VideoCapture& capture, const std::string& videoPath, Result& result,
             bool saveMasks, int frameCount, const std::atomic<bool>& cancel,
             const std::function<void(float)>& progress) {
    const Settings& settings = result.settings;
    const std::vector<Region>& regions = result.regions;
    const fs::path runFolder(result.runFolder);

    const float trainingShare = settings.source == BackgroundModel ? 0.2f : 0.0f;
    cv::Ptr<cv::BackgroundSubtractor> model;
    if (settings.source == BackgroundModel) {
        // Training opens its own capture, so ours stays where it is.
        const std::function<void(float)> trainingProgress = [&](float p) {
            if (progress)
                progress(p * trainingShare);
        };
        model = trainBackground(videoPath, settings.background, cancel, trainingProgress);
    }

    Associator associator;
    // Made for frame 0 too, so the walk starts from a known position whatever the backend did
    // while opening.
    if (!capture.set(cv::CAP_PROP_POS_FRAMES, settings.startFrame))
        throw std::runtime_error("Cannot seek to analysis start.");

    std::map<int, fs::path> maskFolders;
    if (saveMasks) {
        std::vector<int> ids;
        for (const Region& r : regions)
            ids.push_back(r.id);
        if (ids.empty())
            ids.push_back(0);
        for (int id : ids) {
            const fs::path folder = runFolder / ("roi_" + std::to_string(id)) / "masks";
            fs::create_directories(folder);
            maskFolders[id] = folder;
        }
    }
    const fs::path screenshots = runFolder / "screenshots";
    fs::create_directories(screenshots);

    // Written directly, not through the temporary-file writer: lines reach the file as the run
    // goes on, each frame's once its images are written.
    const fs::path metadataPath = runFolder / "mask_metadata.csv";
    detail::OutputFile metadataFile(metadataPath, metadataPath);
    std::ostream& metadata = metadataFile.stream();
    metadata << "roi_index,frame_number,mask_path\n";

    const int startFrame = settings.startFrame;
    const int step = settings.frameStep;
    const int sampleCount = (frameCount - 1 - startFrame) / step + 1;
    int badFrame = -1;

    // The walk goes on past the last sample to the last frame, so that a frame there that cannot
    // be passed over still marks the run truncated. Its threads are gone when this block is left,
    // by an exception too, before the metadata stream is closed.
    {
        Walk walk(capture, settings, regions, saveMasks, frameCount, cancel);
        int unvisited = startFrame; // first frame the run's thread has not come to yet
        for (;;) {
            std::unique_ptr<Sample> sample = walk.next();
            const int f = sample ? sample->frame : walk.endFrame();
            // The cancel flag is loaded before every frame: here once for the frames since the
            // last sample, which the decoding thread passed over. Frames decoded ahead are
            // dropped with the walk.
            if (f < frameCount || unvisited < frameCount) {
                if (cancel.load() || (!sample && walk.end() == WalkEnd::Cancelled)) {
                    result.cancelled = true;
                    break;
                }
            }
            unvisited = f + 1;
            if (!sample) {
                if (walk.end() == WalkEnd::Failed)
                    std::rethrow_exception(walk.endError());
                if (walk.end() == WalkEnd::Truncated) {
                    result.truncated = true;
                    badFrame = f;
                }
                break;
            }

            const Clock::time_point start = Clock::now();
            double analysing = 0;
            if (walk.withWorkers()) {
                if (sample->error)
                    std::rethrow_exception(sample->error);
            } else {
                analyseSample(*sample, settings, model, regions, saveMasks);
                analysing = secondsSince(start);
            }
            cv::Mat& image = sample->image;
            const std::vector<Blob>& frameBlobs = sample->blobs;
            result.processedFrames.push_back(f);
            result.blobs.insert(result.blobs.end(), frameBlobs.begin(), frameBlobs.end());
            if (result.tracking) {
                // Absolute frame numbers, strictly increasing.
                std::vector<Trajectory> points = associator.update(
                    frameBlobs, f, settings.matchDistance, settings.maxLostFrames);
                result.trajectories.insert(result.trajectories.end(), points.begin(), points.end());
            }

            if (saveMasks) {
                const std::vector<Region> maskRegions = maskRegionsOf(regions, sample->mask);
                for (size_t i = 0; i < maskRegions.size(); ++i) {
                    const Region& region = maskRegions[i];
                    const fs::path path =
                        maskFolders.at(region.id) / frameFileName("mask_frame_", f);
                    writeImage(path.string(), sample->regionMasks[i], "Failed to save mask");
                    metadata << region.id << ',' << f << ','
                             << csvField(fs::relative(path, runFolder).string()) << '\n';
                }
                metadataFile.flush();
            }

            const size_t processed = result.processedFrames.size();
            if ((processed - 1) % kVerificationEvery == 0) {
                // Drawn only now: the mask and the blobs came from the untouched image.
                for (const Blob& blob : frameBlobs)
                    cv::rectangle(image, blob.bbox, cv::Scalar(70, 220, 170), 2, cv::LINE_8, 0);
                writeImage((screenshots / frameFileName("verification_frame_", f)).string(), image,
                           "Failed to save verification frame");
            }

            if (progress) {
                // Single precision, in this order; 0.2 + 0.8 * 13 / 13 gives 1.0000001.
                const float k = static_cast<float>(processed);
                const float value =
                    trainingShare + ((1.0f - trainingShare) * k) / static_cast<float>(sampleCount);
                progress(value);
            }
            walk.recycle(std::move(sample->image));
            walk.addRunWork(secondsSince(start) - analysing, analysing);
        }
    }

    metadataFile.close();

    exportResult(result);

    if (result.cancelled)
        detail::statusFile(result, "cancelled", "");
    else if (!result.truncated)
        detail::statusFile(result, "complete", "");
    else
        detail::statusFile(result, "truncated",
                           "The video ended or could not be decoded at frame " +
                               std::to_string(badFrame) + ".");
}

} // namespace

Result run(const std::string& videoPath, const Settings& settings,
           const std::vector<Region>& regions, bool tracking, bool saveMasks,
           const std::atomic<bool>& cancel, const std::function<void(float)>& progress) {
    // Preparation: every failure here reaches the caller unchanged and writes no status.
    // The file was checked when it was opened for display, but it may have been replaced since;
    // a named pipe would hold this worker, and with it the program's end, for good.
    if (const std::string reason = unreadableFileReason(videoPath); !reason.empty())
        throw std::runtime_error("Cannot open video: " + reason);
    cv::VideoCapture capture(videoPath, cv::CAP_ANY);
    if (!capture.isOpened())
        throw std::runtime_error("Cannot open video: " + videoPath);

    // The run's own reading of the video bounds the walk, whatever the caller believed.
    const int frameCount = toInt(capture.get(cv::CAP_PROP_FRAME_COUNT));
    const int width = toInt(capture.get(cv::CAP_PROP_FRAME_WIDTH));
    const int height = toInt(capture.get(cv::CAP_PROP_FRAME_HEIGHT));
    validate(settings, regions, frameCount, cv::Size(width, height));

    Result result;
    const fs::path absoluteVideo = fs::absolute(videoPath);
    result.videoPath = absoluteVideo.string();
    result.settings = settings;
    result.regions = regions;
    result.tracking = tracking;
    result.fps = capture.get(cv::CAP_PROP_FPS);

    const fs::path analysisFolder =
        absoluteVideo.parent_path() / (absoluteVideo.stem().string() + "_analysis");
    fs::create_directories(analysisFolder);
    const fs::path runFolder = makeRunFolder(analysisFolder);
    result.runFolder = runFolder.string();

    saveProject((runFolder / "project.json").string(), result.videoPath, settings, regions);
    detail::statusFile(result, "running", "");

    // Processing.
    try {
        process(capture, videoPath, result, saveMasks, frameCount, cancel, progress);
    } catch (const std::exception& e) {
        // Whatever was gathered is still exported, and the folder is marked failed; neither may
        // hide the error that got us here.
        try {
            exportResult(result);
        } catch (...) {
        }
        try {
            detail::statusFile(result, "failed", e.what());
        } catch (...) {
        }
        throw std::runtime_error(std::string(e.what()) + "\nRun folder: " + result.runFolder);
    }
    return result;
}

} // namespace analysis
