// Mask building (colour range, background model, morphology steps) and background training:
// messages, progress values, cancel, decode failures on a cut-short video, and the random
// generator state that training must hand back on every way out.
#include <atomic>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "analysis/analysis.h"
#include "analysis/internal.h"
#include "tests/support/fixtures.h"

namespace {

using fixtures::messageOf;

using analysis::BackgroundSettings;
using analysis::MorphStep;
using analysis::Settings;

// Hands out a fixed foreground image and records the learning rates it was asked for.
class FixedSubtractor : public cv::BackgroundSubtractor {
public:
    explicit FixedSubtractor(cv::Mat output) : output_(std::move(output)) {}
    void apply(cv::InputArray, cv::OutputArray fgmask, double learningRate) override {
        rates.push_back(learningRate);
        output_.copyTo(fgmask);
    }
    void getBackgroundImage(cv::OutputArray) const override {}
    std::vector<double> rates;

private:
    cv::Mat output_;
};

// Settings that select white (S 0, V 255) and nothing dark: the mask is where the frame is white.
Settings whiteSelection() {
    Settings s;
    s.hsvLower = cv::Scalar(0, 0, 200);
    s.hsvUpper = cv::Scalar(179, 255, 255);
    return s;
}

cv::Mat blackFrame(int width, int height) {
    return cv::Mat::zeros(height, width, CV_8UC3);
}

std::vector<uchar> values(const cv::Mat& m) {
    std::vector<uchar> out;
    for (int r = 0; r < m.rows; ++r)
        for (int c = 0; c < m.cols; ++c)
            out.push_back(m.at<uchar>(r, c));
    return out;
}

// ---------------------------------------------------------------------------------------------
// makeMask
// ---------------------------------------------------------------------------------------------

TEST(MakeMask, EmptyFrameIsRefusedWhateverTheSource) {
    const cv::Ptr<cv::BackgroundSubtractor> none;
    for (const int source : {analysis::ColorRange, analysis::BackgroundModel, 7}) {
        Settings s;
        s.source = source;
        EXPECT_EQ(messageOf([&] { analysis::makeMask(cv::Mat(), s, none); }),
                  "Cannot process an empty frame.")
            << "source " << source;
    }
}

TEST(MakeMask, BackgroundSourceWithoutModelIsRefused) {
    for (const int source : {analysis::BackgroundModel, -1, 2}) {
        Settings s;
        s.source = source;
        s.morphology = {MorphStep{}, MorphStep{1, 2, 5, 3, false}};
        EXPECT_EQ(messageOf([&] { analysis::makeMask(blackFrame(8, 8), s, nullptr); }),
                  "Train the background model before previewing this source.")
            << "source " << source;
    }
}

TEST(MakeMask, ColourRangeIgnoresTheModel) {
    auto model = cv::makePtr<FixedSubtractor>(cv::Mat(8, 8, CV_8UC1, cv::Scalar(255)));
    const cv::Mat mask = analysis::makeMask(blackFrame(8, 8), Settings{}, model);
    // Black lies inside the default bounds (V 0 <= 140), so the whole mask is set.
    EXPECT_EQ(cv::countNonZero(mask), 64);
    EXPECT_TRUE(model->rates.empty());
}

TEST(MakeMask, ModelIsAppliedWithoutLearningAndShadowsBecomeBackground) {
    const uchar raw[] = {0, 1, 126, 127, 128, 129, 200, 255};
    auto model = cv::makePtr<FixedSubtractor>(cv::Mat(1, 8, CV_8UC1, (void*)raw).clone());
    Settings s;
    s.source = analysis::BackgroundModel;
    const cv::Mat mask = analysis::makeMask(blackFrame(8, 1), s, model);
    ASSERT_EQ(mask.type(), CV_8UC1);
    // threshold 128, THRESH_BINARY: only values above 128 survive, 127 (shadow) and 128 do not.
    EXPECT_EQ(values(mask), (std::vector<uchar>{0, 0, 0, 0, 0, 255, 255, 255}));
    ASSERT_EQ(model->rates.size(), 1u);
    EXPECT_EQ(model->rates[0], 0.0);
}

// Pure colours have exact HSV values in OpenCV's 8-bit scale (hue = degrees / 2).
struct RangeCase {
    const char* name;
    cv::Scalar lower, upper;
    std::vector<uchar> expected; // red, green, blue, grey 128, black
};

TEST(MakeMask, ColourRangeIsInclusiveAndNeverWraps) {
    cv::Mat frame(1, 5, CV_8UC3);
    frame.at<cv::Vec3b>(0, 0) = {0, 0, 255};     // red: H 0, S 255, V 255
    frame.at<cv::Vec3b>(0, 1) = {0, 255, 0};     // green: H 60
    frame.at<cv::Vec3b>(0, 2) = {255, 0, 0};     // blue: H 120
    frame.at<cv::Vec3b>(0, 3) = {128, 128, 128}; // grey: H 0, S 0, V 128
    frame.at<cv::Vec3b>(0, 4) = {0, 0, 0};       // black: 0, 0, 0
    const RangeCase cases[] = {
        {"defaults", {0, 0, 0, 0}, {179, 255, 140, 0}, {0, 0, 0, 255, 255}},
        {"exactly green", {60, 255, 255, 0}, {60, 255, 255, 0}, {0, 255, 0, 0, 0}},
        {"just above green", {61, 255, 255, 0}, {179, 255, 255, 0}, {0, 0, 255, 0, 0}},
        {"value up to 127", {0, 0, 0, 0}, {179, 255, 127, 0}, {0, 0, 0, 0, 255}},
        {"value from 128", {0, 0, 128, 0}, {179, 255, 255, 0}, {255, 255, 255, 255, 0}},
        {"hue 120..60 selects nothing", {120, 0, 0, 0}, {60, 255, 255, 0}, {0, 0, 0, 0, 0}},
        {"saturation 255..0 selects nothing", {0, 255, 0, 0}, {179, 0, 255, 0}, {0, 0, 0, 0, 0}},
        {"fourth element plays no part", {0, 0, 0, 300}, {179, 255, 140, -5}, {0, 0, 0, 255, 255}},
    };
    for (const RangeCase& c : cases) {
        Settings s;
        s.hsvLower = c.lower;
        s.hsvUpper = c.upper;
        EXPECT_EQ(values(analysis::makeMask(frame, s, nullptr)), c.expected) << c.name;
    }
}

// The colour range is worked out on bands of rows in parallel; every pixel must still come out
// as converting the whole frame and thresholding it would make it, also at band edges and in a
// last band of odd height.
TEST(MakeMask, ColourRangeMatchesWholeFrameConversion) {
    cv::Mat frame(1081, 643, CV_8UC3);
    cv::RNG rng(7);
    rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
    Settings s;
    s.hsvLower = cv::Scalar(20, 40, 60, 0);
    s.hsvUpper = cv::Scalar(120, 220, 250, 0);

    cv::Mat hsv, expected;
    cv::cvtColor(frame, hsv, cv::COLOR_BGR2HSV);
    cv::inRange(hsv, s.hsvLower, s.hsvUpper, expected);

    const cv::Mat mask = analysis::makeMask(frame, s, nullptr);
    ASSERT_EQ(mask.type(), CV_8UC1);
    ASSERT_EQ(mask.size(), frame.size());
    EXPECT_EQ(cv::countNonZero(mask != expected), 0);
    EXPECT_GT(cv::countNonZero(expected), 0);
}

// The batch run takes makeMask's steps apart, each frame on one thread with buffers kept from one
// frame to the next: its colour mask band by band on the calling thread, its subtractor output's
// shadows dropped by a comparison, then the same morphology. Each must give makeMask's mask
// exactly: frames narrower and wider than a band (65536 pixels), a last band of odd height, and
// buffers left from a frame of another size; every subtractor value from 0 to 255.
TEST(MakeMask, RunStepsGiveMakeMasksMask) {
    const std::vector<MorphStep> morphology = {{cv::MORPH_OPEN, cv::MORPH_ELLIPSE, 5, 1, true},
                                               {cv::MORPH_DILATE, cv::MORPH_RECT, 3, 2, false},
                                               {cv::MORPH_CLOSE, cv::MORPH_CROSS, 3, 2, true}};
    const cv::Size sizes[] = {{1, 1}, {643, 1081}, {70000, 3}, {3840, 45}, {17, 5}};
    cv::Mat mask, hsv; // kept from one frame to the next, as a thread of the run keeps them
    cv::RNG rng(11);
    for (const cv::Size& size : sizes) {
        SCOPED_TRACE(testing::Message() << size);
        cv::Mat frame(size, CV_8UC3);
        rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
        // Blocks of one colour, so that the morphology has shapes to work on.
        cv::resize(frame(cv::Rect(0, 0, (size.width + 7) / 8, (size.height + 7) / 8)), frame,
                   size, 0, 0, cv::INTER_NEAREST);
        Settings s;
        s.hsvLower = cv::Scalar(20, 40, 60, 0);
        s.hsvUpper = cv::Scalar(120, 220, 250, 0);
        s.morphology = morphology;
        const cv::Mat expected = analysis::makeMask(frame, s, nullptr);
        analysis::detail::colourMaskAlone(frame, s, mask, hsv);
        analysis::detail::applyMorphology(mask, s);
        ASSERT_EQ(mask.type(), CV_8UC1);
        ASSERT_EQ(mask.size(), size);
        EXPECT_EQ(cv::countNonZero(mask != expected), 0);
    }

    cv::Mat raw(16, 16, CV_8UC1);
    for (int i = 0; i < 256; ++i)
        raw.at<uchar>(i / 16, i % 16) = static_cast<uchar>(i);
    Settings s;
    s.source = analysis::BackgroundModel;
    s.morphology = {morphology[2]};
    const cv::Mat expected =
        analysis::makeMask(blackFrame(16, 16), s, cv::makePtr<FixedSubtractor>(raw));
    analysis::detail::dropShadows(raw, mask);
    EXPECT_EQ(values(mask), [&] {
        std::vector<uchar> above;
        for (int i = 0; i < 256; ++i)
            above.push_back(i > 128 ? 255 : 0);
        return above;
    }());
    analysis::detail::applyMorphology(mask, s);
    EXPECT_EQ(values(mask), values(expected));
}

// A 40 x 40 frame with a white 10 x 10 square at (20, 20) and one white pixel at (5, 5).
cv::Mat squareAndSpeck() {
    cv::Mat frame = blackFrame(40, 40);
    cv::rectangle(frame, cv::Rect(20, 20, 10, 10), cv::Scalar::all(255), cv::FILLED);
    frame.at<cv::Vec3b>(5, 5) = {255, 255, 255};
    return frame;
}

struct MorphCase {
    const char* name;
    std::vector<MorphStep> steps;
    int expectedPixels;
};

TEST(MakeMask, MorphologyStepsRunInOrderAndSkipDisabledOnes) {
    // Worked out by hand for the square (100 px) and the speck (1 px) with a 3 x 3 box.
    const MorphCase cases[] = {
        {"none", {}, 101},
        {"erode", {{0, 0, 3, 1, true}}, 64},        // 8 x 8, speck gone
        {"dilate", {{1, 0, 3, 1, true}}, 144 + 9},  // 12 x 12 and a 3 x 3
        {"open", {{2, 0, 3, 1, true}}, 100},        // speck gone
        {"close", {{3, 0, 3, 1, true}}, 101},       // nothing to close
        {"gradient", {{4, 0, 3, 1, true}}, 80 + 9}, // 144 - 64, and the speck's 9
        {"top hat", {{5, 0, 3, 1, true}}, 1},       // what opening removed: the speck
        {"black hat", {{6, 0, 3, 1, true}}, 0},     // closing added nothing
        {"erode twice", {{0, 0, 3, 2, true}}, 36},  // 6 x 6
        {"disabled only", {{0, 0, 99, 20, false}}, 101},
        // Dilate, (disabled erode), dilate: two 3 x 3 dilations = 14 x 14 and a 5 x 5.
        {"disabled in between",
         {{1, 0, 3, 1, true}, {0, 0, 21, 5, false}, {1, 0, 3, 1, true}},
         196 + 25},
    };
    for (const MorphCase& c : cases) {
        Settings s = whiteSelection();
        s.morphology = c.steps;
        const cv::Mat mask = analysis::makeMask(squareAndSpeck(), s, nullptr);
        EXPECT_EQ(cv::countNonZero(mask), c.expectedPixels) << c.name;
    }
}

TEST(MakeMask, KernelShapeAndSizeComeFromTheStep) {
    cv::Mat frame = blackFrame(21, 21);
    frame.at<cv::Vec3b>(10, 10) = {255, 255, 255};
    Settings s = whiteSelection();
    s.morphology = {{1, 0, 5, 1, true}};
    EXPECT_EQ(cv::countNonZero(analysis::makeMask(frame, s, nullptr)), 25); // 5 x 5 box
    s.morphology = {{1, 1, 5, 1, true}};
    EXPECT_EQ(cv::countNonZero(analysis::makeMask(frame, s, nullptr)), 9); // plus sign, 5 + 5 - 1
    s.morphology = {{1, 2, 7, 1, true}};
    const int ellipse = cv::countNonZero(analysis::makeMask(frame, s, nullptr));
    EXPECT_GT(ellipse, 13); // more than a 7 x 7 cross ...
    EXPECT_LT(ellipse, 49); // ... less than a 7 x 7 box
}

TEST(MakeMask, SwappingOpenAndCloseChangesTheMask) {
    // A 9 x 9 checkerboard: opening first erases it, closing first fills it into a solid block
    // that the opening then keeps.
    cv::Mat frame = blackFrame(30, 30);
    for (int y = 10; y < 19; ++y)
        for (int x = 10; x < 19; ++x)
            if ((x + y) % 2 == 0)
                frame.at<cv::Vec3b>(y, x) = {255, 255, 255};
    Settings s = whiteSelection();
    const MorphStep open{2, 0, 3, 1, true};
    const MorphStep close{3, 0, 3, 1, true};
    s.morphology = {open, close};
    EXPECT_EQ(cv::countNonZero(analysis::makeMask(frame, s, nullptr)), 0);
    s.morphology = {close, open};
    EXPECT_GT(cv::countNonZero(analysis::makeMask(frame, s, nullptr)), 40);
}

TEST(MakeMask, FrameEdgeIsNeutralForErosion) {
    // With a zero border an erosion would eat 2 x 3 pixels from every edge; the default border
    // value leaves a full mask full.
    cv::Mat frame(20, 30, CV_8UC3, cv::Scalar::all(255));
    Settings s = whiteSelection();
    s.morphology = {{0, 0, 5, 3, true}};
    EXPECT_EQ(cv::countNonZero(analysis::makeMask(frame, s, nullptr)), 600);
}

TEST(MakeMask, LeavesTheFrameAlone) {
    const cv::Mat frame = squareAndSpeck();
    const cv::Mat before = frame.clone();
    Settings s = whiteSelection();
    s.morphology = {{1, 0, 3, 1, true}};
    const cv::Mat mask = analysis::makeMask(frame, s, nullptr);
    EXPECT_EQ(cv::norm(frame, before, cv::NORM_INF), 0.0);
    EXPECT_EQ(mask.size(), frame.size());
    EXPECT_EQ(mask.type(), CV_8UC1);
}

// ---------------------------------------------------------------------------------------------
// Training
// ---------------------------------------------------------------------------------------------

constexpr std::uint64_t kCallerState = 0x0123456789abcdefULL;

// Grey 60 everywhere: a background the subtractors learn quickly and exactly enough.
void writeGreyVideo(const std::filesystem::path& path, int frames) {
    fixtures::writeVideo(path, frames, cv::Size(64, 48), 25.0,
                         [](int, cv::Mat& image) { image.setTo(cv::Scalar::all(60)); });
}

cv::Mat greyFrameWithSquare(double squareValue) {
    cv::Mat frame(48, 64, CV_8UC3, cv::Scalar::all(60));
    cv::rectangle(frame, cv::Rect(20, 10, 12, 12), cv::Scalar::all(squareValue), cv::FILLED);
    return frame;
}

// Every training here goes through train(), which sets a known generator state first and checks
// afterwards, on every way out, that the training handed it back unchanged. (Masks from a KNN
// model draw from the generator themselves, so the check sits around the training alone.)
class Training : public ::testing::Test {
protected:
    cv::Ptr<cv::BackgroundSubtractor> train(const std::filesystem::path& path,
                                            const BackgroundSettings& b,
                                            const std::function<void(float)>& onProgress) {
        return train(path.string(), b, onProgress);
    }
    cv::Ptr<cv::BackgroundSubtractor> train(const std::string& path, const BackgroundSettings& b,
                                            const std::function<void(float)>& onProgress) {
        struct Check {
            std::uint64_t expected;
            ~Check() { EXPECT_EQ(cv::theRNG().state, expected) << "generator not restored"; }
        } check{callerState};
        cv::theRNG().state = callerState;
        return analysis::trainBackground(path, b, cancel, onProgress);
    }

    std::uint64_t callerState = kCallerState;
    fixtures::TempDir dir;
    std::atomic<bool> cancel{false};
    std::vector<float> progress;
    std::function<void(float)> record = [this](float f) { progress.push_back(f); };
};

TEST_F(Training, TrainsOverTheRangeWithExactProgressAndASeededGenerator) {
    const auto path = dir / "grey.avi";
    writeGreyVideo(path, 10);
    std::vector<std::uint64_t> seen;
    BackgroundSettings b;
    b.fromFrame = 2;
    b.toFrame = 6;
    const auto model = train(path, b, [&](float f) {
        progress.push_back(f);
        seen.push_back(cv::theRNG().state);
    });
    ASSERT_TRUE(model);
    // (i - from + 1) / (to - from + 1) in float, once per frame, the last exactly 1.
    EXPECT_EQ(progress, (std::vector<float>{1.0f / 5, 2.0f / 5, 3.0f / 5, 4.0f / 5, 1.0f}));
    // MOG2 draws nothing from the generator, so the seed is visible while training runs.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), 12345u);

    Settings s;
    s.source = analysis::BackgroundModel;
    const cv::Mat mask = analysis::makeMask(greyFrameWithSquare(255), s, model);
    EXPECT_EQ(cv::boundingRect(mask), cv::Rect(20, 10, 12, 12));
    EXPECT_EQ(cv::countNonZero(mask), 144);
}

TEST_F(Training, OneFrameRangeCallsProgressOnceWithOne) {
    const auto path = dir / "grey.avi";
    writeGreyVideo(path, 5);
    BackgroundSettings b;
    b.fromFrame = 4;
    b.toFrame = 4;
    EXPECT_TRUE(train(path, b, record));
    EXPECT_EQ(progress, (std::vector<float>{1.0f}));
}

TEST_F(Training, ProgressIsOptional) {
    const auto path = dir / "grey.avi";
    writeGreyVideo(path, 5);
    BackgroundSettings b;
    b.toFrame = 4;
    EXPECT_TRUE(train(path, b, {}));
}

TEST_F(Training, ShadowsNeverReachTheMaskUnlessShadowDetectionIsOff) {
    // A square at 40 on a background of 60 is darker with the same colour: a shadow to MOG2.
    const auto path = dir / "grey.avi";
    writeGreyVideo(path, 30);
    Settings s;
    s.source = analysis::BackgroundModel;
    BackgroundSettings b;
    b.toFrame = 29;
    const auto withShadows = train(path, b, {});
    ASSERT_TRUE(withShadows);
    EXPECT_EQ(cv::countNonZero(analysis::makeMask(greyFrameWithSquare(40), s, withShadows)), 0);

    b.shadows = false;
    const auto without = train(path, b, {});
    ASSERT_TRUE(without);
    EXPECT_EQ(cv::countNonZero(analysis::makeMask(greyFrameWithSquare(40), s, without)), 144);
}

TEST_F(Training, KnnWithoutShadowsGivesItsOutputCleanedByTheSteps) {
    const auto path = dir / "grey.avi";
    writeGreyVideo(path, 30);
    BackgroundSettings b;
    b.algorithm = analysis::KNN;
    b.toFrame = 29;
    b.shadows = false;
    const auto model = train(path, b, {});
    ASSERT_TRUE(model);
    Settings s;
    s.source = analysis::BackgroundModel;
    cv::Mat frame = greyFrameWithSquare(40);
    frame.at<cv::Vec3b>(40, 5) = {255, 255, 255}; // a one-pixel speck for the opening to remove
    cv::Mat mask = analysis::makeMask(frame, s, model);
    EXPECT_EQ(cv::countNonZero(mask), 145);
    EXPECT_EQ(cv::countNonZero(mask == 0) + cv::countNonZero(mask == 255), 64 * 48);
    s.morphology = {{2, 0, 3, 1, true}};
    mask = analysis::makeMask(frame, s, model);
    EXPECT_EQ(cv::countNonZero(mask), 144);
    EXPECT_EQ(cv::boundingRect(mask), cv::Rect(20, 10, 12, 12));
}

TEST_F(Training, KnnTrainingIsRepeatableWhateverTheCallersGenerator) {
    // KNN picks which samples to replace with the generator; on a noisy background two trainings
    // from different generator states would learn different samples unless training seeds it.
    const auto path = dir / "noise.avi";
    cv::RNG noise(7);
    fixtures::writeVideo(path, 20, cv::Size(64, 48), 25.0,
                         [&](int, cv::Mat& image) { noise.fill(image, cv::RNG::UNIFORM, 50, 90); });
    BackgroundSettings b;
    b.algorithm = analysis::KNN;
    b.toFrame = 19;
    cv::Mat backgrounds[2];
    for (cv::Mat& background : backgrounds) {
        const auto model = train(path, b, {});
        ASSERT_TRUE(model);
        model->getBackgroundImage(background);
        callerState = callerState * 3 + 1; // a different caller state for the next round
    }
    ASSERT_FALSE(backgrounds[0].empty());
    EXPECT_EQ(cv::norm(backgrounds[0], backgrounds[1], cv::NORM_L1), 0.0);
}

TEST_F(Training, MaskingNeverTeachesTheModel) {
    const auto path = dir / "grey.avi";
    writeGreyVideo(path, 20);
    BackgroundSettings b;
    b.toFrame = 19;
    const auto model = train(path, b, {});
    ASSERT_TRUE(model);
    Settings s;
    s.source = analysis::BackgroundModel;
    // With learning, a hundred views of the square would make it background.
    for (int i = 0; i < 100; ++i)
        analysis::makeMask(greyFrameWithSquare(255), s, model);
    EXPECT_EQ(cv::countNonZero(analysis::makeMask(greyFrameWithSquare(255), s, model)), 144);
}

TEST_F(Training, CancelBeforeTheFirstFrameReturnsNoModel) {
    const auto path = dir / "grey.avi";
    writeGreyVideo(path, 10);
    cancel = true;
    BackgroundSettings b;
    b.toFrame = 9;
    EXPECT_FALSE(train(path, b, record));
    EXPECT_TRUE(progress.empty());
}

TEST_F(Training, CancelIsReadBeforeEveryFrame) {
    const auto path = dir / "grey.avi";
    writeGreyVideo(path, 10);
    BackgroundSettings b;
    b.toFrame = 9;
    const auto model = train(path, b, [&](float f) {
        progress.push_back(f);
        if (progress.size() == 3)
            cancel = true;
    });
    EXPECT_FALSE(model);
    EXPECT_EQ(progress.size(), 3u);
}

TEST_F(Training, CutShortVideoFailsAtTheFirstMissingFrame) {
    const auto path = dir / "cut.avi";
    writeGreyVideo(path, 60);
    fixtures::truncateFile(path, fixtures::aviFrameOffset(path, 57));
    {
        // The header still promises 60 frames: only the read of frame 57 finds out.
        cv::VideoCapture probe(path.string());
        ASSERT_TRUE(probe.isOpened());
        EXPECT_EQ(probe.get(cv::CAP_PROP_FRAME_COUNT), 60.0);
    }
    BackgroundSettings b;
    b.fromFrame = 50;
    b.toFrame = 59;
    EXPECT_EQ(messageOf([&] { train(path, b, record); }), "Cannot decode calibration frame 57");
    EXPECT_EQ(progress.size(), 7u); // frames 50..56
}

TEST_F(Training, AnyExceptionLeavesWithTheGeneratorRestored) {
    const auto path = dir / "grey.avi";
    writeGreyVideo(path, 10);
    BackgroundSettings b;
    b.toFrame = 9;
    // Not even a std::exception: the training must still put the generator back.
    EXPECT_THROW(train(path, b, [](float) { throw 42; }), int);
}

TEST_F(Training, RefusesBeforeReadingAnything) {
    const auto path = dir / "grey.avi";
    writeGreyVideo(path, 50);
    struct Case {
        const char* name;
        std::string path;
        BackgroundSettings settings;
        std::string message;
    };
    BackgroundSettings beyond; // 0..99 on 50 frames
    BackgroundSettings onePast; // 0..50 on 50 frames
    onePast.toFrame = 50;
    BackgroundSettings history;
    history.toFrame = 9;
    history.history = 0;
    BackgroundSettings reversed;
    reversed.fromFrame = 5;
    reversed.toFrame = 4;
    BackgroundSettings algorithm;
    algorithm.toFrame = 9;
    algorithm.algorithm = 2;
    const auto text = dir / "notes.avi";
    std::ofstream(text) << "not a video\n";
    const Case cases[] = {
        {"missing file", "no/such/clip.avi", BackgroundSettings{},
         "Cannot open video for background calibration: no/such/clip.avi: No such file or "
         "directory"},
        {"not a video", text.string(), BackgroundSettings{},
         "Cannot open video for background calibration: " + text.string()},
        {"range beyond the video", path.string(), beyond,
         "Background calibration extends beyond the video."},
        {"one past the last frame", path.string(), onePast,
         "Background calibration extends beyond the video."},
        {"history 0", path.string(), history, "Invalid background calibration settings."},
        {"reversed range", path.string(), reversed, "Invalid background calibration settings."},
        {"unknown algorithm", path.string(), algorithm, "Invalid background calibration settings."},
    };
    for (const Case& c : cases) {
        progress.clear();
        EXPECT_EQ(messageOf([&] { train(c.path, c.settings, record); }), c.message) << c.name;
        EXPECT_TRUE(progress.empty()) << c.name;
    }
    // The last frame itself is in range.
    BackgroundSettings last;
    last.toFrame = 49;
    progress.clear();
    EXPECT_TRUE(train(path, last, record));
    EXPECT_EQ(progress.size(), 50u);
}

} // namespace
