// The video opened for display: OpenCV decoding with a one-frame cache, the single OpenGL
// texture through which every frame, overlay and mask picture is shown, and the playback clock.
// The current frame index lives in ProjectState; playback and stepping move the caller's index.
// Interface thread only (the texture calls need its current OpenGL context); the batch run and
// the background training open captures of their own and never touch this one.
#pragma once

#include <cstdint>
#include <string>

#include <GL/gl.h>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

class VideoEngine {
public:
    VideoEngine() = default;
    VideoEngine(const VideoEngine&) = delete;
    VideoEngine& operator=(const VideoEngine&) = delete;
    ~VideoEngine();

    // Opens `path` for display. False, with the previous video still loaded, when it is not a
    // regular file (symbolic links followed), does not open, reports no frames or its first
    // frame does not decode.
    bool loadVideo(const std::string& path);
    // Closes the video and deletes the texture; harmless when nothing is loaded.
    void unload();
    bool isLoaded() const { return capture.isOpened() && totalFrames > 0; }

    // Frame `index` as decoded (8-bit BGR), sharing its pixels with the cache: read it or draw
    // on a clone. Empty when the index is out of range or the frame cannot be decoded.
    cv::Mat getFrame(int index);

    int getTotalFrames() const { return totalFrames; }
    float getFPS() const { return fps; }
    int getWidth() const { return width; }
    int getHeight() const { return height; }
    const std::string& getPath() const { return path; }

    // The display texture: RGBA, 8 bits per channel, the video's frame size.
    void createTexture(int width, int height);
    // Uploads an 8-bit BGR image of the texture's size; nothing without a texture or image.
    void updateTexture(const cv::Mat& image);
    GLuint getTextureID() const { return texture; }
    void deleteTexture();

    // Playback clock. play() does nothing without a video; it never moves the frame index.
    void play();
    void pause() { playing = false; }
    bool isPlaying() const { return playing; }
    // Moves `frame` by the whole frames that elapsed since the last play() or tick(); stops on
    // the last frame (`total` - 1) and does not loop.
    void tick(int& frame, int total);
    // The same as tick() for `dt` seconds instead of the clock.
    void advance(double dt, int& frame, int total);
    void stepForward(int& frame, int total);
    void stepBackward(int& frame);

    // Whether loadVideo creates the display texture; tests without an OpenGL context clear it.
    bool createsTexture = true;

private:
    friend struct VideoEngineProbe; // tests read the cache, the clock and the counters

    cv::VideoCapture capture;
    std::string path;
    int totalFrames = 0; // CAP_PROP_FRAME_COUNT; at least 1 while loaded
    float fps = 0.0f;    // 30 when the container reports no usable rate
    int width = 0;       // size of the first decoded frame
    int height = 0;
    cv::Mat cachedFrame;  // last decoded frame, 8-bit BGR
    int cachedIndex = -1; // index of cachedFrame; -1 = nothing valid (next request seeks)
    GLuint texture = 0;   // 0 = none
    bool playing = false;
    std::int64_t lastTick = 0;  // steady_clock reading, nanoseconds
    double frameDuration = 0.0; // seconds per frame, 1 / fps
    double carry = 0.0;         // seconds not yet turned into whole frames

    // Decodes and seeks made by getFrame, counted so tests can tell a cache hit, a sequential
    // read and a seek apart.
    int reads = 0;
    int seeks = 0;

    void moveFrames(double accumulated, int& frame, int total);
    // CAP_PROP_FRAME_COUNT truncated to int; 0 when it is not a count of at least 1.
    static int frameCountOf(double reported);
    // The reported rate as float, or 30 when that is not finite or not positive.
    static float usableFps(double reported);
};
