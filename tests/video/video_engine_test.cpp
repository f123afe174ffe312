// VideoEngine on short generated MJPG videos: opening and its failures, the one-frame cache and
// when it decodes or seeks, the playback clock's arithmetic, and (with a real OpenGL 3.3 core
// context under Xvfb) the display texture.
#include "video/video_engine.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/support/fixtures.h"
#include "tests/support/gl_window.h"

// Reads the engine's private cache, clock and counters.
struct VideoEngineProbe {
    static int reads(const VideoEngine& v) { return v.reads; }
    static int seeks(const VideoEngine& v) { return v.seeks; }
    static int cachedIndex(const VideoEngine& v) { return v.cachedIndex; }
    static const cv::Mat& cachedFrame(const VideoEngine& v) { return v.cachedFrame; }
    static double carry(const VideoEngine& v) { return v.carry; }
    static double frameDuration(const VideoEngine& v) { return v.frameDuration; }
    static int frameCountOf(double reported) { return VideoEngine::frameCountOf(reported); }
    static float usableFps(double reported) { return VideoEngine::usableFps(reported); }
};

namespace {

using Probe = VideoEngineProbe;

constexpr int kFrames = 10;
const cv::Size kSize(64, 48);

// Frame i is one flat colour whose blue channel tells the index: B = 20 i + 10, G = 128,
// R = 250 - 20 i. Flat areas survive MJPG compression within a few levels.
void paintIndexed(int i, cv::Mat& image) {
    image.setTo(cv::Scalar(20 * i + 10, 128, 250 - 20 * i));
}

// The index of a decoded frame written by paintIndexed, or -1 when it matches none.
int indexOf(const cv::Mat& frame) {
    if (frame.empty())
        return -1;
    const cv::Scalar mean = cv::mean(frame);
    const int i = static_cast<int>(std::lround((mean[0] - 10.0) / 20.0));
    return std::abs(mean[0] - (20 * i + 10)) < 4.0 ? i : -1;
}

// Cuts an AVI right after its "movi" tag: the header still promises every frame, but the
// first frame's data is gone, so the file opens and cannot be decoded.
void cutBeforeFirstFrame(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto movi = bytes.find("movi");
    ASSERT_NE(movi, std::string::npos);
    fixtures::truncateFile(path, movi + 4);
}

class VideoEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        video = dir / "ten.avi";
        fixtures::writeVideo(video, kFrames, kSize, 25.0, paintIndexed);
        engine.createsTexture = false; // no OpenGL context here
    }

    fixtures::TempDir dir;
    std::filesystem::path video;
    VideoEngine engine;
};

TEST_F(VideoEngineTest, LoadReadsPropertiesAndCachesTheFirstFrame) {
    ASSERT_TRUE(engine.loadVideo(video.string()));
    EXPECT_TRUE(engine.isLoaded());
    EXPECT_EQ(engine.getTotalFrames(), kFrames);
    EXPECT_FLOAT_EQ(engine.getFPS(), 25.0f);
    EXPECT_DOUBLE_EQ(Probe::frameDuration(engine), 0.04);
    EXPECT_EQ(engine.getWidth(), 64);
    EXPECT_EQ(engine.getHeight(), 48);
    EXPECT_EQ(engine.getPath(), video.string());
    EXPECT_EQ(engine.getTextureID(), 0u);
    EXPECT_FALSE(engine.isPlaying());

    const cv::Mat first = engine.getFrame(0);
    EXPECT_EQ(indexOf(first), 0);
    EXPECT_EQ(first.type(), CV_8UC3);
    // A cache hit decodes nothing and copies no pixels.
    EXPECT_EQ(Probe::reads(engine), 0);
    EXPECT_EQ(Probe::seeks(engine), 0);
    EXPECT_EQ(first.data, Probe::cachedFrame(engine).data);
}

TEST_F(VideoEngineTest, DecodesOnlyWhatTheCacheLacksAndSeeksOnlyForJumps) {
    struct Case {
        const char* what;
        std::vector<int> before; // requests made first
        int request;
        int reads; // decodes made by `request` alone
        int seeks;
    };
    const Case cases[] = {
        {"frame 0 after loading is the cached first frame", {}, 0, 0, 0},
        {"frame 1 after loading follows the stream", {}, 1, 1, 0},
        {"4 then 5 reads 5 without seeking", {4}, 5, 1, 0},
        {"5 then 4 seeks back", {5}, 4, 1, 1},
        {"the same index twice decodes once", {7}, 7, 0, 0},
        {"a jump forward seeks", {}, 6, 1, 1},
        {"the last frame", {8}, 9, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(engine.loadVideo(video.string()));
        for (int index : c.before)
            ASSERT_EQ(indexOf(engine.getFrame(index)), index);
        const int reads = Probe::reads(engine);
        const int seeks = Probe::seeks(engine);
        EXPECT_EQ(indexOf(engine.getFrame(c.request)), c.request);
        EXPECT_EQ(Probe::reads(engine) - reads, c.reads);
        EXPECT_EQ(Probe::seeks(engine) - seeks, c.seeks);
        EXPECT_EQ(Probe::cachedIndex(engine), c.request);
    }
}

TEST_F(VideoEngineTest, OutOfRangeRequestsAreEmptyAndLeaveTheCache) {
    ASSERT_TRUE(engine.loadVideo(video.string()));
    ASSERT_EQ(indexOf(engine.getFrame(3)), 3);
    const int reads = Probe::reads(engine);
    const int seeks = Probe::seeks(engine);
    for (int index : {kFrames, -1, kFrames + 100, std::numeric_limits<int>::min()}) {
        SCOPED_TRACE(index);
        EXPECT_TRUE(engine.getFrame(index).empty());
        EXPECT_EQ(Probe::cachedIndex(engine), 3);
    }
    EXPECT_EQ(Probe::reads(engine), reads);
    EXPECT_EQ(Probe::seeks(engine), seeks);
    // Frame 4 still follows the cached frame 3 without a seek.
    EXPECT_EQ(indexOf(engine.getFrame(4)), 4);
    EXPECT_EQ(Probe::seeks(engine), seeks);
}

TEST_F(VideoEngineTest, FailedReadEmptiesTheCacheSoTheNextRequestSeeks) {
    // Noise compresses badly, so cutting the file in half loses whole frames while the header
    // still promises all twenty.
    const auto cut = dir / "cut.avi";
    fixtures::writeVideo(cut, 20, kSize, 25.0, [](int i, cv::Mat& image) {
        cv::RNG rng(static_cast<std::uint64_t>(i) + 1);
        rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    });
    fixtures::truncateFile(cut, std::filesystem::file_size(cut) / 2);
    ASSERT_TRUE(engine.loadVideo(cut.string()));
    ASSERT_EQ(engine.getTotalFrames(), 20);

    int broken = 1;
    while (broken < 20 && !engine.getFrame(broken).empty())
        ++broken;
    ASSERT_LT(broken, 20) << "the cut file still decodes to the end";
    EXPECT_EQ(Probe::seeks(engine), 0); // read front to back so far
    EXPECT_EQ(Probe::cachedIndex(engine), -1);

    // Even the index after the failed one seeks: the stream position is unknown.
    int seeks = Probe::seeks(engine);
    EXPECT_TRUE(engine.getFrame(broken + 1).empty());
    EXPECT_EQ(Probe::seeks(engine) - seeks, 1);

    // Frames before the cut decode again after a seek, and the fast path resumes from there.
    seeks = Probe::seeks(engine);
    EXPECT_FALSE(engine.getFrame(broken - 2).empty());
    EXPECT_FALSE(engine.getFrame(broken - 1).empty());
    EXPECT_EQ(Probe::seeks(engine) - seeks, 1);
    EXPECT_EQ(Probe::cachedIndex(engine), broken - 1);
}

TEST_F(VideoEngineTest, FailedLoadKeepsThePreviousVideoAndItsCache) {
    const auto missing = dir / "missing.avi";
    const auto text = dir / "notes.avi";
    std::ofstream(text) << "not a video\n";
    const auto empty = dir / "empty.avi";
    fixtures::writeVideo(empty, 0, kSize, 25.0, nullptr);
    const auto headless = dir / "headless.avi";
    fixtures::writeVideo(headless, 5, kSize, 25.0, paintIndexed);
    cutBeforeFirstFrame(headless);
    // Special files: OpenCV's open of a named pipe would wait for a writer for good.
    const auto fifo = dir / "fifo.avi";
    fixtures::makeFifo(fifo);
    const auto socket = dir / "socket.avi";
    fixtures::makeSocket(socket);
    // Fails the test, rather than hanging it, should a load wait on the pipe.
    const auto load = [&](VideoEngine& target, const std::filesystem::path& path) {
        bool loaded = true;
        fixtures::expectPrompt([&] { loaded = target.loadVideo(path.string()); }, {fifo});
        return loaded;
    };

    struct Case {
        const char* what;
        std::filesystem::path path;
    };
    const Case cases[] = {
        {"a file that does not exist", missing},
        {"a file that is not a video", text},
        {"a video with zero frames", empty},
        {"a video whose first frame does not decode", headless},
        {"an empty path", ""},
        {"a named pipe", fifo},
        {"a socket", socket},
        {"a device", "/dev/null"},
        {"a folder", dir.path()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            VideoEngine fresh;
            fresh.createsTexture = false;
            EXPECT_FALSE(load(fresh, c.path));
            EXPECT_FALSE(fresh.isLoaded());
            EXPECT_TRUE(fresh.getFrame(0).empty());
        }
        ASSERT_TRUE(engine.loadVideo(video.string()));
        ASSERT_EQ(indexOf(engine.getFrame(3)), 3);
        engine.play();
        EXPECT_FALSE(load(engine, c.path));
        EXPECT_TRUE(engine.isLoaded());
        EXPECT_TRUE(engine.isPlaying());
        EXPECT_EQ(engine.getPath(), video.string());
        EXPECT_EQ(engine.getTotalFrames(), kFrames);
        EXPECT_FLOAT_EQ(engine.getFPS(), 25.0f);
        EXPECT_EQ(Probe::cachedIndex(engine), 3);
        const int reads = Probe::reads(engine);
        EXPECT_EQ(indexOf(engine.getFrame(3)), 3);
        EXPECT_EQ(indexOf(engine.getFrame(4)), 4); // the stream kept its position too
        EXPECT_EQ(Probe::reads(engine) - reads, 1);
        engine.pause();
    }
}

TEST_F(VideoEngineTest, LoadingAnotherVideoReplacesTheFirst) {
    const auto other = dir / "other.avi";
    fixtures::writeVideo(other, 3, cv::Size(32, 24), 12.5, paintIndexed);
    ASSERT_TRUE(engine.loadVideo(video.string()));
    ASSERT_EQ(indexOf(engine.getFrame(6)), 6);
    engine.play();
    ASSERT_TRUE(engine.loadVideo(other.string()));
    EXPECT_FALSE(engine.isPlaying());
    EXPECT_EQ(engine.getTotalFrames(), 3);
    EXPECT_FLOAT_EQ(engine.getFPS(), 12.5f);
    EXPECT_EQ(engine.getWidth(), 32);
    EXPECT_EQ(engine.getHeight(), 24);
    EXPECT_EQ(Probe::cachedIndex(engine), 0);
    EXPECT_TRUE(engine.getFrame(6).empty());
    EXPECT_EQ(indexOf(engine.getFrame(2)), 2);
}

TEST(VideoEngineRates, UnusableFrameRatesFallBackTo30) {
    struct Case {
        double reported;
        float fps;
    };
    const Case cases[] = {
        {25.0, 25.0f},
        {29.97, 29.97f},
        {0.0, 30.0f},
        {-5.0, 30.0f},
        {std::nan(""), 30.0f},
        {std::numeric_limits<double>::infinity(), 30.0f},
        {-std::numeric_limits<double>::infinity(), 30.0f},
        {1e300, 30.0f}, // no float holds it
        {1e-60, 30.0f}, // narrows to 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reported);
        EXPECT_EQ(Probe::usableFps(c.reported), c.fps);
    }
}

TEST(VideoEngineRates, FrameCountsOutsideIntRangeAreBoundedFirst) {
    struct Case {
        double reported;
        int frames;
    };
    const Case cases[] = {
        {20.0, 20},        {20.9, 20},
        {0.0, 0},          {0.5, 0},
        {-9.22337e18, 0}, // what a single still image reports
        {std::nan(""), 0}, {1e12, std::numeric_limits<int>::max()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reported);
        EXPECT_EQ(Probe::frameCountOf(c.reported), c.frames);
    }
}

TEST_F(VideoEngineTest, AStillImageIsNotAVideo) {
    const auto still = dir / "still.png";
    cv::Mat image(kSize, CV_8UC3, cv::Scalar(1, 2, 3));
    ASSERT_TRUE(cv::imwrite(still.string(), image));
    EXPECT_FALSE(engine.loadVideo(still.string()));
    EXPECT_FALSE(engine.isLoaded());
}

// --- Playback clock ----------------------------------------------------------------------------

class PlaybackTest : public VideoEngineTest {
protected:
    void SetUp() override {
        VideoEngineTest::SetUp();
        ASSERT_TRUE(engine.loadVideo(video.string())); // 25 fps: 0.04 s per frame
    }
};

TEST_F(PlaybackTest, TicksAt60HzMoveA25FpsVideoOnAverage25FramesPerSecond) {
    engine.play();
    int frame = 0;
    // After k ticks of 1/60 s the index is floor(k/60 / 0.04) = floor(5k/12); the eleven ticks
    // stop short of k = 12, where the exact product would sit on a rounding edge.
    const int expected[] = {0, 0, 1, 1, 2, 2, 2, 3, 3, 4, 4};
    for (int k = 1; k <= 11; ++k) {
        SCOPED_TRACE(k);
        engine.advance(1.0 / 60.0, frame, 100);
        EXPECT_EQ(frame, expected[k - 1]);
        if (k == 3) { // 3/60 s = 0.05 s: one frame and 0.01 s left over
            EXPECT_NEAR(Probe::carry(engine), 0.01, 1e-12);
        }
    }
    EXPECT_TRUE(engine.isPlaying());
}

TEST_F(PlaybackTest, AStallMovesSeveralFramesAtOnce) {
    engine.play();
    int frame = 0;
    engine.advance(0.5, frame, 100); // 0.5 / 0.04 = 12.5 frames
    EXPECT_EQ(frame, 12);
    EXPECT_NEAR(Probe::carry(engine), 0.02, 1e-12);
    EXPECT_TRUE(engine.isPlaying());
}

TEST_F(PlaybackTest, StopsOnTheLastFrameWithoutLooping) {
    struct Case {
        const char* what;
        int frame;
        double dt;
        int after;
        bool playing;
    };
    const Case cases[] = {
        {"one frame before the end", 98, 0.04, 99, false},
        {"already on the last frame", 99, 0.0, 99, false},
        {"not yet a whole frame", 50, 0.039, 50, true},
        {"a long stall is capped at the end", 0, 1e12, 99, false},
        {"negative time counts as none", 10, -1.0, 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        engine.play();
        int frame = c.frame;
        engine.advance(c.dt, frame, 100);
        EXPECT_EQ(frame, c.after);
        EXPECT_EQ(engine.isPlaying(), c.playing);
    }
}

TEST_F(PlaybackTest, NothingMovesWhilePausedOrWithoutFrames) {
    int frame = 5;
    engine.advance(1.0, frame, 100);
    EXPECT_EQ(frame, 5);

    engine.play();
    engine.advance(1.0, frame, 0); // no frames: nothing moves, playback stays on
    EXPECT_EQ(frame, 5);
    EXPECT_TRUE(engine.isPlaying());

    engine.pause();
    engine.tick(frame, 100);
    EXPECT_EQ(frame, 5);
    EXPECT_FALSE(engine.isPlaying());
}

TEST_F(PlaybackTest, TickFollowsTheClock) {
    engine.play();
    int frame = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (frame == 0 && std::chrono::steady_clock::now() < deadline)
        engine.tick(frame, 100);
    EXPECT_GT(frame, 0);
    EXPECT_LT(frame, 99);
    EXPECT_GE(Probe::carry(engine), 0.0);
    EXPECT_LT(Probe::carry(engine), 0.04);

    // play() restarts the clock and drops the carry, but leaves the index where it stands.
    const int before = frame;
    engine.play();
    EXPECT_EQ(Probe::carry(engine), 0.0);
    EXPECT_EQ(frame, before);
}

TEST_F(PlaybackTest, StepsStopAtBothEnds) {
    int frame = 0;
    engine.stepBackward(frame);
    EXPECT_EQ(frame, 0);
    engine.stepForward(frame, kFrames);
    EXPECT_EQ(frame, 1);
    engine.stepBackward(frame);
    EXPECT_EQ(frame, 0);
    frame = kFrames - 1;
    engine.stepForward(frame, kFrames);
    EXPECT_EQ(frame, kFrames - 1);
    EXPECT_FALSE(engine.isPlaying());
}

TEST_F(VideoEngineTest, UnloadReturnsToEmptyAndIsHarmlessTwice) {
    VideoEngine idle;
    idle.play(); // no video: stays paused
    EXPECT_FALSE(idle.isPlaying());

    ASSERT_TRUE(engine.loadVideo(video.string()));
    engine.play();
    engine.unload();
    engine.unload();
    EXPECT_FALSE(engine.isLoaded());
    EXPECT_FALSE(engine.isPlaying());
    EXPECT_EQ(engine.getTotalFrames(), 0);
    EXPECT_EQ(engine.getFPS(), 0.0f);
    EXPECT_EQ(engine.getWidth(), 0);
    EXPECT_EQ(engine.getPath(), "");
    EXPECT_TRUE(engine.getFrame(0).empty());
    engine.play();
    EXPECT_FALSE(engine.isPlaying());
}

// --- Display texture (real OpenGL 3.3 core context) --------------------------------------------

class VideoTextureTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gl.ok()) << gl.error();
        video = dir / "ten.avi";
        fixtures::writeVideo(video, kFrames, kSize, 25.0, [](int i, cv::Mat& image) {
            paintIndexed(i, image);
            // Two extra colours so that a channel swap or a row flip would show.
            cv::rectangle(image, cv::Rect(0, 0, 16, 16), cv::Scalar(255, 0, 0), cv::FILLED);
            cv::rectangle(image, cv::Rect(48, 32, 16, 16), cv::Scalar(0, 0, 255), cv::FILLED);
        });
        while (glGetError() != GL_NO_ERROR) {
        }
    }

    static cv::Mat rgbaOf(const cv::Mat& bgr) {
        cv::Mat rgba;
        cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
        return rgba;
    }

    static bool same(const cv::Mat& a, const cv::Mat& b) {
        return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
    }

    fixtures::GlWindow gl;
    fixtures::TempDir dir;
    std::filesystem::path video;
};

TEST_F(VideoTextureTest, UploadsFramesAsRgbaOfTheVideoSize) {
    VideoEngine engine;
    engine.updateTexture(cv::Mat(kSize, CV_8UC3, cv::Scalar(1, 2, 3))); // no texture yet
    EXPECT_EQ(engine.getTextureID(), 0u);

    ASSERT_TRUE(engine.loadVideo(video.string()));
    const GLuint texture = engine.getTextureID();
    ASSERT_NE(texture, 0u);
    EXPECT_TRUE(glIsTexture(texture));

    const cv::Mat first = engine.getFrame(0);
    engine.updateTexture(first);
    cv::Mat shown = fixtures::readTexture(texture);
    EXPECT_EQ(shown.size(), kSize);
    EXPECT_TRUE(same(shown, rgbaOf(first)));
    // The top-left square was written blue (BGR 255,0,0): red channel low, blue high, opaque.
    const cv::Vec4b corner = shown.at<cv::Vec4b>(2, 2);
    EXPECT_LT(corner[0], 40);
    EXPECT_GT(corner[2], 215);
    EXPECT_EQ(corner[3], 255);

    const cv::Mat sixth = engine.getFrame(5);
    engine.updateTexture(sixth);
    EXPECT_TRUE(same(fixtures::readTexture(texture), rgbaOf(sixth)));

    engine.updateTexture(cv::Mat()); // nothing to upload: contents stay
    EXPECT_TRUE(same(fixtures::readTexture(texture), rgbaOf(sixth)));
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

    engine.unload();
    EXPECT_EQ(engine.getTextureID(), 0u);
    EXPECT_FALSE(glIsTexture(texture));
    engine.unload();
    engine.deleteTexture();
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(VideoTextureTest, FailedLoadKeepsTheTextureAndItsPicture) {
    const auto empty = dir / "empty.avi";
    fixtures::writeVideo(empty, 0, kSize, 25.0, nullptr);
    const auto headless = dir / "headless.avi";
    fixtures::writeVideo(headless, 5, cv::Size(32, 24), 25.0, paintIndexed);
    cutBeforeFirstFrame(headless);

    VideoEngine engine;
    ASSERT_TRUE(engine.loadVideo(video.string()));
    const GLuint texture = engine.getTextureID();
    const cv::Mat frame = engine.getFrame(2);
    engine.updateTexture(frame);
    for (const auto& bad : {dir / "missing.avi", empty, headless}) {
        SCOPED_TRACE(bad.string());
        EXPECT_FALSE(engine.loadVideo(bad.string()));
        EXPECT_EQ(engine.getTextureID(), texture);
        EXPECT_TRUE(same(fixtures::readTexture(texture), rgbaOf(frame)));
    }
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    engine.unload();
}

TEST_F(VideoTextureTest, AnotherVideoGetsATextureOfItsOwnSize) {
    const auto small = dir / "small.avi";
    fixtures::writeVideo(small, 3, cv::Size(32, 24), 25.0, paintIndexed);
    VideoEngine engine;
    ASSERT_TRUE(engine.loadVideo(video.string()));
    ASSERT_TRUE(engine.loadVideo(small.string()));
    const GLuint texture = engine.getTextureID();
    ASSERT_NE(texture, 0u);
    const cv::Mat frame = engine.getFrame(1);
    engine.updateTexture(frame);
    const cv::Mat shown = fixtures::readTexture(texture);
    EXPECT_EQ(shown.size(), cv::Size(32, 24));
    EXPECT_TRUE(same(shown, rgbaOf(frame)));
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    // The destructor releases the texture while the context still exists.
}

} // namespace
