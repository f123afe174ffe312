// The batch run: walks a video from the start frame, builds the mask, finds the blobs and (for
// tracking runs) links them into identities for every sampled frame, and writes everything into a
// new run folder beside the video. Preparation failures reach the caller as they are and take back
// the folders the run made; a failure once "running" is written still leaves exports, summaries,
// pictures and a "failed" status behind. The final status's space is held from the start, so that
// a full disk cannot keep it out, and everything the run wrote is on the disk before that status
// is: its pictures are synced in batches while the walk goes on, on threads of their own, and the
// rest at the end.
//
// The walk is a pipeline as fast as its slowest stage: a decoding thread reads the frames in
// order; for a background model one subtracting thread applies the subtractor to them in order;
// a few analysing threads make the masks, blobs and encoded pictures of several frames at once;
// and the run's thread takes the frames back in order and does everything whose order shows:
// association, writing the pictures and "mask_metadata.csv", progress, and the stop and end
// checks. Every file is what a plain frame-by-frame walk writes, and is that walk when no thread
// can be started.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "analysis/analysis.h"
#include "analysis/internal.h"

namespace fs = std::filesystem;

namespace analysis {

std::function<void(int)> detail::beforeDecoding;
std::function<long long()> detail::runFolderClock;
std::function<void(int)> detail::afterDecoding;
std::function<void(int)> detail::beforeSubtracting;
std::function<void(int)> detail::afterSubtracting;
std::function<void(int)> detail::beforeAnalysing;
std::function<void(int)> detail::afterAnalysing;
int detail::walkAnalysers = 0;
std::function<std::thread(detail::WalkThread, std::function<void()>)> detail::startWalkThread =
    [](detail::WalkThread, std::function<void()> body) { return std::thread(std::move(body)); };

namespace {

// The batch runs going on in this process (pellorin-batch runs several at once), this one
// included once it has begun.
std::atomic<int> runsGoing{0};

class RunGoing {
public:
    RunGoing() { ++runsGoing; }
    ~RunGoing() { --runsGoing; }
    RunGoing(const RunGoing&) = delete;
    RunGoing& operator=(const RunGoing&) = delete;
};

} // namespace

// Analysing threads: run_bench's sweep on 8 processors found a run fastest with 2 or 3 of them;
// with more, the decoding, which sets a colour run's pace, slowed down beside them (H.264 1.42
// times decoding alone with 3, 1.61 with 7), and a background run's subtractor needs few. So one
// for every two processors this run may count on, but one. A colour run that saves no mask images
// has none: its run's thread makes each mask on OpenCV's pool between frames, which measured as
// fast on H.264 and a tenth faster on MJPG, whose one decoding thread slowed beside analysing
// threads. On 2 processors the decoding and the run's thread already keep both busy: a background
// run without mask images then has none too, and a run that encodes mask images one. The
// processors are shared among the runs of this process, so that eight runs at once on 8
// processors start as few as that and hold the smallest window. The window: a frame for each of
// them, and a few more so that a slow frame at the front (a verification image to encode) does
// not stop the decoding at once.
detail::WalkSize detail::walkSize(bool colourRange, bool savesMasks) {
    constexpr int kMostAnalysers = 16;
    const int share = cv::getNumberOfCPUs() / std::max(1, runsGoing.load());
    int analysers = std::clamp(share / 2 - 1, savesMasks ? 1 : 0, kMostAnalysers);
    if (colourRange && !savesMasks)
        analysers = 0;
    if (walkAnalysers > 0)
        analysers = walkAnalysers;
    return {analysers, static_cast<std::size_t>(std::max(6, analysers + 3))};
}

namespace {

constexpr int kRunFolderCandidates = 10000;

constexpr int kVerificationEvery = 100; // the 1st, 101st, 201st ... processed frame

// "mask_frame_00042.png": at least five digits, longer numbers whole.
std::string frameFileName(const char* prefix, int frame) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%05d", frame);
    return std::string(prefix) + digits + ".png";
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

// The folder of one region's mask images.
fs::path maskFolderOf(const fs::path& runFolder, int id) {
    return runFolder / ("roi_" + std::to_string(id)) / "masks";
}

// What a run syncs by path before its final status, beside the pictures: every folder that gets
// new entries (the analysis folder, the run folder, "screenshots" and, when masks are saved, each
// region's "roi_<id>" and mask folder, id 0 for the whole frame) and "mask_metadata.csv". Those
// that a failing run never made are passed over then.
std::vector<fs::path> pathsToSync(const Result& result, bool saveMasks) {
    const fs::path runFolder(result.runFolder);
    std::vector<fs::path> paths = {runFolder.parent_path(), runFolder, runFolder / "screenshots",
                                   runFolder / "mask_metadata.csv"};
    if (saveMasks) {
        std::vector<int> ids;
        for (const Region& r : result.regions)
            ids.push_back(r.id);
        if (ids.empty())
            ids.push_back(0);
        for (int id : ids) {
            paths.push_back(maskFolderOf(runFolder, id).parent_path());
            paths.push_back(maskFolderOf(runFolder, id));
        }
    }
    return paths;
}

// The space held for a run's final status: room for the "running" text twice over (the final
// status repeats its video path, and an error usually quotes a path of the run folder) and for a
// message of a few thousand characters, in whole 4 KiB blocks. A longer text is still tried.
std::size_t statusReserve(const Result& result) {
    const std::size_t bytes = 2 * detail::statusText(result, "running", "").size() + 8192;
    return (bytes + 4095) / 4096 * 4096;
}

// A picture encoded ahead of its turn: its bytes, or what encoding it threw, which the run's
// thread throws when it comes to write the picture, where a one-thread walk would have met it.
struct Picture {
    std::vector<uchar> bytes;
    std::exception_ptr error;
};

// One sampled frame on its way through the walk. The decoding fills `frame`, `index` and
// `image`; the subtracting thread `foreground` and `generator` (background runs); an analysing
// thread the rest (or the run's thread itself, for what no thread of the walk did). Between the
// stages the frame is handed over under the walk's mutex, and one thread at a time works on it.
struct Sample {
    int frame = 0;
    int index = 0;      // among the sampled frames, from 0: every 100th gets a verification image
    cv::Mat image;      // decoded; the blobs' boxes are drawn on it for a verification image
    cv::Mat foreground; // the subtractor's output (background runs)
    std::uint64_t generator = 0; // the subtracting thread's cv::theRNG() state once applied
    int stage = 0;               // 0 decoded, 1 subtracted, 2 analysed (the walk's mutex)
    std::vector<Blob> blobs;
    std::vector<Picture> masks; // one per mask region, when masks are saved
    Picture verification;       // verification frames only
    cv::Mat untouched; // the first sampled frame as decoded, before its boxes (tracking runs)
    std::exception_ptr error;   // what subtracting or analysing threw; nothing after it was done
};

bool isVerificationFrame(const Sample& sample) {
    return sample.index % kVerificationEvery == 0;
}

// The mask regions of a run: the regions in list order or, when there are none, the whole mask
// as region 0 (detect's work list).
std::vector<Region> maskRegionsOf(const std::vector<Region>& regions, const cv::Size& size) {
    std::vector<Region> maskRegions = regions;
    if (maskRegions.empty())
        maskRegions.push_back(Region{0, 0, 0, size.width, size.height});
    return maskRegions;
}

// What every thread that works on the frames reads, and none changes, while the walk lasts.
struct Plan {
    const Settings& settings;
    const std::vector<Region>& regions;
    bool saveMasks;
    const std::map<int, fs::path>& maskFolders;
    const fs::path& screenshots;
    const cv::Ptr<cv::BackgroundSubtractor>& model; // empty for colour runs
    bool keepFirstFrame; // tracking runs: the first sampled frame for the run's pictures

    bool background() const { return settings.source != ColorRange; }
};

// One thread's means of working on frames, whose buffers it keeps from one frame to the next:
// fresh pages for every frame (a mask, a region's image, the HSV bands) cost about as much as
// the work on them. Never throws: what a frame's work throws is kept with the frame.
class FrameWork {
public:
    // `onPool`: colour masks on OpenCV's pool, for the run's thread, which analyses only when no
    // analysing thread does; an analysing thread keeps to its own (see Walk).
    FrameWork(const Plan& plan, bool onPool) : plan_(plan), onPool_(onPool) {}

    // The subtractor's output for the frame: only ever on one thread, frame after frame, as a
    // subtractor is not safe to share and KNN draws from the calling thread's cv::theRNG() even
    // at learning rate 0. Records the generator's state afterwards, also when apply threw.
    void subtract(Sample& sample) noexcept {
        try {
            if (detail::beforeSubtracting)
                detail::beforeSubtracting(sample.frame);
            // makeMask's own checks, in its order.
            if (sample.image.empty())
                throw std::runtime_error("Cannot process an empty frame.");
            if (!plan_.model)
                throw std::runtime_error(
                    "Train the background model before previewing this source.");
            // Learning rate 0 leaves the model as trained.
            plan_.model->apply(sample.image, sample.foreground, 0.0);
            if (detail::afterSubtracting)
                detail::afterSubtracting(sample.frame);
        } catch (...) {
            sample.error = std::current_exception();
        }
        sample.generator = cv::theRNG().state;
    }

    // The mask (from the colours or from the subtractor's output), the morphology steps, the
    // blobs, the region mask images and the verification image, the pictures encoded. Any thread,
    // any order: nothing here depends on another frame. Nothing is done after subtracting failed.
    void analyse(Sample& sample) noexcept {
        if (sample.error)
            return;
        const Settings& settings = plan_.settings;
        try {
            if (detail::beforeAnalysing)
                detail::beforeAnalysing(sample.frame);
            if (plan_.background())
                detail::dropShadows(sample.foreground, mask_);
            else if (onPool_)
                detail::colourMaskParallel(sample.image, settings, mask_);
            else
                detail::colourMaskAlone(sample.image, settings, mask_, hsv_);
            detail::applyMorphology(mask_, settings);

            // One contour search per region for both the blobs and the region's mask image: the
            // image shows exactly the region's blobs (the same search and the same area test).
            const std::vector<Region> maskRegions = maskRegionsOf(plan_.regions, mask_.size());
            if (plan_.saveMasks)
                regionContours_.resize(maskRegions.size());
            sample.blobs = detail::detect(
                mask_, sample.frame, plan_.regions, settings.minArea, contours_,
                plan_.saveMasks
                    ? detail::RegionContours([&](std::size_t i, const Region&,
                                                 std::vector<std::vector<cv::Point>>& contours) {
                          regionContours_[i].swap(contours);
                      })
                    : detail::RegionContours());
            if (plan_.saveMasks) {
                sample.masks.resize(maskRegions.size());
                for (std::size_t i = 0; i < maskRegions.size(); ++i) {
                    const Region& region = maskRegions[i];
                    drawRegionMask(region, regionContours_[i], settings.minArea);
                    const fs::path path = plan_.maskFolders.at(region.id) /
                                          frameFileName("mask_frame_", sample.frame);
                    encode(sample.masks[i], path, regionMask_, "Failed to save mask");
                }
            }
            if (isVerificationFrame(sample)) {
                if (sample.index == 0 && plan_.keepFirstFrame)
                    sample.untouched = sample.image.clone();
                // Drawn only now: the mask and the blobs came from the untouched image.
                for (const Blob& blob : sample.blobs)
                    cv::rectangle(sample.image, blob.bbox, cv::Scalar(70, 220, 170), 2, cv::LINE_8,
                                  0);
                encode(sample.verification,
                       plan_.screenshots / frameFileName("verification_frame_", sample.frame),
                       sample.image, "Failed to save verification frame");
            }
            if (detail::afterAnalysing)
                detail::afterAnalysing(sample.frame);
        } catch (...) {
            sample.error = std::current_exception();
        }
    }

private:
    // The mask image of one region: its outer outlines whose area is above minArea, filled.
    void drawRegionMask(const Region& region, const std::vector<std::vector<cv::Point>>& contours,
                        double minArea) {
        // What cv::Mat::zeros gives, in a buffer kept for the next frame.
        regionMask_.create(region.height, region.width, CV_8U);
        regionMask_.setTo(0);
        one_.resize(1);
        for (const std::vector<cv::Point>& contour : contours) {
            if (!(cv::contourArea(contour) > minArea))
                continue;
            // Drawn one at a time: index -1 on a one-contour list fills this outline alone, holes
            // included, and no hierarchy links it to others.
            one_[0] = contour;
            cv::drawContours(regionMask_, one_, -1, cv::Scalar(255), cv::FILLED, cv::LINE_8,
                             cv::noArray(), INT_MAX, cv::Point());
        }
    }

    static void encode(Picture& picture, const fs::path& path, const cv::Mat& image,
                       const char* failure) {
        try {
            picture.bytes = detail::encodeImage(path.string(), image, failure);
        } catch (...) {
            picture.error = std::current_exception();
        }
    }

    const Plan& plan_;
    const bool onPool_;
    cv::Mat mask_, hsv_, regionMask_;
    std::vector<std::vector<cv::Point>> contours_;
    std::vector<std::vector<std::vector<cv::Point>>> regionContours_; // one list per mask region
    std::vector<std::vector<cv::Point>> one_;
};

// How the decoding part of the walk ended, at `Walk::endFrame`.
enum class WalkEnd {
    None,      // still going
    Complete,  // every frame up to the frame count was passed
    Truncated, // the frame could not be passed over or decoded
    Cancelled, // the cancel flag was set before the frame
    Failed,    // reading the frame threw; `Walk::endError` holds it
};

// The threads of the walk, a pipeline whose stages each take the frames as they come:
// - the decoding thread passes over and reads the frames from the start frame to the last, in
//   order (a capture reads one frame after another), into a window of frames;
// - background runs: the subtracting thread applies the subtractor to each frame of the window,
//   in order, on one thread whose generator starts from the run's thread's (see FrameWork);
// - the analysing threads take the frames (subtracted, for background runs) oldest first and
//   make their masks, blobs and pictures, several frames at once: no frame's result depends on
//   another's, and OpenCV's own parallel loops are left to the subtractor (see below);
// - the run's thread takes the frames from the window's front, in order, once they are analysed,
//   and writes them.
// So a run takes about as long as its slowest stage, not the sum of them all. The analysing
// threads keep out of OpenCV's parallel loop wherever they can: cv::parallel_for_ parallelises
// only one loop of the whole process at a time (the others run on their calling thread), so an
// analysing thread inside one would leave the subtractor's apply, the stage that sets a
// background run's pace, to run on one thread. Their colour masks and shadow thresholds run on
// their own thread, band by band; the one loop left is the brief threshold inside findContours.
//
// When a thread cannot be started (std::system_error when the system has no thread to give, or
// bad_alloc), the run's thread does its work itself, as each frame comes to it: without the
// decoding thread the walk is the plain frame-by-frame walk (the others are not kept either);
// without analysing threads the run's thread analyses; a background run without the subtracting
// thread has no analysing threads either, since they must wait for the subtractor. Slower, the
// same files.
//
// Memory: the window holds at most `framesAhead` frames, the frame being decoded included, as
// the decoding thread waits for room before it decodes another. With the run's thread's own frame
// at most framesAhead + 1 frames (each a decoded image, a subtractor's output for background
// runs, and encoded pictures) exist at once, whatever the video's length, beside one mask, one
// region image and one contour search in each analysing thread. Finished images are kept for
// reuse only while fewer exist, and a new one is made only when none is spare.
//
// Leaving: the destructor stops the threads and joins them, so none outlives the walk, also when
// the run's thread leaves by an exception; frames decoded ahead are dropped then, and the run's
// thread's generator is set to where a one-thread walk would have left it: after the subtractor's
// apply of the last frame the run's thread took. No exception leaves a thread of the walk: the
// decoding thread hands its failure over as the walk's end, the subtracting and analysing threads
// store theirs with their frame, and the run's thread rethrows either when it reaches that frame,
// exactly where a one-thread walk would have met it.
class Walk {
public:
    Walk(cv::VideoCapture& capture, const Plan& plan, int frameCount,
         const std::atomic<bool>& cancel)
        : capture_(capture), plan_(plan), frameCount_(frameCount), cancel_(cancel),
          size_(detail::walkSize(!plan.background(), plan.saveMasks)),
          position_(plan.settings.startFrame), own_(plan, true),
          startGenerator_(cv::theRNG().state), generator_(startGenerator_) {
        // The threads that take frames from the decoding start first, so that the decoding
        // thread knows from its start where its frames go.
        bool analysable = true;
        if (plan.background()) {
            try {
                subtractor_ = detail::startWalkThread(detail::WalkThread::Subtracting,
                                                      [this] { subtractAhead(); });
            } catch (const std::exception&) {
                analysable = false;
            }
        }
        for (int i = 0; analysable && i < size_.analysers; ++i) {
            try {
                analysers_.push_back(detail::startWalkThread(detail::WalkThread::Analysing,
                                                             [this] { analyseAhead(); }));
            } catch (const std::exception&) {
                break; // those that started are enough
            }
        }
        withSubtractor_ = subtractor_.joinable();
        withAnalysers_ = !analysers_.empty();
        try {
            decoder_ =
                detail::startWalkThread(detail::WalkThread::Decoding, [this] { decodeAhead(); });
        } catch (const std::exception&) {
            // Frames then come one at a time as the run's thread asks: nothing to work on ahead.
            stopAndJoin();
            withSubtractor_ = false;
            withAnalysers_ = false;
        }
        threaded_ = decoder_.joinable();
    }
    ~Walk() {
        stopAndJoin();
        if (withSubtractor_)
            cv::theRNG().state = generator_;
    }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    // The next read frame, in frame order; null once the decoding ended, and then `end()` and
    // `endFrame()` tell how. Rethrows a failure of a walk thread itself.
    std::unique_ptr<Sample> next() {
        if (!threaded_)
            return end_ == WalkEnd::None ? decodeNext(false) : nullptr;
        const int ready = withAnalysers_ ? 2 : withSubtractor_ ? 1 : 0;
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] {
            return fatal_ || (!window_.empty() && window_.front()->stage >= ready) ||
                   (window_.empty() && end_ != WalkEnd::None);
        });
        if (fatal_)
            std::rethrow_exception(fatal_);
        if (window_.empty())
            return nullptr;
        std::unique_ptr<Sample> sample = std::move(window_.front());
        window_.pop_front();
        lock.unlock();
        room_.notify_one(); // room for the decoding thread
        return sample;
    }

    // Whatever no thread of the walk did for a frame that next() gave, done on the calling thread;
    // afterwards the frame is analysed or holds its error. Called for every frame the run goes on
    // with, and only for those: the generator then ends where a one-thread walk leaves it.
    void complete(Sample& sample) {
        if (plan_.background()) {
            if (sample.stage < 1)
                own_.subtract(sample);
            else
                generator_ = sample.generator;
        }
        if (sample.stage < 2)
            own_.analyse(sample);
        sample.stage = 2;
    }

    // Hands a finished frame's buffers back for reuse.
    void recycle(std::unique_ptr<Sample> sample) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (spareImages_.size() < size_.framesAhead)
            spareImages_.push_back(std::move(sample->image));
        if (!sample->foreground.empty() && spareForegrounds_.size() < size_.framesAhead)
            spareForegrounds_.push_back(std::move(sample->foreground));
    }

    // Read once next() returned null, when the decoding thread is done with them.
    WalkEnd end() const { return end_; }
    int endFrame() const { return endFrame_; }
    const std::exception_ptr& endError() const { return endError_; }

private:
    void stopAndJoin() noexcept {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        room_.notify_all();
        subtractWork_.notify_all();
        analyseWork_.notify_all();
        if (decoder_.joinable())
            decoder_.join();
        if (subtractor_.joinable())
            subtractor_.join();
        for (std::thread& analyser : analysers_)
            if (analyser.joinable())
                analyser.join();
    }

    void finish(WalkEnd end, int frame, std::exception_ptr error = nullptr) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            end_ = end;
            endFrame_ = frame;
            endError_ = std::move(error);
        }
        ready_.notify_one();
    }

    // Only a lock itself can fail outside a frame's work: the run's thread must not wait for a
    // frame that will never come.
    void fail() noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!fatal_)
            fatal_ = std::current_exception();
        ready_.notify_one();
    }

    // The decoding thread: the frames one after another into the window until the walk ends or
    // stops.
    void decodeAhead() noexcept {
        try {
            while (std::unique_ptr<Sample> sample = decodeNext(true)) {
                Sample* taken = sample.get();
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    window_.push_back(std::move(sample));
                    if (withSubtractor_)
                        toSubtract_.push_back(taken);
                    else if (withAnalysers_)
                        toAnalyse_.push_back(taken);
                }
                if (withSubtractor_)
                    subtractWork_.notify_one();
                else if (withAnalysers_)
                    analyseWork_.notify_one();
                else
                    ready_.notify_one();
            }
        } catch (...) {
            fail();
        }
    }

    // The subtracting thread: the frames of the window in decoding order, its generator starting
    // where the run's thread's stood when the walk began.
    void subtractAhead() noexcept {
        cv::theRNG().state = startGenerator_;
        FrameWork work(plan_, false);
        try {
            while (Sample* sample = take(toSubtract_, subtractWork_)) {
                work.subtract(*sample);
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    sample->stage = 1;
                    if (withAnalysers_)
                        toAnalyse_.push_back(sample);
                }
                if (withAnalysers_)
                    analyseWork_.notify_one();
                else
                    ready_.notify_one();
            }
        } catch (...) {
            fail();
        }
    }

    // An analysing thread: the oldest frame no other analysing thread took, then the next.
    void analyseAhead() noexcept {
        FrameWork work(plan_, false);
        try {
            while (Sample* sample = take(toAnalyse_, analyseWork_)) {
                work.analyse(*sample);
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    sample->stage = 2;
                }
                // Only the front frame lets the run's thread on, but which one that is only the
                // run's thread knows.
                ready_.notify_one();
            }
        } catch (...) {
            fail();
        }
    }

    // The first frame of `queue`, once there is one; null when the walk is stopping. The frame
    // stays in the window until it is analysed, so it outlives the work on it.
    Sample* take(std::deque<Sample*>& queue, std::condition_variable& work) {
        std::unique_lock<std::mutex> lock(mutex_);
        work.wait(lock, [&] { return stopping_ || !queue.empty(); });
        if (stopping_)
            return nullptr;
        Sample* sample = queue.front();
        queue.pop_front();
        return sample;
    }

    // Passes over the frames before the next sampled one and reads that one, as the walk did on
    // one thread. Null when the walk ended there (`end_` tells how) or, on the decoding thread
    // (`ahead`), when it is asked to stop.
    std::unique_ptr<Sample> decodeNext(bool ahead) {
        const Settings& settings = plan_.settings;
        int& f = position_;
        try {
            for (; f < frameCount_; ++f) {
                if (ahead && stopping())
                    return nullptr;
                // Loaded here too, so that a stop ends a long stretch of passed-over frames
                // without waiting for the next sample.
                if (cancel_.load()) {
                    finish(WalkEnd::Cancelled, f);
                    return nullptr;
                }
                if ((f - settings.startFrame) % settings.frameStep != 0) {
                    if (detail::beforeDecoding)
                        detail::beforeDecoding(f);
                    const bool passed = capture_.grab();
                    if (detail::afterDecoding)
                        detail::afterDecoding(f);
                    if (!passed) {
                        finish(WalkEnd::Truncated, f);
                        return nullptr;
                    }
                    continue;
                }
                if (ahead && !waitForRoom())
                    return nullptr;
                if (detail::beforeDecoding)
                    detail::beforeDecoding(f);
                auto sample = std::make_unique<Sample>();
                sample->frame = f;
                sample->index = (f - settings.startFrame) / settings.frameStep;
                takeSpare(sample->image, spareImages_);
                if (plan_.background())
                    takeSpare(sample->foreground, spareForegrounds_);
                const bool read = capture_.read(sample->image);
                if (detail::afterDecoding)
                    detail::afterDecoding(f);
                if (!read || sample->image.empty()) {
                    finish(WalkEnd::Truncated, f);
                    return nullptr;
                }
                ++f;
                return sample;
            }
            finish(WalkEnd::Complete, frameCount_);
        } catch (...) {
            finish(WalkEnd::Failed, f, std::current_exception());
        }
        return nullptr;
    }

    bool stopping() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stopping_;
    }

    // Waits until the window has room for one more frame; false when the walk is stopping.
    bool waitForRoom() {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [&] { return stopping_ || window_.size() < size_.framesAhead; });
        return !stopping_;
    }

    // A used frame's buffer for the next frame, when one is spare; else `buffer` stays empty and
    // the reading (or the subtractor) makes a new one.
    void takeSpare(cv::Mat& buffer, std::vector<cv::Mat>& spare) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (spare.empty())
            return;
        buffer = std::move(spare.back());
        spare.pop_back();
    }

    cv::VideoCapture& capture_; // the decoding's alone while the walk lasts
    const Plan& plan_;
    const int frameCount_;
    const std::atomic<bool>& cancel_;
    const detail::WalkSize size_;
    int position_;                // the next frame to pass over or read; the decoding's alone
    FrameWork own_;               // the run's thread's, for what no thread of the walk did
    bool withSubtractor_ = false; // set before the decoding thread starts
    bool withAnalysers_ = false;  // set before the decoding thread starts
    bool threaded_ = false;       // the decoding thread runs; the run's thread's alone
    // The run's thread's generator when the walk began, which the subtracting thread starts from,
    // and where the subtractor's apply of the last frame that the run went on with left it.
    const std::uint64_t startGenerator_;
    std::uint64_t generator_; // the run's thread's alone

    std::mutex mutex_;                     // guards everything below, and the frames' `stage`
    std::condition_variable room_;         // the decoding thread waits for room in the window
    std::condition_variable subtractWork_; // the subtracting thread waits for a frame
    std::condition_variable analyseWork_;  // the analysing threads wait for a frame
    std::condition_variable ready_;        // the run's thread waits for the front frame
    bool stopping_ = false;
    std::deque<std::unique_ptr<Sample>> window_;
    std::deque<Sample*> toSubtract_;   // frames of the window, in order, not subtracted yet
    std::deque<Sample*> toAnalyse_;    // frames of the window, oldest first, no thread took yet
    std::vector<cv::Mat> spareImages_; // images of finished frames, for the next reads
    std::vector<cv::Mat> spareForegrounds_; // the subtractor's outputs of finished frames
    WalkEnd end_ = WalkEnd::None;
    int endFrame_ = -1;
    std::exception_ptr endError_;
    std::exception_ptr fatal_;

    // Last: joined before the rest goes.
    std::thread subtractor_;
    std::vector<std::thread> analysers_;
    std::thread decoder_;
};

// What a run writes at its end from what it gathered, each file handed over to `syncer`: the
// CSV exports, the summaries with the run's own scale and, for a tracking run that sampled a
// frame, its pictures over `firstFrame`.
void writeEnd(const Result& result, const cv::Mat& firstFrame, detail::FileSyncer& syncer) {
    detail::exportResult(result, syncer);
    detail::writeSummaries(result, result.settings.scale, syncer);
    if (result.tracking && !firstFrame.empty())
        detail::writePictures(result, firstFrame, syncer);
}

// Steps 9 to 17 of a run: everything after "running" was written. Its objects (the metadata
// stream, mask folders, associator, model) are gone when it leaves, also by an exception;
// `firstFrame` gets the first sampled frame of a tracking run, for the pictures.
void process(cv::VideoCapture& capture, const std::string& videoPath, Result& result,
             bool saveMasks, int frameCount, const std::atomic<bool>& cancel,
             const std::function<void(float)>& progress, detail::FileSyncer& syncer,
             detail::ReservedFile& finalStatus, cv::Mat& firstFrame) {
    const Settings& settings = result.settings;
    const std::vector<Region>& regions = result.regions;
    const fs::path runFolder(result.runFolder);

    const float trainingShare = settings.source == BackgroundModel ? kTrainingShare : 0.0f;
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
            const fs::path folder = maskFolderOf(runFolder, id);
            fs::create_directories(folder);
            maskFolders[id] = folder;
        }
    }
    const fs::path screenshots = runFolder / "screenshots";
    fs::create_directories(screenshots);

    // The header goes through the checked writer, so that the file appears with its header on
    // the disk or not at all: a file without it (0 bytes, when the first lines were refused or
    // the run was killed before them) is no table to any reader. The lines are appended directly
    // as the run goes on, each frame's once its images are written; a refused write cuts the
    // file back to its last whole line, never into the header.
    const fs::path metadataPath = runFolder / "mask_metadata.csv";
    detail::writeFile(metadataPath,
                      [](std::ostream& out) { out << "roi_index,frame_number,mask_path\n"; });
    detail::OutputFile metadataFile(metadataPath, metadataPath);
    std::ostream& metadata = metadataFile.stream();

    const int startFrame = settings.startFrame;
    const int sampleCount = sampledFrames(settings, frameCount);

    // The walk goes on past the last sample to the last frame, so that a frame there that cannot
    // be passed over still marks the run truncated. Its threads are gone when this block is left,
    // by an exception too, before the metadata stream is closed.
    {
        const Plan plan{settings,    regions, saveMasks,      maskFolders,
                        screenshots, model,   result.tracking};
        Walk walk(capture, plan, frameCount, cancel);
        int unvisited = startFrame; // first frame the run's thread has not come to yet
        for (;;) {
            std::unique_ptr<Sample> sample = walk.next();
            const int f = sample ? sample->frame : walk.endFrame();
            // The cancel flag is loaded before every frame: here once for the frames since the
            // last sample, which the decoding thread passed over. Frames decoded ahead are
            // dropped with the walk, whatever was done with them.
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
                    result.badFrame = f;
                }
                break;
            }

            walk.complete(*sample);
            if (sample->error)
                std::rethrow_exception(sample->error);
            const std::vector<Blob>& frameBlobs = sample->blobs;
            if (result.processedFrames.empty())
                firstFrame = std::move(sample->untouched);
            result.processedFrames.push_back(f);
            result.blobs.insert(result.blobs.end(), frameBlobs.begin(), frameBlobs.end());
            if (result.tracking) {
                // Absolute frame numbers, strictly increasing.
                std::vector<Trajectory> points = associator.update(
                    frameBlobs, f, settings.matchDistance, settings.maxLostFrames);
                result.trajectories.insert(result.trajectories.end(), points.begin(), points.end());
            }

            // The pictures were encoded ahead; they are written here, in frame order, and a
            // picture that could not be encoded fails the run here, after those before it.
            const auto write = [&](const Picture& picture, const fs::path& path,
                                   const char* failure) {
                if (picture.error)
                    std::rethrow_exception(picture.error);
                detail::writeEncodedImage(path.string(), picture.bytes, failure, syncer);
            };
            if (saveMasks) {
                const std::vector<Region> maskRegions =
                    maskRegionsOf(regions, sample->image.size());
                for (size_t i = 0; i < maskRegions.size(); ++i) {
                    const Region& region = maskRegions[i];
                    const fs::path path =
                        maskFolders.at(region.id) / frameFileName("mask_frame_", f);
                    write(sample->masks.at(i), path, "Failed to save mask");
                    metadata << region.id << ',' << f << ','
                             << csvField(fs::relative(path, runFolder).string()) << '\n';
                }
                metadataFile.flush();
            }

            const size_t processed = result.processedFrames.size();
            if ((processed - 1) % kVerificationEvery == 0) {
                // Every sampled frame before this one was processed: this is the frame whose
                // verification image its analysis made.
                CV_Assert(isVerificationFrame(*sample));
                write(sample->verification, screenshots / frameFileName("verification_frame_", f),
                      "Failed to save verification frame");
            }

            if (progress) {
                // Single precision, in this order; 0.2 + 0.8 * 13 / 13 gives 1.0000001.
                const float k = static_cast<float>(processed);
                const float value =
                    trainingShare + ((1.0f - trainingShare) * k) / static_cast<float>(sampleCount);
                progress(value);
            }
            walk.recycle(std::move(sample));
        }
    }

    metadataFile.close();

    writeEnd(result, firstFrame, syncer);

    // What the final status vouches for is on the disk before the status is: the pictures, synced
    // while the walk went on, and the exports, "mask_metadata.csv" and the folders, synced here
    // all at once. A crash before this leaves the status "running", which promises nothing.
    syncer.finish();

    if (result.cancelled)
        finalStatus.commit(detail::statusText(result, "cancelled", ""));
    else if (!result.truncated)
        finalStatus.commit(detail::statusText(result, "complete", ""));
    else
        finalStatus.commit(detail::statusText(result, "truncated", truncationMessage(result)));
}

} // namespace

std::string truncationMessage(const Result& result) {
    return "The video ended or could not be decoded at frame " + std::to_string(result.badFrame) +
           ".";
}

int sampledFrames(const Settings& settings, int frameCount) {
    if (settings.startFrame >= frameCount || settings.frameStep < 1)
        return 0;
    return (frameCount - 1 - settings.startFrame) / settings.frameStep + 1;
}

Result run(const std::string& videoPath, const Settings& settings,
           const std::vector<Region>& regions, bool tracking, bool saveMasks,
           const std::atomic<bool>& cancel, const std::function<void(float)>& progress) {
    const RunGoing going;
    // Preparation: every failure here reaches the caller unchanged, writes no status and leaves
    // no folder of this run behind.
    // The file was checked when it was opened for display, but it may have been replaced since;
    // a named pipe would hold this worker, and with it the program's end, for good.
    if (const std::string reason = unreadableFileReason(videoPath); !reason.empty())
        throw std::runtime_error("Cannot open video: " + reason);
    std::error_code starved;
    cv::VideoCapture capture = openVideo(videoPath, starved);
    if (starved)
        // "Cannot open video: /v/f.avi: Resource temporarily unavailable"
        throw std::system_error(starved, "Cannot open video: " + videoPath);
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
    const bool madeAnalysisFolder = fs::create_directories(analysisFolder);
    fs::path runFolder;
    std::optional<detail::ReservedFile> finalStatus;
    try {
        runFolder = makeRunFolder(analysisFolder);
        result.runFolder = runFolder.string();
        saveProject((runFolder / "project.json").string(), result.videoPath, settings, regions);
        // The final status's space is held before "running" is written: a run that fills the
        // disk can still say how it ended, where a new file for it would find no block left. Held
        // by this run alone, and removed should the run leave before it is used.
        finalStatus.emplace(runFolder / "run_status.json", statusReserve(result));
        detail::statusFile(result, "running", "");
    } catch (...) {
        // A run that never got to "running" (a full disk, most likely) leaves nothing it made,
        // since no status file, message or CSV line would name the folder. The held space goes
        // first, then the run folder with what is in it, then the analysis folder when this run
        // made it and no other run has put its folder there meanwhile. The failure reaches the
        // caller as it was thrown.
        finalStatus.reset();
        std::error_code ignored;
        if (!runFolder.empty())
            fs::remove_all(runFolder, ignored);
        if (madeAnalysisFolder)
            fs::remove(analysisFolder, ignored); // refused unless empty
        throw;
    }

    // Syncs the pictures as they come, and what else the run writes at its end; the video's folder
    // too when this run gave it the analysis folder.
    detail::FileSyncer syncer([](std::function<void()> body) {
        return detail::startWalkThread(detail::WalkThread::Sync, std::move(body));
    });
    if (madeAnalysisFolder)
        syncer.add(analysisFolder.parent_path());
    for (const fs::path& path : pathsToSync(result, saveMasks))
        syncer.add(path);

    // Processing.
    cv::Mat firstFrame;
    try {
        process(capture, videoPath, result, saveMasks, frameCount, cancel, progress, syncer,
                *finalStatus, firstFrame);
    } catch (const std::exception& e) {
        // Whatever was gathered is still exported, summarised and pictured, and the folder is
        // marked failed; none of it may hide the error that got us here.
        try {
            writeEnd(result, firstFrame, syncer);
        } catch (...) {
        }
        try {
            syncer.finish();
        } catch (...) {
        }
        try {
            finalStatus->commit(detail::statusText(result, "failed", e.what()));
        } catch (...) {
            // The held file may be gone (its folder emptied by hand); a new one may still fit.
            try {
                detail::statusFile(result, "failed", e.what());
            } catch (...) {
            }
        }
        throw std::runtime_error(std::string(e.what()) + "\nRun folder: " + result.runFolder);
    }
    return result;
}

} // namespace analysis
