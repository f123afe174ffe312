// VideoEngine: opening and decoding with the one-frame cache, the display texture and the
// playback clock.
#include "video/video_engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "analysis/analysis.h"

namespace {

std::int64_t nowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

VideoEngine::~VideoEngine() {
    unload();
}

// ---------------------------------------------------------------------------------------------
// Opening and decoding

int VideoEngine::frameCountOf(double reported) {
    // Containers without a frame count report garbage (a single image gives about -9.2e18);
    // converting an out-of-range double to int is undefined, so bound it first.
    if (!(reported >= 1.0))
        return 0;
    if (reported >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    return static_cast<int>(reported);
}

float VideoEngine::usableFps(double reported) {
    // Range-checked before narrowing: a double beyond float's range has no float value.
    if (!(std::isfinite(reported) && reported > 0.0 &&
          reported <= static_cast<double>(std::numeric_limits<float>::max())))
        return 30.0f;
    const float rate = static_cast<float>(reported);
    return rate > 0.0f ? rate : 30.0f; // a tiny positive rate narrows to 0
}

bool VideoEngine::loadVideo(const std::string& newPath) {
    // Only a regular file can be a video here: OpenCV's open of a named pipe waits for a writer
    // for good, and with it the interface thread. (The shell refuses such paths with a message
    // before they get here; this keeps every other caller safe as well.)
    std::error_code error;
    if (!std::filesystem::is_regular_file(newPath, error))
        return false;
    // Every check runs on a capture of its own, so a file that fails leaves the current video,
    // its cache and its texture exactly as they were.
    cv::VideoCapture opened = analysis::openVideo(newPath);
    if (!opened.isOpened())
        return false;
    const int frames = frameCountOf(opened.get(cv::CAP_PROP_FRAME_COUNT));
    if (frames < 1)
        return false;
    cv::Mat first;
    if (!opened.read(first) || first.empty())
        return false;
    const double reportedFps = opened.get(cv::CAP_PROP_FPS);

    unload();
    capture = std::move(opened); // positioned after frame 0, which the cache holds
    path = newPath;
    totalFrames = frames;
    fps = usableFps(reportedFps);
    width = first.cols;
    height = first.rows;
    frameDuration = 1.0 / static_cast<double>(fps);
    cachedFrame = first;
    cachedIndex = 0;
    if (createsTexture)
        createTexture(width, height);
    return true;
}

void VideoEngine::unload() {
    if (capture.isOpened())
        capture.release();
    deleteTexture();
    path.clear();
    totalFrames = 0;
    fps = 0.0f;
    width = 0;
    height = 0;
    cachedIndex = -1;
    cachedFrame = cv::Mat();
    playing = false;
    carry = 0.0;
}

cv::Mat VideoEngine::getFrame(int index) {
    if (!capture.isOpened() || index < 0 || totalFrames < 1 || index >= totalFrames)
        return cv::Mat();
    if (index == cachedIndex && !cachedFrame.empty())
        return cachedFrame;

    // Every read of this capture goes through here or loadVideo, so after frame k the stream
    // stands at k + 1 and the next frame needs no seek. A failed read leaves the position
    // unknown; cachedIndex -1 makes the next request seek.
    if (!(cachedIndex >= 0 && index == cachedIndex + 1)) {
        ++seeks;
        if (!capture.set(cv::CAP_PROP_POS_FRAMES, index))
            return cv::Mat();
    }
    ++reads;
    cv::Mat decoded;
    if (!capture.read(decoded) || decoded.empty()) {
        cachedIndex = -1;
        return cv::Mat();
    }
    cachedFrame = decoded;
    cachedIndex = index;
    return cachedFrame;
}

// ---------------------------------------------------------------------------------------------
// Display texture

void VideoEngine::createTexture(int newWidth, int newHeight) {
    deleteTexture();
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // Contents stay undefined until the first upload.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, newWidth, newHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
}

void VideoEngine::updateTexture(const cv::Mat& image) {
    if (texture == 0 || image.empty())
        return;
    // Four bytes per pixel keep every row 4-aligned, which is OpenGL's default unpack alignment.
    cv::Mat rgba;
    cv::cvtColor(image, rgba, cv::COLOR_BGR2RGBA);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, rgba.cols, rgba.rows, GL_RGBA, GL_UNSIGNED_BYTE,
                    rgba.data);
    glBindTexture(GL_TEXTURE_2D, 0);
}

void VideoEngine::deleteTexture() {
    if (texture == 0)
        return;
    glDeleteTextures(1, &texture);
    texture = 0;
}

// ---------------------------------------------------------------------------------------------
// Playback clock

void VideoEngine::play() {
    if (!capture.isOpened() || totalFrames < 1)
        return;
    playing = true;
    carry = 0.0;
    lastTick = nowNanoseconds();
}

void VideoEngine::tick(int& frame, int total) {
    if (!playing)
        return;
    const std::int64_t now = nowNanoseconds();
    const std::int64_t elapsed = now - lastTick;
    lastTick = now;
    if (total < 1 || frameDuration <= 0.0)
        return;
    moveFrames(std::max(static_cast<double>(elapsed) / 1e9, 0.0) + carry, frame, total);
}

void VideoEngine::advance(double dt, int& frame, int total) {
    if (!playing || total < 1 || frameDuration <= 0.0)
        return;
    moveFrames(std::max(dt, 0.0) + carry, frame, total);
}

// Turns `accumulated` seconds into whole frames; the remainder waits in carry for the next tick,
// so playback keeps the video's rate on average whatever the display's refresh rate.
void VideoEngine::moveFrames(double accumulated, int& frame, int total) {
    // Capped before truncation so a long stall cannot overflow the int.
    const double steps = std::min(accumulated / frameDuration, static_cast<double>(total - frame));
    const int n = static_cast<int>(steps);
    carry = accumulated - n * frameDuration;
    const int next = frame + n;
    if (next < total - 1) {
        frame = next;
    } else {
        frame = total - 1;
        playing = false;
    }
}

void VideoEngine::stepForward(int& frame, int total) {
    if (frame < total - 1)
        ++frame;
}

void VideoEngine::stepBackward(int& frame) {
    if (frame > 0)
        --frame;
}
