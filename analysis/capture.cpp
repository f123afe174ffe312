// Opening a video for reading, the one way every part of both programs does it: OpenCV's back ends
// tried in the order cv::CAP_ANY tries them, the ones that are not safe to open from several
// threads at once kept to one thread at a time, and a refusal that may only mean the system had no
// thread to give told apart from a file that no back end reads.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <opencv2/videoio.hpp>
#include <opencv2/videoio/registry.hpp>
#include <unistd.h>

#include "analysis/analysis.h"
#include "analysis/internal.h"

namespace analysis {

namespace {

// The back ends after FFmpeg open one file at a time, whichever thread asks. gPhoto2 loads its
// camera drivers through libltdl, whose state is shared and unguarded: two opens at once corrupt
// the heap (a crash in 1 of 8 batches of eight files that are no video). Only a file that FFmpeg
// refused gets that far, and a refusal costs about half a second there (gPhoto2 scans its
// drivers each time), so files that are no video wait for each other while the videos that
// FFmpeg reads, which never get past it, never wait.
std::mutex pastFfmpeg;

// Whether this process can have `count` more threads running at once right now: they are
// started, held until all have started, and ended again. The system's limit on threads (a user's
// `ulimit -u`, a container's pids.max) is shared with other threads and processes, so this says
// only how things stand at this moment.
bool threadsToSpare(int count) {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::vector<std::thread> started;
    bool all = true;
    try {
        for (int i = 0; i < count; ++i)
            started.emplace_back([&] {
                std::unique_lock<std::mutex> lock(mutex);
                released.wait(lock, [&] { return release; });
            });
    } catch (const std::exception&) {
        all = false; // std::system_error (EAGAIN) when the system has no thread to give
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    released.notify_all();
    for (std::thread& thread : started)
        thread.join();
    return all;
}

// The decoding threads FFmpeg's decoder starts as OpenCV opens it: one per online processor.
// GStreamer's streaming threads for one file are fewer.
int decodingThreads() {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}

// Opens with a back end that prints its complaints itself, with fprintf on standard error (OpenCV's
// own AVI reader, CV_MJPEG, on a file that is an AVI cut short: "Unexpected element. Expected:
// LIST. Got: ."), once the libraries are to be quiet: standard error's descriptor points to
// /dev/null meanwhile. A moment only, and the programs' own lines wait for it (outputLock), so
// none of them is lost there.
bool openQuietly(cv::VideoCapture& capture, const std::string& path, cv::VideoCaptureAPIs backend) {
    if (!detail::librariesQuiet())
        return capture.open(path, backend);
    const std::lock_guard<std::mutex> lock(detail::outputLock());
    std::fflush(stderr);
    const int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const bool away = saved >= 0 && sink >= 0 && ::dup2(sink, STDERR_FILENO) >= 0;
    const bool opened = capture.open(path, backend);
    if (away) {
        std::fflush(stderr);
        ::dup2(saved, STDERR_FILENO);
    }
    for (const int descriptor : {saved, sink})
        if (descriptor >= 0)
            ::close(descriptor);
    return opened;
}

} // namespace

cv::VideoCapture openVideo(const std::string& path, std::error_code& error) {
    error.clear();
    cv::VideoCapture capture;
    const std::vector<cv::VideoCaptureAPIs> backends = cv::videoio_registry::getStreamBackends();
    std::unique_lock<std::mutex> oneAtATime(pastFfmpeg, std::defer_lock);
    for (const cv::VideoCaptureAPIs backend : backends) {
        if (backend == cv::CAP_FFMPEG) {
            if (capture.open(path, backend))
                return capture;
            // FFmpeg refuses a video whose decoding threads could not all be started as it
            // refuses a file it cannot read, and a later back end might then read the video with
            // another decoder (other pixels, other numbers) or, short of threads itself, never
            // return (GStreamer waits for good for a streaming thread that did not start). So the
            // refusal counts only when threads were to be had after it, and then FFmpeg is asked
            // once more, as it would have been with the threads.
            if (!threadsToSpare(decodingThreads()) ||
                (!capture.open(path, backend) && !threadsToSpare(decodingThreads()))) {
                error = std::make_error_code(std::errc::resource_unavailable_try_again);
                capture.release();
                return capture;
            }
            if (capture.isOpened())
                return capture;
            continue;
        }
        if (!oneAtATime.owns_lock())
            oneAtATime.lock();
        if (backend == cv::CAP_GSTREAMER && !threadsToSpare(decodingThreads())) {
            error = std::make_error_code(std::errc::resource_unavailable_try_again);
            return capture;
        }
        if (backend == cv::CAP_OPENCV_MJPEG ? openQuietly(capture, path, backend)
                                            : capture.open(path, backend))
            return capture;
    }
    return capture;
}

cv::VideoCapture openVideo(const std::string& path) {
    std::error_code ignored;
    return openVideo(path, ignored);
}

} // namespace analysis
