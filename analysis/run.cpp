// The batch run: walks a video from the start frame, builds the mask, finds the blobs and (for
// tracking runs) links them into identities for every sampled frame, and writes everything into a
// new run folder beside the video. Preparation failures reach the caller as they are; a failure
// once "running" is written still leaves exports and a "failed" status behind. The final status's
// space is held from the start, so that a full disk cannot keep it out, and everything the run
// wrote is on the disk before that status is: its pictures are synced in batches while the walk
// goes on, on threads of their own, and the rest at the end.
//
// Decoding runs ahead on a thread of its own, into a bounded window of frames; when a colour run
// saves masks, a mask thread makes the masks and blobs of those frames; the run's thread takes the
// frames in order and does everything whose order shows: association, mask and verification
// images, "mask_metadata.csv", progress, and the stop and end checks. Every file is what a plain
// frame-by-frame walk writes, and is that walk when no thread can be started.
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

#include "analysis/analysis.h"
#include "analysis/internal.h"

namespace fs = std::filesystem;

namespace analysis {

std::function<void(int)> detail::beforeDecoding;
std::function<long long()> detail::runFolderClock;
std::function<void(int)> detail::afterDecoding;
std::function<void(int)> detail::beforeAnalysing;
std::function<void(int)> detail::afterAnalysing;
std::function<std::thread(detail::WalkThread, std::function<void()>)> detail::startWalkThread =
    [](detail::WalkThread, std::function<void()> body) { return std::thread(std::move(body)); };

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

// One sampled frame on its way through the walk: the decoding fills `frame` and `image`; the mask
// thread, or the run's thread itself when there is none, the rest.
struct Sample {
    int frame = 0;
    cv::Mat image;
    bool done = false; // the fields below are ready (guarded by the walk's mutex)
    cv::Mat mask;
    std::vector<Blob> blobs;
    std::vector<cv::Mat> regionMasks; // one per mask region, when masks are saved
    std::exception_ptr error;         // what mask building or detection threw on the mask thread
};

// How the decoding part of the walk ended, at `Walk::endFrame`.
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

// The work on one frame that no file shows yet: mask, blobs and the region mask images. With a
// background model only on the run's thread: a subtractor is not safe to share, and KNN draws
// from the calling thread's cv::theRNG() even at learning rate 0.
void analyseSample(Sample& sample, const Settings& settings,
                   const cv::Ptr<cv::BackgroundSubtractor>& model,
                   const std::vector<Region>& regions, bool saveMasks) {
    if (detail::beforeAnalysing)
        detail::beforeAnalysing(sample.frame);
    sample.mask = makeMask(sample.image, settings, model);
    sample.blobs = detect(sample.mask, sample.frame, regions, settings.minArea);
    if (saveMasks)
        for (const Region& region : maskRegionsOf(regions, sample.mask))
            sample.regionMasks.push_back(regionMask(sample.mask, region, settings.minArea));
    if (detail::afterAnalysing)
        detail::afterAnalysing(sample.frame);
}

// The threads of the walk. The decoding thread passes over and reads the frames from the start
// frame to the last, in order, into `window_`; the run's thread takes them from its front and
// writes files while the next frames are decoded. When a colour run saves masks, a mask thread
// makes the masks, blobs and region masks of the frames in the window, in order, so that this work
// overlaps the run thread's mask image writing: run_bench measured such runs a fifth to a third
// faster with it on a quiet machine. Without mask images the run's thread has little else to do,
// and a mask thread only took processor time from the decoding thread, which sets the pace
// (colour runs without masks were about a tenth slower with it). When the decoding thread cannot be
// started the run's thread decodes and analyses each frame itself as it asks for it, and without
// a mask thread it analyses each frame itself: slower, the same files.
//
// Memory: the window holds at most kFramesAhead (6) frames, the frame being decoded included, as
// the decoding thread waits for room before it decodes another. With the run thread's own frame
// at most kFramesAhead + 1 = 7 frame images exist at once, whatever the video's length: finished
// images are kept for reuse only while fewer exist, and a new one is made only when none is
// spare.
//
// Leaving: the destructor stops the threads and joins them, so none outlives the walk, also when
// the run's thread leaves by an exception; frames decoded ahead are dropped then. No exception
// leaves a thread of the walk: the decoding thread hands its failure over as the walk's end, the
// mask thread stores it with its frame, and the run's thread rethrows either when it reaches that
// frame, exactly where a one-thread walk would have met it.
class Walk {
public:
    Walk(cv::VideoCapture& capture, const Settings& settings, const std::vector<Region>& regions,
         bool saveMasks, int frameCount, const std::atomic<bool>& cancel)
        : capture_(capture), settings_(settings), regions_(regions), saveMasks_(saveMasks),
          frameCount_(frameCount), cancel_(cancel), position_(settings.startFrame) {
        // A thread that cannot be started (std::system_error when the system has no thread to
        // give, or bad_alloc) leaves its work to the run's thread. The mask thread starts first,
        // so that the decoding thread knows from its start where its frames go.
        if (settings.source == ColorRange && saveMasks) {
            try {
                maskThread_ =
                    detail::startWalkThread(detail::WalkThread::Masks, [this] { analyseAhead(); });
            } catch (const std::exception&) {
            }
        }
        withMaskThread_ = maskThread_.joinable();
        try {
            decoder_ =
                detail::startWalkThread(detail::WalkThread::Decoding, [this] { decodeAhead(); });
        } catch (const std::exception&) {
            // Frames then come one at a time as the run's thread asks: nothing to analyse ahead.
            stopAndJoin();
            withMaskThread_ = false;
        }
        threaded_ = decoder_.joinable();
    }
    ~Walk() { stopAndJoin(); }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    // True when the mask thread made the masks, blobs and region masks of the frames next() gives
    // (or stored their error); else the run's thread makes them.
    bool withMaskThread() const { return withMaskThread_; }

    // The next read frame, in frame order, analysed when there is a mask thread; null once the
    // decoding ended, and then `end()` and `endFrame()` tell how. Rethrows a failure of the mask
    // thread itself.
    std::unique_ptr<Sample> next() {
        if (!threaded_)
            return end_ == WalkEnd::None ? decodeNext(false) : nullptr;
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] {
            return fatal_ || (!window_.empty() && window_.front()->done) ||
                   (window_.empty() && end_ != WalkEnd::None);
        });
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

    // Hands a finished frame's image back for reuse by the decoding.
    void recycle(cv::Mat&& image) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (spare_.size() < kFramesAhead)
            spare_.push_back(std::move(image));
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
        changed_.notify_all();
        if (decoder_.joinable())
            decoder_.join();
        if (maskThread_.joinable())
            maskThread_.join();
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

    // The decoding thread: the frames one after another into the window until the walk ends or
    // stops.
    void decodeAhead() noexcept {
        while (std::unique_ptr<Sample> sample = decodeNext(true)) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (withMaskThread_)
                    todo_.push_back(sample.get());
                else
                    sample->done = true; // analysed on the run's thread
                window_.push_back(std::move(sample));
            }
            changed_.notify_all();
        }
    }

    // The mask thread: takes the frames in decoding order and analyses them.
    void analyseAhead() noexcept {
        try {
            for (;;) {
                Sample* sample = nullptr;
                {
                    std::unique_lock<std::mutex> lock(mutex_);
                    changed_.wait(lock, [&] { return stopping_ || !todo_.empty(); });
                    if (stopping_)
                        return;
                    sample = todo_.front();
                    todo_.pop_front();
                }
                // The sample stays in the window until it is done, so it outlives this.
                try {
                    analyseSample(*sample, settings_, nullptr, regions_, saveMasks_);
                } catch (...) {
                    sample->error = std::current_exception();
                }
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    sample->done = true;
                }
                changed_.notify_all();
            }
        } catch (...) {
            // Only the lock itself can get here; the run's thread must not wait for this
            // thread's frame forever.
            std::lock_guard<std::mutex> lock(mutex_);
            if (!fatal_)
                fatal_ = std::current_exception();
            changed_.notify_all();
        }
    }

    // Passes over the frames before the next sampled one and reads that one, as the walk did on
    // one thread. Null when the walk ended there (`end_` tells how) or, on the decoding thread
    // (`ahead`), when it is asked to stop.
    std::unique_ptr<Sample> decodeNext(bool ahead) {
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
                if ((f - settings_.startFrame) % settings_.frameStep != 0) {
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
                sample->image = takeSpare();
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
        changed_.wait(lock, [&] { return stopping_ || window_.size() < kFramesAhead; });
        return !stopping_;
    }

    // A used frame's pixels for the next frame: fresh pages for every frame cost about as much
    // as decoding it. Empty when none is spare, and read() then makes a new image.
    cv::Mat takeSpare() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (spare_.empty())
            return {};
        cv::Mat image = std::move(spare_.back());
        spare_.pop_back();
        return image;
    }

    static constexpr size_t kFramesAhead = detail::kFramesAhead;

    cv::VideoCapture& capture_; // the decoding's alone while the walk lasts
    const Settings& settings_;
    const std::vector<Region>& regions_;
    const bool saveMasks_;
    const int frameCount_;
    const std::atomic<bool>& cancel_;
    int position_;                // the next frame to pass over or read; the decoding's alone
    bool withMaskThread_ = false; // set before the decoding thread starts
    bool threaded_ = false;       // the decoding thread runs; the run's thread's alone

    std::mutex mutex_; // guards everything below
    std::condition_variable changed_;
    bool stopping_ = false;
    std::deque<std::unique_ptr<Sample>> window_;
    std::deque<Sample*> todo_;   // frames of the window the mask thread did not take yet
    std::vector<cv::Mat> spare_; // images of finished frames, for the next reads
    WalkEnd end_ = WalkEnd::None;
    int endFrame_ = -1;
    std::exception_ptr endError_;
    std::exception_ptr fatal_;

    // Last: joined before the rest goes.
    std::thread maskThread_;
    std::thread decoder_;
};

// Steps 9 to 17 of a run: everything after "running" was written. Its objects (the metadata
// stream, mask folders, associator, model) are gone when it leaves, also by an exception.
void process(cv::VideoCapture& capture, const std::string& videoPath, Result& result,
             bool saveMasks, int frameCount, const std::atomic<bool>& cancel,
             const std::function<void(float)>& progress, detail::FileSyncer& syncer,
             detail::ReservedFile& finalStatus) {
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
    const int step = settings.frameStep;
    const int sampleCount = (frameCount - 1 - startFrame) / step + 1;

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
                    result.badFrame = f;
                }
                break;
            }

            if (walk.withMaskThread()) {
                if (sample->error)
                    std::rethrow_exception(sample->error);
            } else {
                analyseSample(*sample, settings, model, regions, saveMasks);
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
                    detail::writeImage(path.string(), sample->regionMasks[i], "Failed to save mask",
                                       syncer);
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
                detail::writeImage((screenshots / frameFileName("verification_frame_", f)).string(),
                                   image, "Failed to save verification frame", syncer);
            }

            if (progress) {
                // Single precision, in this order; 0.2 + 0.8 * 13 / 13 gives 1.0000001.
                const float k = static_cast<float>(processed);
                const float value =
                    trainingShare + ((1.0f - trainingShare) * k) / static_cast<float>(sampleCount);
                progress(value);
            }
            walk.recycle(std::move(sample->image));
        }
    }

    metadataFile.close();

    detail::exportResult(result, syncer);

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
    const bool madeAnalysisFolder = fs::create_directories(analysisFolder);
    const fs::path runFolder = makeRunFolder(analysisFolder);
    result.runFolder = runFolder.string();

    saveProject((runFolder / "project.json").string(), result.videoPath, settings, regions);
    // The final status's space is held before "running" is written: a run that fills the disk
    // can still say how it ended, where a new file for it would find no block left. Held by this
    // run alone, and removed should the run leave before it is used.
    detail::ReservedFile finalStatus(runFolder / "run_status.json", statusReserve(result));
    detail::statusFile(result, "running", "");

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
    try {
        process(capture, videoPath, result, saveMasks, frameCount, cancel, progress, syncer,
                finalStatus);
    } catch (const std::exception& e) {
        // Whatever was gathered is still exported, and the folder is marked failed; none of it
        // may hide the error that got us here.
        try {
            detail::exportResult(result, syncer);
        } catch (...) {
        }
        try {
            syncer.finish();
        } catch (...) {
        }
        try {
            finalStatus.commit(detail::statusText(result, "failed", e.what()));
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
