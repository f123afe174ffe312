// The annotated video of a run: its frames from the start frame to the last sampled one, decoded
// once in order, drawn as the window's "Overlay playback" tab draws them and encoded into a
// temporary beside the target, which takes the target's name only once it was read back whole and
// synced. A stop keeps the frames written so far as a shorter video that plays.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <opencv2/videoio/registry.hpp>

#include "analysis/analysis.h"
#include "analysis/internal.h"

namespace fs = std::filesystem;

namespace analysis {

std::vector<detail::OverlayCodec> detail::overlayCodecs = {
    // Debian's FFmpeg encodes H.264 with libx264; OpenCV's FFmpeg writer picks it for "avc1".
    {"H.264", cv::VideoWriter::fourcc('a', 'v', 'c', '1'), ".mp4", cv::CAP_FFMPEG, true},
    // Everywhere else: OpenCV's own MJPG writer, which every build has and which keeps odd frame
    // sides (FFmpeg's drops the last column or row of those).
    {"MJPG", cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), ".avi", cv::CAP_OPENCV_MJPEG, false},
};

bool detail::overlayReadAhead = true;

namespace {

std::string sizeText(const cv::Size& size) {
    return std::to_string(size.width) + "x" + std::to_string(size.height);
}

std::string fpsText(double fps) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4g", fps);
    return text;
}

// The frame size the run was made on: that of its first verification picture, which the run drew
// on its first sampled frame; empty when the picture is gone or unreadable.
cv::Size runFrameSize(const Result& result) {
    char name[48];
    std::snprintf(name, sizeof name, "verification_frame_%05d.png", result.processedFrames.front());
    const fs::path picture = fs::path(result.runFolder) / "screenshots" / name;
    std::error_code error;
    if (!fs::is_regular_file(picture, error))
        return {};
    const cv::Mat image = cv::imread(picture.string(), cv::IMREAD_UNCHANGED);
    return image.size();
}

// Whether the run's regions and boxes all lie inside a frame of `size`.
bool fitsInside(const Result& result, const cv::Size& size) {
    const cv::Rect frame(0, 0, size.width, size.height);
    for (const Region& r : result.regions)
        if ((cv::Rect(r.x, r.y, r.width, r.height) & frame) != cv::Rect(r.x, r.y, r.width, r.height))
            return false;
    for (const Blob& b : result.blobs)
        if ((b.bbox & frame) != b.bbox)
            return false;
    return true;
}

// The file system of `folder` has no block left for this process (root may use the blocks held
// back for it).
bool diskFull(const fs::path& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0)
        return false;
    return (::geteuid() == 0 ? info.f_bfree : info.f_bavail) == 0;
}

// A decoded frame on its way from the decoding thread to the drawing and encoding.
struct Decoded {
    int frame = 0;
    cv::Mat image;
    bool read = false; // false: the video ended or could not be decoded here
};

// Reads the frames first..last in order on a thread of its own, at most kAhead of them ahead of
// the caller, so that decoding overlaps drawing and encoding; the caller's thread reads them
// itself when no thread can be started. Memory: at most kAhead + 1 decoded frames exist at once,
// whatever the video's length.
class FrameReader {
public:
    static constexpr std::size_t kAhead = 3;

    FrameReader(cv::VideoCapture& capture, int first, int last)
        : capture_(capture), next_(first), last_(last) {
        try {
            if (detail::overlayReadAhead)
                thread_ = std::thread([this] { readAhead(); });
        } catch (const std::exception&) {
            // The system has no thread to give: the frames come one at a time as asked.
        }
    }
    ~FrameReader() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        room_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // The next frame, in order; rethrows what reading it threw.
    Decoded next() {
        if (!thread_.joinable())
            return readOne();
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return !frames_.empty() || failure_ || finished_; });
        if (frames_.empty() && failure_)
            std::rethrow_exception(failure_);
        if (frames_.empty())
            return Decoded{next_, cv::Mat(), false}; // asked past what was read
        Decoded decoded = std::move(frames_.front());
        frames_.pop_front();
        lock.unlock();
        room_.notify_one();
        return decoded;
    }

    // A frame's image back for the next read: no fresh pages for every frame.
    void recycle(cv::Mat image) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (spare_.size() < kAhead)
            spare_.push_back(std::move(image));
    }

private:
    Decoded readOne() {
        Decoded decoded;
        decoded.frame = next_++;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!spare_.empty()) {
                decoded.image = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        decoded.read = capture_.read(decoded.image) && !decoded.image.empty();
        return decoded;
    }

    void readAhead() noexcept {
        try {
            for (;;) {
                {
                    std::unique_lock<std::mutex> lock(mutex_);
                    room_.wait(lock, [&] { return stopping_ || frames_.size() < kAhead; });
                    if (stopping_ || next_ > last_)
                        break;
                }
                Decoded decoded = readOne();
                const bool read = decoded.read;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    frames_.push_back(std::move(decoded));
                }
                ready_.notify_one();
                if (!read)
                    break; // nothing after a frame that could not be read
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            failure_ = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        ready_.notify_one();
    }

    cv::VideoCapture& capture_; // the reading thread's alone while it runs
    int next_;
    const int last_;
    std::mutex mutex_; // guards everything below
    std::condition_variable room_;
    std::condition_variable ready_;
    std::deque<Decoded> frames_;
    std::vector<cv::Mat> spare_;
    std::exception_ptr failure_;
    bool stopping_ = false;
    bool finished_ = false; // the reading thread is done
    std::thread thread_; // last: started once the rest exists
};

// The file the writer made, read back as a player reads it: false unless it holds `frames`
// frames of `size` and its last frame decodes.
bool playsWhole(const fs::path& file, int frames, const cv::Size& size, int& found) {
    // Through FFmpeg, as players read it, where OpenCV has it.
    const bool ffmpeg = cv::videoio_registry::hasBackend(cv::CAP_FFMPEG);
    cv::VideoCapture back(file.string(), ffmpeg ? cv::CAP_FFMPEG : cv::CAP_ANY);
    found = back.isOpened() ? toInt(back.get(cv::CAP_PROP_FRAME_COUNT)) : 0;
    if (found != frames)
        return false;
    cv::Mat last;
    return back.set(cv::CAP_PROP_POS_FRAMES, frames - 1) && back.read(last) &&
           last.size() == size;
}

// fsync by name: the writer closed the file itself.
void syncFile(const fs::path& file, const fs::path& target) {
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        throw detail::WriteError("Write failed: ", target, detail::reasonOf(errno));
    int error = 0;
    while (::fsync(descriptor) != 0) {
        if (errno != EINTR) {
            error = errno == EINVAL ? 0 : errno;
            break;
        }
    }
    ::close(descriptor);
    if (error != 0 && !detail::skipSyncs)
        throw detail::WriteError("Write failed: ", target, detail::reasonOf(error));
}

// The writer of the first codec that opens, on a new temporary beside the target that its
// extension names.
struct OpenWriter {
    std::optional<detail::Temporary> temporary; // before the writer: removed after it closed
    cv::VideoWriter writer;
    const detail::OverlayCodec* codec = nullptr;
    cv::Size size;
};

void openWriter(OpenWriter& open, const fs::path& path, double fps, const cv::Size& frameSize) {
    for (const detail::OverlayCodec& codec : detail::overlayCodecs) {
        fs::path target = path;
        target.replace_extension(codec.extension);
        open.temporary.emplace(target, true);
        // OpenCV's writer opens the file by its name: the temporary made it, exclusively.
        ::close(open.temporary->release());
        cv::Size size = frameSize;
        if (codec.evenSides)
            size = cv::Size(size.width & ~1, size.height & ~1);
        if (size.width >= 2 && size.height >= 2) {
            try {
                open.writer.open(open.temporary->path().string(), codec.api, codec.fourcc, fps,
                                 size);
            } catch (const cv::Exception&) {
                // A back end that throws rather than fails: the next codec.
            }
        }
        if (open.writer.isOpened()) {
            open.codec = &codec;
            open.size = size;
            return;
        }
        open.writer.release();
        open.temporary.reset();
    }
    std::string names;
    for (const detail::OverlayCodec& codec : detail::overlayCodecs)
        names += (names.empty() ? "" : " or ") + codec.name;
    throw std::runtime_error("Cannot write " + path.string() + ": no video encoder" +
                             (names.empty() ? "" : " (" + names + ")") + " can be opened here.");
}

} // namespace

OverlayOutcome exportOverlay(const Result& result, const std::string& path,
                             const OverlayOptions& options, const std::atomic<bool>& cancel,
                             const std::function<void(int, int)>& progress) {
    if (result.processedFrames.empty())
        throw std::runtime_error("The run in " + result.runFolder +
                                 " has no sampled frame: there is no video to make of it.");
    if (!(options.trailSeconds >= 0) || !std::isfinite(options.trailSeconds))
        throw std::runtime_error("The trail length must be 0 or more seconds.");

    // The run's video, as the run opened it; a named pipe would hold this thread for good.
    const std::string& video = result.videoPath;
    if (const std::string reason = unreadableFileReason(video); !reason.empty())
        throw std::runtime_error("Cannot open the run's video: " + reason);
    cv::VideoCapture capture(video, cv::CAP_ANY);
    if (!capture.isOpened())
        throw std::runtime_error("Cannot open the run's video: " + video);
    const cv::Size frameSize(toInt(capture.get(cv::CAP_PROP_FRAME_WIDTH)),
                             toInt(capture.get(cv::CAP_PROP_FRAME_HEIGHT)));
    // The run's frames, when its first verification picture says; else at least the frame must
    // hold the run's regions and boxes. Another video under the run's video's name draws the run
    // on the wrong frames.
    const cv::Size runSize = runFrameSize(result);
    if (!runSize.empty() && runSize != frameSize)
        throw std::runtime_error("The video " + video + " is " + sizeText(frameSize) +
                                 ", but its run was made on " + sizeText(runSize) + " frames.");
    if (!fitsInside(result, frameSize))
        throw std::runtime_error("The video " + video + " is " + sizeText(frameSize) +
                                 ", smaller than its run's frames: a region or detection lies "
                                 "outside it.");

    const int first = result.settings.startFrame;
    const int last = result.processedFrames.back();
    const int total = last - first + 1;
    const int reported = toInt(capture.get(cv::CAP_PROP_FRAME_COUNT));
    if (reported > 0 && reported <= last)
        throw std::runtime_error("The video " + video + " has " + std::to_string(reported) +
                                 " frames, but its run sampled frame " + std::to_string(last) +
                                 ".");
    // The video's own rate; the run's when the video reports none now; else 25, which a player
    // needs, while the stamp then shows no time.
    double fps = capture.get(cv::CAP_PROP_FPS);
    if (!(fps > 0) || !std::isfinite(fps))
        fps = std::isfinite(result.fps) && result.fps > 0 ? result.fps : 25.0;
    // Frame 0 too, as the run does: the walk starts from a known position whatever the back end
    // did while opening.
    if (!capture.set(cv::CAP_PROP_POS_FRAMES, first))
        throw std::runtime_error("Cannot seek the video " + video + " to the run's start frame " +
                                 std::to_string(first) + ".");

    const cv::Size drawnSize =
        options.halfSize ? cv::Size(std::max(1, frameSize.width / 2), std::max(1, frameSize.height / 2))
                         : frameSize;
    const double scale = static_cast<double>(drawnSize.width) / frameSize.width;
    OverlayStyle style;
    style.trailFrames = trailFramesFor(options.trailSeconds, fps);
    style.stamp = true;
    const RunLookups lookups = lookupsOf(result);

    OpenWriter open;
    openWriter(open, path, fps, drawnSize);
    const fs::path target = open.temporary->target();
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    OverlayOutcome outcome;
    outcome.codec = open.codec->name;
    outcome.size = open.size;
    outcome.fps = fps;
    outcome.firstFrame = first;

    int written = 0;
    {
        FrameReader reader(capture, first, last);
        cv::Mat small;
        for (int f = first; f <= last; ++f) {
            // Loaded before every frame: a stop ends the video after the frame in hand.
            if (cancel.load()) {
                outcome.stopped = true;
                break;
            }
            Decoded decoded = reader.next();
            if (!decoded.read)
                throw std::runtime_error("The video " + video +
                                         " ended or could not be decoded at frame " +
                                         std::to_string(f) + ", before the run's last sampled frame " +
                                         std::to_string(last) + ".");
            if (decoded.image.size() != frameSize || decoded.image.type() != CV_8UC3)
                throw std::runtime_error("The video " + video + " changed its frame size at frame " +
                                         std::to_string(f) + ".");
            cv::Mat* canvas = &decoded.image;
            if (options.halfSize) {
                cv::resize(decoded.image, small, drawnSize, 0, 0, cv::INTER_AREA);
                canvas = &small;
            }
            drawRunFrame(*canvas, result, lookups, f, style, scale);
            // A codec of even sides only: the last column or row is left out.
            const cv::Mat shown =
                open.size == drawnSize ? *canvas : (*canvas)(cv::Rect(cv::Point(), open.size));
            open.writer.write(shown);
            reader.recycle(std::move(decoded.image));
            ++written;
            if (progress)
                progress(written, total);
            // The writer says nothing of a failed write: a disk that filled up is looked for now
            // and then, rather than after encoding the rest for nothing.
            if (written % 16 == 0 && diskFull(folder))
                throw detail::WriteError("Cannot write ", target, detail::reasonOf(ENOSPC));
        }
    }
    open.writer.release();

    if (written == 0) {
        outcome.message = "Stopped before the first frame: no overlay video was written.";
        return outcome; // the temporary goes with `open`
    }
    int found = 0;
    if (!playsWhole(open.temporary->path(), written, open.size, found)) {
        if (diskFull(folder))
            throw detail::WriteError("Cannot write ", target, detail::reasonOf(ENOSPC));
        throw std::runtime_error("Cannot write " + target.string() +
                                 ": the video written does not play back whole (" +
                                 std::to_string(found) + " of " + std::to_string(written) +
                                 " frames).");
    }
    syncFile(open.temporary->path(), target);
    open.temporary->replaceTarget(detail::Sync::Now);

    outcome.path = target.string();
    outcome.lastFrame = first + written - 1;
    if (outcome.stopped)
        outcome.message = "Stopped at frame " + std::to_string(outcome.lastFrame) + ": " +
                          outcome.path + " holds frames " + std::to_string(first) + " to " +
                          std::to_string(outcome.lastFrame) + ".";
    else
        outcome.message = "Wrote " + outcome.path + ": frames " + std::to_string(first) + " to " +
                          std::to_string(outcome.lastFrame) + " (" + outcome.codec + ", " +
                          sizeText(outcome.size) + ", " + fpsText(fps) + " fps).";
    return outcome;
}

} // namespace analysis
