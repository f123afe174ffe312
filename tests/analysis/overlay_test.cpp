// The drawing of a run's frame and the annotated video of a run. The drawing on hand-made results
// over plain frames: what a sampled frame, a frame that a sample stands for and a frame that none
// stands for show; trails of their window; lines and letters that grow with the image and read on
// any background. The video of a real run of a generated clip whose squares stand at known places,
// read back with OpenCV: frame count, size and rate, each object's identity colour on its centroid
// where it was tracked, the stamps of the right frames; a lossless codec through the encoder list
// shows that every frame is the drawing's own pixels. Stops, failures and a full disk (a small
// tmpfs): the promised file or none, a message, and nothing half-written.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "analysis/analysis.h"
#include "analysis/internal.h"
#include "tests/support/fixtures.h"

namespace {

namespace fs = std::filesystem;

// --- The drawing -------------------------------------------------------------------------------

// Pixels of `image` inside `box` within `tolerance` of `bgr` on every channel.
int countNear(const cv::Mat& image, cv::Rect box, const cv::Scalar& bgr, int tolerance = 3) {
    box &= cv::Rect(0, 0, image.cols, image.rows);
    int n = 0;
    for (int y = box.y; y < box.y + box.height; ++y)
        for (int x = box.x; x < box.x + box.width; ++x) {
            const cv::Vec3b p = image.at<cv::Vec3b>(y, x);
            bool near = true;
            for (int c = 0; c < 3; ++c)
                near = near && std::abs(p[c] - cvRound(bgr[c])) <= tolerance;
            n += near;
        }
    return n;
}

bool isColour(const cv::Mat& image, cv::Point at, const cv::Scalar& bgr, int tolerance = 3) {
    return countNear(image, cv::Rect(at, cv::Size(1, 1)), bgr, tolerance) == 1;
}

// Pixels brighter than black inside `box` (on a black frame: whatever was drawn there).
int ink(const cv::Mat& image, const cv::Rect& box) {
    cv::Mat grey;
    cv::cvtColor(image(box & cv::Rect(0, 0, image.cols, image.rows)), grey, cv::COLOR_BGR2GRAY);
    return cv::countNonZero(grey > 40);
}

// Sampled every third frame from frame 2: frames 2, 5 and 8. Frame 5 has a box at (40, 120) of
// 30x30 in region 0 and object 1 on (55, 135); frame 8 a box at (200, 120) and object 1 on
// (215, 135). All below the stamp.
analysis::Result heldResult() {
    analysis::Result r;
    r.settings.startFrame = 2;
    r.settings.frameStep = 3;
    r.processedFrames = {2, 5, 8};
    r.fps = 25;
    r.tracking = true;
    analysis::Blob a;
    a.frame = 5;
    a.bbox = cv::Rect(40, 120, 30, 30);
    a.centroid = cv::Point2f(55, 135);
    analysis::Blob b = a;
    b.frame = 8;
    b.bbox = cv::Rect(200, 120, 30, 30);
    r.blobs = {a, b};
    r.trajectories = {{1, 5, 55, 135, 800, 0}, {1, 8, 215, 135, 800, 0}};
    return r;
}

TEST(OverlayDrawing, AFrameShowsTheSampleThatStandsForIt) {
    enum Box { None, Solid, Dashed };
    struct Case {
        int frame;
        Box left, right;  // the boxes of frame 5 (left) and of frame 8 (right)
        bool marker;      // object 1's marker at the shown sample's point
        bool note;        // the stamp's second line: "not sampled..."
    };
    // A sampled frame stands for itself and the frameStep - 1 frames after it.
    const Case cases[] = {
        {1, None, None, false, true},   // before the run's start
        {2, None, None, false, false},  // sampled, nothing found
        {4, None, None, false, true},   // frame 2 stands for it: nothing found there
        {5, Solid, None, true, false},  // sampled
        {6, Dashed, None, true, true},  // frame 5 stands for it
        {7, Dashed, None, true, true},
        {8, None, Solid, true, false},  // sampled
        {10, None, Dashed, true, true}, // after the last sample, which still stands for it
        {11, None, None, false, true},  // three frames after it: no sample stands for it
    };
    const analysis::Result result = heldResult();
    const analysis::RunLookups lookups = analysis::lookupsOf(result);
    const cv::Scalar colour = analysis::identityBGR(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        cv::Mat image = cv::Mat::zeros(240, 320, CV_8UC3);
        analysis::OverlayStyle style;
        style.trailFrames = 0;
        analysis::drawRunFrame(image, result, lookups, c.frame, style);
        for (const auto& [box, x] : {std::pair{c.left, 40}, std::pair{c.right, 200}}) {
            // The top edge, 2 pixels wide: whole, in dashes, or nothing.
            const int edge = countNear(image, cv::Rect(x, 120, 30, 2), colour);
            switch (box) {
            case None: EXPECT_EQ(edge, 0) << x; break;
            case Solid: EXPECT_EQ(edge, 60) << x; break;
            case Dashed:
                EXPECT_GT(edge, 20) << x;
                EXPECT_LT(edge, 48) << x;
                break;
            }
        }
        const cv::Point point = c.frame >= 8 ? cv::Point(215, 135) : cv::Point(55, 135);
        EXPECT_EQ(isColour(image, point, analysis::identityBGR(1)), c.marker);
        // The stamp: its first line on every frame, its note below it only where one is due.
        EXPECT_GT(ink(image, cv::Rect(0, 0, 200, 30)), 50);
        EXPECT_EQ(ink(image, cv::Rect(0, 32, 320, 20)) > 50, c.note);
    }
}

TEST(OverlayDrawing, ATrailJoinsThePointsOfItsWindow) {
    // Object 2 at frames 0, 10, 20 and 30, 40 pixels apart on row 100; drawn at frame 30.
    analysis::Result result;
    result.processedFrames = {0, 10, 20, 30};
    result.settings.frameStep = 10;
    result.trajectories = {{2, 0, 20, 100, 50, 0},
                           {2, 10, 60, 100, 50, 0},
                           {2, 20, 100, 100, 50, 0},
                           {2, 30, 140, 100, 50, 0}};
    const analysis::RunLookups lookups = analysis::lookupsOf(result);
    struct Case {
        int trailFrames;
        bool steps[3]; // the steps 0-10, 10-20, 20-30 drawn
    };
    // The window holds frames f - trailFrames .. f.
    const Case cases[] = {{0, {false, false, false}},  {9, {false, false, false}},
                          {10, {false, false, true}},  {19, {false, false, true}},
                          {20, {false, true, true}},   {60, {true, true, true}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trailFrames);
        cv::Mat image = cv::Mat::zeros(240, 320, CV_8UC3);
        analysis::OverlayStyle style;
        style.trailFrames = c.trailFrames;
        style.stamp = false;
        analysis::drawRunFrame(image, result, lookups, 30, style);
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(isColour(image, {40 + 40 * k, 100}, analysis::identityBGR(2)), c.steps[k])
                << "step " << k;
    }
}

TEST(OverlayDrawing, TrailLengthsInSecondsBecomeFrames) {
    struct Case {
        double seconds, fps;
        int frames;
    };
    const Case cases[] = {
        {0, 30, analysis::kTrailFrames},  // no length chosen
        {2, 30, 60},
        {0.5, 29.97, 15},                 // 14.985 to the nearest frame
        {0.001, 30, 1},                   // at least one frame
        {1, 0, analysis::kTrailFrames},   // no frame rate to count in
        {1, std::numeric_limits<double>::quiet_NaN(), analysis::kTrailFrames},
        {1e12, 30, 1000000000},           // longer than any video
    };
    for (const Case& c : cases)
        EXPECT_EQ(analysis::trailFramesFor(c.seconds, c.fps), c.frames) << c.seconds << " " << c.fps;
}

TEST(OverlayDrawing, LinesAndLettersGrowWithTheImageAndPositionsWithTheScale) {
    // A box at (40, 40) of 80x80 in full-frame pixels, and object 1 on (200, 160), apart.
    analysis::Result result;
    result.processedFrames = {0};
    analysis::Blob blob;
    blob.bbox = cv::Rect(40, 40, 80, 80);
    result.blobs = {blob};
    result.trajectories = {{1, 0, 200, 160, 50, 0}};
    const analysis::RunLookups lookups = analysis::lookupsOf(result);
    struct Case {
        int rows;
        double scale;
        int edge; // rows the box's top edge covers
        int ring; // the marker ring's radius
    };
    // The window's sizes up to 576 lines; in proportion above (1152 lines: twice). OpenCV's line
    // of width w covers w + 1 rows.
    const Case cases[] = {{240, 1.0, 3, 7}, {576, 1.0, 3, 7}, {1152, 2.0, 5, 14}, {120, 0.5, 3, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rows);
        cv::Mat image = cv::Mat::zeros(c.rows, c.rows * 4 / 3, CV_8UC3);
        analysis::OverlayStyle style;
        style.stamp = false;
        analysis::drawRunFrame(image, result, lookups, 0, style, c.scale);
        const cv::Scalar colour = analysis::identityBGR(0);
        const cv::Point edge(cvRound(80 * c.scale), cvRound(40 * c.scale)); // its middle
        int rows = 0;
        for (int y = edge.y - 6; y < edge.y + 6; ++y)
            rows += isColour(image, {edge.x, y}, colour);
        EXPECT_EQ(rows, c.edge);
        const cv::Point centre(cvRound(200 * c.scale), cvRound(160 * c.scale));
        const cv::Scalar one = analysis::identityBGR(1);
        EXPECT_TRUE(isColour(image, centre, one)) << "the dot on the scaled centroid";
        EXPECT_TRUE(isColour(image, centre + cv::Point(0, -c.ring), one, 30)) << "the ring";
        EXPECT_FALSE(isColour(image, centre + cv::Point(0, -c.ring * 3 / 2), one, 30));
    }
}

TEST(OverlayDrawing, NumbersReadOnAnyBackground) {
    analysis::Result result;
    result.processedFrames = {0};
    result.trajectories = {{3, 0, 100, 100, 50, 0}};
    const cv::Scalar colour = analysis::identityBGR(3);
    for (const int background : {0, 128, 255}) {
        SCOPED_TRACE(background);
        cv::Mat image(240, 320, CV_8UC3, cv::Scalar::all(background));
        analysis::drawRunFrame(image, result, analysis::lookupsOf(result), 0,
                               analysis::OverlayStyle{});
        // The number "3" right of the object: its strokes in the identity's colour with a dark
        // edge around them, whatever lies under it.
        const cv::Rect label(110, 84, 16, 20);
        EXPECT_GT(countNear(image, label, colour, 40), 10);
        EXPECT_GT(countNear(image, label, cv::Scalar::all(0), 40), 10);
        EXPECT_TRUE(isColour(image, {100, 100}, colour));
    }
}

// --- The video of a run ------------------------------------------------------------------------

constexpr int kClipFrames = 30;
constexpr double kClipFps = 25.0;

// 320x240 at 25 fps: square A (side 24) at (20 + 2i, 60) in region 1 (the left half), square B
// (side 24) at (270 - 2i, 160) in region 2 (the right half), and from frame 12 on square C (side
// 20) at (40 + i, 180) in region 1. Sampled every second frame from frame 3: the video covers
// frames 3 to 29, 27 frames. A and B are objects 1 and 2 from frame 3, C is object 3 from frame
// 13 (its first sample).
void writeClip(const fs::path& path, cv::Size size = cv::Size(320, 240), int frames = kClipFrames) {
    fixtures::writeVideo(path, frames, size, kClipFps, [](int i, cv::Mat& m) {
        const cv::Scalar white = cv::Scalar::all(255);
        cv::rectangle(m, cv::Rect(20 + 2 * i, 60, 24, 24), white, cv::FILLED);
        cv::rectangle(m, cv::Rect(270 - 2 * i, 160, 24, 24), white, cv::FILLED);
        if (i >= 12)
            cv::rectangle(m, cv::Rect(40 + i, 180, 20, 20), white, cv::FILLED);
    });
}

analysis::Result runClip(const fs::path& video) {
    analysis::Settings settings = fixtures::whiteObjects(2);
    settings.startFrame = 3;
    const std::atomic<bool> cancel{false};
    return analysis::run(video.string(), settings, {{1, 0, 0, 160, 240}, {2, 160, 0, 160, 240}},
                         true, false, cancel, nullptr);
}

// A run of the clip in a folder of its own.
struct Clip {
    fixtures::TempDir dir;
    fs::path video = dir / "clip.avi";
    analysis::Result run;
    Clip() {
        writeClip(video);
        run = runClip(video);
    }
    fs::path target() const { return fs::path(run.runFolder) / "overlay.mp4"; }
};

// The names in a folder.
std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// The encoders tried, changed while this lives.
class Codecs {
public:
    explicit Codecs(std::vector<analysis::detail::OverlayCodec> codecs)
        : saved_(analysis::detail::overlayCodecs) {
        analysis::detail::overlayCodecs = std::move(codecs);
    }
    ~Codecs() { analysis::detail::overlayCodecs = saved_; }

private:
    std::vector<analysis::detail::OverlayCodec> saved_;
};

// FFmpeg's FFV1 keeps every pixel: what is read back is what was encoded.
const analysis::detail::OverlayCodec kLossless{"FFV1", cv::VideoWriter::fourcc('F', 'F', 'V', '1'),
                                               ".avi", cv::CAP_FFMPEG, false};

// What the export should have drawn for frame `frame`: the clip's frame (halved when asked),
// drawn by drawRunFrame with the export's style.
cv::Mat drawn(const fs::path& video, const analysis::Result& run, int frame, bool half) {
    cv::VideoCapture capture(video.string());
    capture.set(cv::CAP_PROP_POS_FRAMES, frame);
    cv::Mat image;
    EXPECT_TRUE(capture.read(image));
    double scale = 1.0;
    if (half) {
        cv::resize(image, image, cv::Size(image.cols / 2, image.rows / 2), 0, 0, cv::INTER_AREA);
        scale = 0.5;
    }
    analysis::drawRunFrame(image, run, analysis::lookupsOf(run), frame, analysis::OverlayStyle{},
                           scale);
    return image;
}

// Every frame of a video, in order.
std::vector<cv::Mat> framesOf(const fs::path& video) {
    cv::VideoCapture capture(video.string());
    std::vector<cv::Mat> frames;
    for (cv::Mat image; capture.read(image);)
        frames.push_back(image.clone());
    return frames;
}

// The palette colour nearest to `pixel` among the identities' and white and black: which
// identity, if any, a pixel shows after lossy coding.
int nearestIdentity(const cv::Vec3b& pixel) {
    int best = -1;
    double bestDistance = 1e9;
    const auto consider = [&](int id, const cv::Scalar& c) {
        const double d = std::hypot(std::hypot(pixel[0] - c[0], pixel[1] - c[1]), pixel[2] - c[2]);
        if (d < bestDistance) {
            bestDistance = d;
            best = id;
        }
    };
    for (int id = 1; id <= 4; ++id)
        consider(id, analysis::identityBGR(id));
    consider(0, cv::Scalar::all(255));
    consider(-1, cv::Scalar::all(0));
    return best;
}

TEST(OverlayVideo, TheVideoHoldsTheRunsFramesWithEachObjectInItsColour) {
    const Clip clip;
    ASSERT_EQ(clip.run.processedFrames.front(), 3);
    ASSERT_EQ(clip.run.processedFrames.back(), 29);
    for (const bool half : {false, true}) {
        SCOPED_TRACE(half ? "half size" : "full size");
        const std::atomic<bool> cancel{false};
        std::vector<std::pair<int, int>> reports;
        analysis::OverlayOptions options;
        options.halfSize = half;
        const analysis::OverlayOutcome outcome = analysis::exportOverlay(
            clip.run, clip.target().string(), options, cancel,
            [&](int done, int total) { reports.emplace_back(done, total); });
        const cv::Size size = half ? cv::Size(160, 120) : cv::Size(320, 240);
        EXPECT_EQ(outcome.path, clip.target().string());
        EXPECT_EQ(outcome.codec, "H.264");
        EXPECT_FALSE(outcome.stopped);
        EXPECT_EQ(outcome.firstFrame, 3);
        EXPECT_EQ(outcome.lastFrame, 29);
        EXPECT_EQ(outcome.message, "Wrote " + clip.target().string() + ": frames 3 to 29 (H.264, " +
                                       std::to_string(size.width) + "x" +
                                       std::to_string(size.height) + ", 25 fps).");
        ASSERT_EQ(reports.size(), 27u);
        for (int k = 0; k < 27; ++k)
            EXPECT_EQ(reports[k], std::pair(k + 1, 27));

        cv::VideoCapture back(clip.target().string());
        ASSERT_TRUE(back.isOpened());
        EXPECT_EQ(back.get(cv::CAP_PROP_FRAME_COUNT), 27);
        EXPECT_EQ(back.get(cv::CAP_PROP_FPS), kClipFps);
        const std::vector<cv::Mat> frames = framesOf(clip.target());
        ASSERT_EQ(frames.size(), 27u);
        const double scale = half ? 0.5 : 1.0;
        const analysis::RunLookups lookups = analysis::lookupsOf(clip.run);
        for (int f = 3; f <= 29; ++f) {
            SCOPED_TRACE(f);
            const cv::Mat& image = frames[f - 3];
            ASSERT_EQ(image.size(), size);
            // Each object tracked at the sampled frame that stands for f (f itself or the one
            // before) shows its identity's colour on its centroid.
            const int sample = f % 2 == 1 ? f : f - 1;
            const std::vector<analysis::Trajectory>& points = lookups.pointsByFrame.at(sample);
            EXPECT_EQ(points.size(), sample >= 13 ? 3u : 2u);
            for (const analysis::Trajectory& p : points) {
                const cv::Point at(cvRound(p.x * scale), cvRound(p.y * scale));
                EXPECT_EQ(nearestIdentity(image.at<cv::Vec3b>(at)), p.id) << "object " << p.id;
            }
            // Square C on frame 12, before its first sample: no identity on it.
            if (f == 12 && !half) {
                EXPECT_EQ(nearestIdentity(image.at<cv::Vec3b>(cv::Point(62, 190))), 0);
            }
            // The stamp shows this frame: its corner is nearest to the drawing of f, not of the
            // frames beside it.
            const cv::Rect corner(0, 0, size.width, std::min(size.height, 56));
            double nearest = 1e18;
            int nearestFrame = -1;
            for (const int g : {f - 1, f, f + 1}) {
                if (g >= kClipFrames)
                    continue;
                const double distance =
                    cv::norm(image(corner), drawn(clip.video, clip.run, g, half)(corner), cv::NORM_L1);
                if (distance < nearest) {
                    nearest = distance;
                    nearestFrame = g;
                }
            }
            EXPECT_EQ(nearestFrame, f);
        }
    }
    EXPECT_EQ(namesIn(clip.run.runFolder).count("overlay.mp4"), 1u);
}

TEST(OverlayVideo, EveryFrameIsTheDrawingsOwnPixels) {
    const Clip clip;
    const Codecs lossless({kLossless});
    for (const bool half : {false, true}) {
        SCOPED_TRACE(half ? "half size" : "full size");
        const std::atomic<bool> cancel{false};
        analysis::OverlayOptions options;
        options.halfSize = half;
        const analysis::OverlayOutcome outcome =
            analysis::exportOverlay(clip.run, clip.target().string(), options, cancel, nullptr);
        // Named for what it is.
        EXPECT_EQ(outcome.path, (fs::path(clip.run.runFolder) / "overlay.avi").string());
        EXPECT_EQ(outcome.codec, "FFV1");
        const std::vector<cv::Mat> frames = framesOf(outcome.path);
        ASSERT_EQ(frames.size(), 27u);
        for (int f = 3; f <= 29; ++f) {
            cv::Mat diff;
            cv::absdiff(frames[f - 3], drawn(clip.video, clip.run, f, half), diff);
            EXPECT_EQ(cv::countNonZero(diff.reshape(1)), 0) << "frame " << f;
        }
    }
}

TEST(OverlayVideo, TrailsOfTheChosenSeconds) {
    // Half a second at 25 fps: 12.5 frames, 12 to the nearest (halves to even). So at frame 29
    // the trail of object 1 holds its points from frame 17 on, and its step from 15 to 17 is not
    // drawn.
    const Clip clip;
    const Codecs lossless({kLossless});
    const std::atomic<bool> cancel{false};
    analysis::OverlayOptions options;
    options.trailSeconds = 0.5;
    const analysis::OverlayOutcome outcome =
        analysis::exportOverlay(clip.run, clip.target().string(), options, cancel, nullptr);
    const cv::Mat last = framesOf(outcome.path).back();
    const analysis::RunLookups lookups = analysis::lookupsOf(clip.run);
    const auto pointOf = [&](int frame) {
        for (const analysis::Trajectory& p : lookups.pointsByObject.at(1))
            if (p.frame == frame)
                return cv::Point2f(p.x, p.y);
        ADD_FAILURE() << frame;
        return cv::Point2f();
    };
    const cv::Point2f a = pointOf(15), b = pointOf(17), c = pointOf(19);
    const cv::Scalar one = analysis::identityBGR(1);
    EXPECT_TRUE(isColour(last, cv::Point((b + c) * 0.5f), one)) << "the step from 17 to 19";
    EXPECT_FALSE(isColour(last, cv::Point((a + b) * 0.5f), one)) << "the step from 15 to 17";
}

TEST(OverlayVideo, WithoutH264ItWritesMjpgInAvi) {
    const Clip clip;
    const Codecs mjpgOnly({analysis::detail::overlayCodecs.back()});
    ASSERT_EQ(analysis::detail::overlayCodecs.front().name, "MJPG");
    const std::atomic<bool> cancel{false};
    const analysis::OverlayOutcome outcome = analysis::exportOverlay(
        clip.run, clip.target().string(), analysis::OverlayOptions{}, cancel, nullptr);
    const fs::path avi = fs::path(clip.run.runFolder) / "overlay.avi";
    EXPECT_EQ(outcome.path, avi.string());
    EXPECT_EQ(outcome.codec, "MJPG");
    EXPECT_EQ(outcome.message,
              "Wrote " + avi.string() + ": frames 3 to 29 (MJPG, 320x240, 25 fps).");
    EXPECT_FALSE(fs::exists(clip.target()));
    cv::VideoCapture back(avi.string());
    EXPECT_EQ(back.get(cv::CAP_PROP_FOURCC), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'));
    EXPECT_EQ(framesOf(avi).size(), 27u);
}

// H.264 takes even sides only: a 321x241 clip makes a 320x240 video; MJPG keeps every pixel.
TEST(OverlayVideo, OddSidesLoseTheirLastColumnAndRowInH264Only) {
    fixtures::TempDir dir;
    const fs::path video = dir / "odd.avi";
    {
        // OpenCV's own MJPG writer: FFmpeg's would drop the odd column and row.
        cv::VideoWriter writer(video.string(), cv::CAP_OPENCV_MJPEG,
                               cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), kClipFps,
                               cv::Size(321, 241));
        ASSERT_TRUE(writer.isOpened());
        for (int i = 0; i < kClipFrames; ++i) {
            cv::Mat m = cv::Mat::zeros(241, 321, CV_8UC3);
            cv::rectangle(m, cv::Rect(20 + 2 * i, 60, 24, 24), cv::Scalar::all(255), cv::FILLED);
            writer.write(m);
        }
    }
    const analysis::Result run = runClip(video);
    struct Case {
        bool mjpg;
        cv::Size size;
    };
    for (const Case& c : {Case{false, {320, 240}}, Case{true, {321, 241}}}) {
        SCOPED_TRACE(c.mjpg);
        const Codecs codecs(c.mjpg ? std::vector{analysis::detail::overlayCodecs.back()}
                                   : analysis::detail::overlayCodecs);
        const std::atomic<bool> cancel{false};
        const analysis::OverlayOutcome outcome =
            analysis::exportOverlay(run, (fs::path(run.runFolder) / "overlay.mp4").string(),
                                    analysis::OverlayOptions{}, cancel, nullptr);
        EXPECT_EQ(outcome.size, c.size);
        const std::vector<cv::Mat> frames = framesOf(outcome.path);
        ASSERT_EQ(frames.size(), 27u);
        EXPECT_EQ(frames.back().size(), c.size);
    }
}

TEST(OverlayVideo, AStopKeepsTheFramesWrittenAsAVideoThatPlays) {
    struct Case {
        int stopAfter; // frames written before the cancel flag is set; 0: set before the start
        bool kept;
    };
    for (const Case& c : {Case{0, false}, Case{1, true}, Case{7, true}}) {
        SCOPED_TRACE(c.stopAfter);
        const Clip clip;
        // An earlier export's file, which a stop before the first frame leaves as it was.
        fixtures::writeText(clip.target(), "an earlier video");
        std::atomic<bool> cancel{c.stopAfter == 0};
        const analysis::OverlayOutcome outcome = analysis::exportOverlay(
            clip.run, clip.target().string(), analysis::OverlayOptions{}, cancel,
            [&](int done, int) {
                if (done == c.stopAfter)
                    cancel = true;
            });
        EXPECT_TRUE(outcome.stopped);
        if (!c.kept) {
            EXPECT_EQ(outcome.path, "");
            EXPECT_EQ(outcome.message,
                      "Stopped before the first frame: no overlay video was written.");
            EXPECT_EQ(fixtures::readText(clip.target()), "an earlier video");
        } else {
            const int last = 3 + c.stopAfter - 1;
            EXPECT_EQ(outcome.path, clip.target().string());
            EXPECT_EQ(outcome.lastFrame, last);
            EXPECT_EQ(outcome.message, "Stopped at frame " + std::to_string(last) + ": " +
                                           clip.target().string() + " holds frames 3 to " +
                                           std::to_string(last) + ".");
            // It plays to its last frame, which is the drawing of that frame.
            cv::VideoCapture back(clip.target().string());
            EXPECT_EQ(back.get(cv::CAP_PROP_FRAME_COUNT), c.stopAfter);
            const std::vector<cv::Mat> frames = framesOf(clip.target());
            ASSERT_EQ(static_cast<int>(frames.size()), c.stopAfter);
            const cv::Mat expected = drawn(clip.video, clip.run, last, false);
            EXPECT_LT(cv::norm(frames.back(), expected, cv::NORM_L1) / expected.total(), 6.0);
        }
        // Nothing else: no temporary left.
        std::set<std::string> names = namesIn(clip.run.runFolder);
        EXPECT_EQ(names.count("overlay.mp4"), 1u);
        for (const std::string& name : names)
            EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
}

TEST(OverlayVideo, FailuresSayWhyAndLeaveNothingHalfWritten) {
    struct Case {
        const char* what;
        std::function<void(const Clip&, analysis::Result&, analysis::OverlayOptions&)> make;
        std::string message; // VIDEO stands for the clip's path, FOLDER for the run folder
    };
    const Case cases[] = {
        {"the video is gone",
         [](const Clip& clip, analysis::Result&, analysis::OverlayOptions&) {
             fs::remove(clip.video);
         },
         "Cannot open the run's video: VIDEO: No such file or directory"},
        {"the video has other frames",
         [](const Clip& clip, analysis::Result&, analysis::OverlayOptions&) {
             writeClip(clip.video, cv::Size(160, 120));
         },
         "The video VIDEO is 160x120, but its run was made on 320x240 frames."},
        {"the video is shorter than the run",
         [](const Clip& clip, analysis::Result&, analysis::OverlayOptions&) {
             writeClip(clip.video, cv::Size(320, 240), 20);
         },
         "The video VIDEO has 20 frames, but its run sampled frame 29."},
        {"the video ends before its header says",
         [](const Clip& clip, analysis::Result&, analysis::OverlayOptions&) {
             fixtures::truncateFile(clip.video, fixtures::aviFrameOffset(clip.video, 20));
         },
         "The video VIDEO ended or could not be decoded at frame 20, before the run's last sampled "
         "frame 29."},
        {"a smaller video without the run's pictures",
         [](const Clip& clip, analysis::Result&, analysis::OverlayOptions&) {
             fs::remove_all(fs::path(clip.run.runFolder) / "screenshots");
             writeClip(clip.video, cv::Size(300, 240));
         },
         "The video VIDEO is 300x240, smaller than its run's frames: a region or detection lies "
         "outside it."},
        {"no sampled frame",
         [](const Clip&, analysis::Result& run, analysis::OverlayOptions&) {
             run.processedFrames.clear();
         },
         "The run in FOLDER has no sampled frame: there is no video to make of it."},
        {"a negative trail",
         [](const Clip&, analysis::Result&, analysis::OverlayOptions& options) {
             options.trailSeconds = -1;
         },
         "The trail length must be 0 or more seconds."},
        {"no encoder",
         [](const Clip&, analysis::Result&, analysis::OverlayOptions&) {
             analysis::detail::overlayCodecs = {
                 {"XVID", cv::VideoWriter::fourcc('X', 'X', 'X', 'X'), ".mp4", cv::CAP_FFMPEG,
                  false}};
         },
         "Cannot write FOLDER/overlay.mp4: no video encoder (XVID) can be opened here."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Clip clip;
        const Codecs restored(analysis::detail::overlayCodecs);
        fixtures::writeText(clip.target(), "an earlier video");
        analysis::Result run = clip.run;
        analysis::OverlayOptions options;
        c.make(clip, run, options);
        const std::set<std::string> before = namesIn(clip.run.runFolder);
        const std::atomic<bool> cancel{false};
        const std::string message = fixtures::messageOf([&] {
            analysis::exportOverlay(run, clip.target().string(), options, cancel, nullptr);
        });
        std::string expected = c.message;
        for (const auto& [word, path] :
             {std::pair<std::string, std::string>{"VIDEO", clip.video.string()},
              {"FOLDER", clip.run.runFolder}})
            if (const std::size_t at = expected.find(word); at != std::string::npos)
                expected.replace(at, word.size(), path);
        EXPECT_EQ(message, expected);
        EXPECT_EQ(namesIn(clip.run.runFolder), before);
        EXPECT_EQ(fixtures::readText(clip.target()), "an earlier video");
    }
}

// The run folder on a tmpfs of 256 KiB, which the video of noisy frames fills long before its end.
TEST(OverlayVideo, AFullDiskIsAMessageAndLeavesNothing) {
    fixtures::TempDir dir;
    const fs::path video = dir / "noisy.avi";
    cv::RNG random(5);
    fixtures::writeVideo(video, 60, cv::Size(320, 240), kClipFps, [&](int i, cv::Mat& m) {
        random.fill(m, cv::RNG::UNIFORM, 0, 120);
        cv::rectangle(m, cv::Rect(20 + 2 * i, 60, 40, 40), cv::Scalar::all(255), cv::FILLED);
    });
    analysis::Settings settings = fixtures::whiteObjects();
    settings.minArea = 600;
    const std::atomic<bool> cancel{false};
    const analysis::Result run =
        analysis::run(video.string(), settings, {}, true, false, cancel, nullptr);
    ASSERT_EQ(run.processedFrames.size(), 60u);
    ASSERT_GE(run.trajectories.size(), 60u);
    const std::string refused = fixtures::withOwnMounts(dir / "probe", [&] {
        for (const bool mjpg : {false, true}) {
            SCOPED_TRACE(mjpg ? "MJPG" : "H.264");
            const Codecs codecs(mjpg ? std::vector{analysis::detail::overlayCodecs.back()}
                                     : analysis::detail::overlayCodecs);
            const fs::path disk = dir / (mjpg ? "disk-mjpg" : "disk-h264");
            fixtures::mountTmpfs(disk, 256);
            const fs::path target = disk / "overlay.mp4";
            const std::string message = fixtures::messageOf([&] {
                analysis::exportOverlay(run, target.string(), analysis::OverlayOptions{}, cancel,
                                        nullptr);
            });
            fs::path written = target;
            written.replace_extension(mjpg ? ".avi" : ".mp4");
            EXPECT_EQ(message, "Cannot write " + written.string() + ": No space left on device");
            EXPECT_TRUE(namesIn(disk).empty()) << *namesIn(disk).begin();
            // All of its room back.
            EXPECT_GE(fixtures::freePages(disk), 60u);
        }
    });
    if (!refused.empty())
        GTEST_SKIP() << "Mounting a small tmpfs is not permitted here (" << refused << ")";
}

} // namespace
