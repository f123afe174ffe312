// Settings and region validation: every rule's message, the order in which rules are tried, and
// the boundaries that matter (signed zero, NaN and infinity, region edges); region ids.
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "analysis/analysis.h"

namespace {

using analysis::Region;
using analysis::Settings;

// A quiet NaN compares false with everything, and the MinAreaNaN, DistanceNaN, LowerNaN and
// ThresholdNaN cases all expect rejection, so each rule must accept a value only when its positive
// test holds.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Infinity passes any "> 0" or ">= 0" comparison, so the cases that use it show that the area,
// distance, HSV and scale rules also demand a finite value.
constexpr double kInf = std::numeric_limits<double>::infinity();
// The smallest positive double: a match distance or a scale this tiny still passes, so "positive"
// is judged by sign and not against some small threshold.
constexpr double kSubnormal = std::numeric_limits<double>::denorm_min();

// The message validate() throws, or "" when it passes.
std::string check(const Settings& s, const std::vector<Region>& regions = {},
                  int frameCount = 100, cv::Size size = {640, 480}) {
    // Only std::runtime_error is turned into a message; any other exception escapes and fails the
    // test instead of being compared.
    try {
        // The defaults of 100 frames at 640x480 leave room for the default training range 0..99,
        // so default settings pass with any source.
        analysis::validate(s, regions, frameCount, size);
        return "";
    } catch (const std::runtime_error& e) {
        // The validator's text is compared byte for byte with the constants below, so any change
        // to a message must be made in both places.
        return e.what();
    }
}

// Expected messages shared by many rows; rows that pass expect the empty string instead.
const std::string kSource = "Unknown detection source.";
const std::string kFrames = "Start frame must be nonnegative; frame step must be positive.";
const std::string kArea = "Minimum area must be nonnegative.";
const std::string kTracking = "Invalid tracking distance or lost timeout.";
const std::string kHsv = "HSV bounds must be ordered and within their valid ranges.";
const std::string kBackground = "Invalid background calibration settings.";
// ThirtyTwoSteps and ThirtyThreeSteps pin the limit: 32 steps pass and 33 fail.
const std::string kSteps = "Use at most 32 mask operations.";
const std::string kStep = "Invalid mask operation.";
const std::string kNoFrames = "Video has no readable frames.";
const std::string kStart = "Start frame is beyond the end of the video.";
const std::string kTraining = "Background calibration extends beyond the video.";
// FourRegions and FiveRegions pin this limit: 4 regions pass and 5 fail.
const std::string kRegionCount = "Use at most 4 analysis regions.";
const std::string kIds = "Region IDs must be positive and unique.";
const std::string kScale = "Scale must be a positive number of pixels per unit.";
const std::string kUnit = "Scale unit must be mm, cm, m or in.";

// A scale of `pixels` per `unit`.
std::function<void(Settings&)> scale(double pixels, const char* unit) {
    // [=] copies pixels and the unit pointer; every caller passes a string literal, so the pointer
    // is still valid when the row's edit runs later.
    return [=](Settings& s) { s.scale = {pixels, unit}; };
}

// One row of the settings table: a name that becomes the test's suffix, an edit to default
// Settings, and the expected message.
struct SettingsCase {
    const char* name;
    // Applied to a default-constructed Settings, so a row differs from the defaults only in the
    // fields it sets.
    std::function<void(Settings&)> edit;
    std::string expected; // "" = passes
};

// The fixture holds no state; each run gets its row through GetParam().
class SettingsRules : public testing::TestWithParam<SettingsCase> {};

// Each row starts from defaults and validates with no regions, 100 frames and 640x480, so only
// settings rules can produce the message.
TEST_P(SettingsRules, GiveTheirMessage) {
    Settings s;
    GetParam().edit(s);
    EXPECT_EQ(check(s), GetParam().expected);
}

// The arguments follow MorphStep's brace order: operation, shape, size, iterations, enabled.
analysis::MorphStep step(int operation, int shape, int size, int iterations, bool enabled = true) {
    return {operation, shape, size, iterations, enabled};
}

// Lambdas written "s.a = x, s.b = y" use the comma operator to make both assignments, left to
// right. DisabledStepSizeZero shows that disabled steps are still validated. FourthElementIgnored
// shows that only the first three HSV channels are checked. Names must be unique identifiers,
// because the generator below uses them as test names.
const SettingsCase kSettingsCases[] = {
    {"Defaults", [](Settings&) {}, ""},
    {"DefaultsWithBackgroundSource", [](Settings& s) { s.source = 1; }, ""},
    {"SourceTwo", [](Settings& s) { s.source = 2; }, kSource},
    {"SourceNegative", [](Settings& s) { s.source = -1; }, kSource},
    {"StartNegative", [](Settings& s) { s.startFrame = -1; }, kFrames},
    {"StepZero", [](Settings& s) { s.frameStep = 0; }, kFrames},
    {"MinAreaNegativeZero", [](Settings& s) { s.minArea = -0.0; }, ""},
    {"MinAreaZero", [](Settings& s) { s.minArea = 0.0; }, ""},
    {"MinAreaSubnormal", [](Settings& s) { s.minArea = kSubnormal; }, ""},
    {"MinAreaNaN", [](Settings& s) { s.minArea = kNaN; }, kArea},
    {"MinAreaInfinite", [](Settings& s) { s.minArea = kInf; }, kArea},
    {"MinAreaMinusOne", [](Settings& s) { s.minArea = -1; }, kArea},
    {"DistanceZero", [](Settings& s) { s.matchDistance = 0.0; }, kTracking},
    {"DistanceNegativeZero", [](Settings& s) { s.matchDistance = -0.0; }, kTracking},
    {"DistanceSubnormal", [](Settings& s) { s.matchDistance = kSubnormal; }, ""},
    {"DistanceNaN", [](Settings& s) { s.matchDistance = kNaN; }, kTracking},
    {"DistanceInfinite", [](Settings& s) { s.matchDistance = kInf; }, kTracking},
    {"LostZero", [](Settings& s) { s.maxLostFrames = 0; }, ""},
    {"LostMinusOne", [](Settings& s) { s.maxLostFrames = -1; }, kTracking},
    {"HueReversed", [](Settings& s) { s.hsvLower[0] = 10, s.hsvUpper[0] = 5; }, kHsv},
    {"Hue179", [](Settings& s) { s.hsvUpper[0] = 179; }, ""},
    {"Hue180", [](Settings& s) { s.hsvUpper[0] = 180; }, kHsv},
    {"Hue178Half", [](Settings& s) { s.hsvUpper[0] = 178.5; }, ""},
    {"Hue179Half", [](Settings& s) { s.hsvUpper[0] = 179.5; }, kHsv},
    {"SaturationEqual255", [](Settings& s) { s.hsvLower[1] = 255, s.hsvUpper[1] = 255; }, ""},
    {"Value256", [](Settings& s) { s.hsvUpper[2] = 256; }, kHsv},
    {"LowerNegative", [](Settings& s) { s.hsvLower[2] = -1; }, kHsv},
    {"LowerNaN", [](Settings& s) { s.hsvLower[1] = kNaN; }, kHsv},
    {"UpperInfinite", [](Settings& s) { s.hsvUpper[1] = kInf; }, kHsv},
    {"FourthElementIgnored", [](Settings& s) { s.hsvLower[3] = 1e9, s.hsvUpper[3] = -kInf; }, ""},
    {"AlgorithmTwo", [](Settings& s) { s.background.algorithm = 2; }, kBackground},
    {"FromNegative", [](Settings& s) { s.background.fromFrame = -1; }, kBackground},
    {"ToBeforeFrom",
     [](Settings& s) { s.background.fromFrame = 10, s.background.toFrame = 9; }, kBackground},
    {"HistoryZero", [](Settings& s) { s.background.history = 0; }, kBackground},
    {"ThresholdZero", [](Settings& s) { s.background.threshold = 0; }, kBackground},
    {"ThresholdNaN", [](Settings& s) { s.background.threshold = kNaN; }, kBackground},
    {"BrokenTrainingWithColourSource",
     [](Settings& s) { s.source = 0, s.background.toFrame = -5; }, kBackground},
    {"ThirtyTwoSteps", [](Settings& s) { s.morphology.assign(32, step(2, 0, 3, 1)); }, ""},
    {"ThirtyThreeSteps", [](Settings& s) { s.morphology.assign(33, step(2, 0, 3, 1)); }, kSteps},
    {"ThirtyThreeBadSteps", [](Settings& s) { s.morphology.assign(33, step(9, 0, 0, 1)); },
     kSteps},
    {"DisabledStepSizeZero", [](Settings& s) { s.morphology = {step(0, 0, 0, 1, false)}; },
     kStep},
    {"OperationSeven", [](Settings& s) { s.morphology = {step(7, 0, 3, 1)}; }, kStep},
    {"ShapeThree", [](Settings& s) { s.morphology = {step(0, 3, 3, 1)}; }, kStep},
    {"Size99", [](Settings& s) { s.morphology = {step(6, 2, 99, 20)}; }, ""},
    {"Size100", [](Settings& s) { s.morphology = {step(0, 0, 100, 1)}; }, kStep},
    {"Iterations21", [](Settings& s) { s.morphology = {step(0, 0, 3, 21)}; }, kStep},
    // A scale is none (0 and no unit) or whole: a positive finite number and a known unit.
    {"ScaleNone", scale(0, ""), ""},
    {"ScaleNegativeZeroIsNone", scale(-0.0, ""), ""},
    {"ScaleCentimetres", scale(12.4, "cm"), ""},
    {"ScaleEachUnit", [](Settings& s) { s.scale = {0.5, "mm"}; }, ""},
    {"ScaleMetres", scale(1500, "m"), ""},
    {"ScaleInches", scale(kSubnormal, "in"), ""},
    {"ScaleUnitWithoutNumber", scale(0, "cm"), kScale},
    {"ScaleNumberWithoutUnit", scale(12.4, ""), kUnit},
    {"ScaleNegative", scale(-3, "cm"), kScale},
    {"ScaleNaN", scale(kNaN, "cm"), kScale},
    {"ScaleInfinite", scale(kInf, "mm"), kScale},
    {"ScaleUnknownUnit", scale(10, "km"), kUnit},
    {"ScaleUnitInCapitals", scale(10, "CM"), kUnit},
    {"ScaleUnitWithSpace", scale(10, "cm "), kUnit},
    // Rule order: the earliest failing rule names the message.
    {"SourceBeforeFrames", [](Settings& s) { s.source = 5, s.frameStep = 0; }, kSource},
    {"FramesBeforeArea", [](Settings& s) { s.startFrame = -1, s.minArea = kNaN; }, kFrames},
    {"AreaBeforeTracking", [](Settings& s) { s.minArea = -1, s.maxLostFrames = -1; }, kArea},
    {"TrackingBeforeHsv", [](Settings& s) { s.matchDistance = 0, s.hsvUpper[0] = 500; },
     kTracking},
    {"HsvBeforeBackground", [](Settings& s) { s.hsvLower[0] = 200, s.background.history = 0; },
     kHsv},
    {"BackgroundBeforeSteps",
     [](Settings& s) { s.background.history = 0, s.morphology = {step(0, 0, 0, 0)}; },
     kBackground},
    {"StepsBeforeScale",
     [](Settings& s) { s.morphology = {step(9, 0, 3, 1)}, s.scale = {-1, "km"}; }, kStep},
    {"ScaleNumberBeforeUnit", scale(-1, "km"), kScale},
};

// The generator makes names such as Validate/SettingsRules.GiveTheirMessage/Defaults from each
// row's name field.
INSTANTIATE_TEST_SUITE_P(Validate, SettingsRules, testing::ValuesIn(kSettingsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A frame count of zero, a zero width or a zero height all produce the same no-readable-frames
// message.
TEST(Validate, VideoRules) {
    Settings s;
    EXPECT_EQ(check(s, {}, 0), kNoFrames);
    EXPECT_EQ(check(s, {}, 100, {0, 480}), kNoFrames);
    EXPECT_EQ(check(s, {}, 100, {640, 0}), kNoFrames);
    s.startFrame = -1; // settings rules come before any video test
    EXPECT_EQ(check(s, {}, 0), kFrames);

    // Reset so that startFrame is the only field that differs from the defaults.
    s = Settings{};
    // Frame 99 is the last index of a 100-frame video and passes; 100 is one past the end and
    // fails.
    s.startFrame = 99;
    EXPECT_EQ(check(s, {}, 100), "");
    s.startFrame = 100;
    EXPECT_EQ(check(s, {}, 100), kStart);
}

TEST(Validate, TrainingRangeOnlyBindsTheBackgroundSource) {
    Settings s; // training 0..99
    // With the colour source, a 50-frame video passes even though the default training range runs
    // to frame 99.
    EXPECT_EQ(check(s, {}, 50), "");
    s.source = analysis::BackgroundModel;
    // The same range fails once the background source is selected.
    EXPECT_EQ(check(s, {}, 50), kTraining);
    s.background.toFrame = 49;
    // toFrame is inclusive: 49 is the last valid index of a 50-frame video, and 50 is one past it.
    EXPECT_EQ(check(s, {}, 50), "");
    s.background.toFrame = 50;
    EXPECT_EQ(check(s, {}, 50), kTraining);
    s.source = analysis::ColorRange;
    // The out-of-range toFrame of 50 is left in place, yet the colour source passes again. So this
    // video check depends on the source, unlike the settings-level background checks (see
    // BrokenTrainingWithColourSource).
    EXPECT_EQ(check(s, {}, 50), "");
}

// Regions are written {id, x, y, width, height}, as the edge rows show.
struct RegionCase {
    const char* name;
    std::vector<Region> regions;
    std::string expected;
};

class RegionRules : public testing::TestWithParam<RegionCase> {};

TEST_P(RegionRules, GiveTheirMessage) {
    // Default settings pass, so any message here comes from the region rules against a 640x480
    // frame.
    EXPECT_EQ(check(Settings{}, GetParam().regions, 100, {640, 480}), GetParam().expected);
}

// For TouchesRightEdge, 600 + 40 = 640 reaches the edge exactly and passes. For
// OnePixelBeyondRight, 600 + 41 = 641 exceeds 640. For OnePixelBeyondBottom, 1 + 480 = 481 exceeds
// 480. The failure message names the offending region by its id.
const RegionCase kRegionCases[] = {
    {"TouchesRightEdge", {{1, 600, 0, 40, 480}}, ""},
    {"OnePixelBeyondRight", {{1, 600, 0, 41, 480}}, "Region 1 is outside the video."},
    {"OnePixelBeyondBottom", {{3, 0, 1, 640, 480}}, "Region 3 is outside the video."},
    {"WholeFrame", {{2, 0, 0, 640, 480}}, ""},
    {"NegativeX", {{1, -1, 0, 10, 10}}, "Region 1 is outside the video."},
    {"NegativeY", {{1, 0, -1, 10, 10}}, "Region 1 is outside the video."},
    {"WidthZero", {{1, 5, 5, 0, 10}}, "Region 1 is outside the video."},
    {"HeightZero", {{1, 5, 5, 10, 0}}, "Region 1 is outside the video."},
    // A sum x + width would overflow; the subtracted comparison must still refuse it.
    {"HugeWidth", {{1, 10, 0, std::numeric_limits<int>::max(), 10}},
     "Region 1 is outside the video."},
    {"HugeX", {{1, std::numeric_limits<int>::max(), 0, 1, 1}}, "Region 1 is outside the video."},
    {"IdZero", {{0, 0, 0, 10, 10}}, kIds},
    {"IdNegative", {{-2, 0, 0, 10, 10}}, kIds},
    {"DuplicateIds", {{1, 0, 0, 10, 10}, {1, 20, 20, 10, 10}}, kIds},
    // The first region's bounds are tested before the second region's id.
    {"BoundsBeforeLaterDuplicate", {{1, 600, 0, 41, 10}, {1, 0, 0, 10, 10}},
     "Region 1 is outside the video."},
    {"IdBeforeOwnBounds", {{0, -5, -5, 0, 0}}, kIds},
    {"FourRegions",
     {{1, 0, 0, 10, 10}, {2, 0, 0, 10, 10}, {3, 0, 0, 10, 10}, {4, 0, 0, 10, 10}}, ""},
    // The count is checked before any region is examined.
    {"FiveRegions",
     {{0, 0, 0, 0, 0}, {1, 0, 0, 10, 10}, {2, 0, 0, 10, 10}, {3, 0, 0, 10, 10}, {4, 0, 0, 1, 1}},
     kRegionCount},
};

// The same naming scheme as the settings table, under RegionRules.
INSTANTIATE_TEST_SUITE_P(Validate, RegionRules, testing::ValuesIn(kRegionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A failing validation must leave its inputs as they were.
TEST(Validate, ChangesNothing) {
    Settings s;
    // 500 is beyond the default 100 frames, so validation fails with kStart.
    s.startFrame = 500;
    std::vector<Region> regions = {{1, 0, 0, 10, 10}};
    const Settings before = s;
    EXPECT_EQ(check(s, regions), kStart);
    // After the failure, the start frame and the region list are checked unchanged.
    EXPECT_EQ(s.startFrame, before.startFrame);
    EXPECT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0].width, 10);
}

// nextRegionId returns the smallest positive id that no region uses: {1, 2, 4} gives 3, and {2, 3}
// gives 1.
TEST(NextRegionId, SmallestFreePositiveId) {
    // Builds 1x1 regions at the origin, so only the ids differ between calls.
    auto ids = [](std::initializer_list<int> list) {
        std::vector<Region> regions;
        for (int id : list)
            regions.push_back({id, 0, 0, 1, 1});
        return analysis::nextRegionId(regions);
    };
    EXPECT_EQ(ids({1, 2, 4}), 3);
    EXPECT_EQ(ids({2, 3}), 1);
    // Input order does not matter; a full run 1..4 yields 5.
    EXPECT_EQ(ids({4, 3, 2, 1}), 5);
    EXPECT_EQ(ids({}), 1);
    // Zero and negative ids take no slot, so 1 is still free.
    EXPECT_EQ(ids({0, -1}), 1);
    // Unordered but gap-free ids still give the next integer after the largest one.
    EXPECT_EQ(ids({3, 1, 2}), 4);
}

} // namespace

namespace {

// The defaults are part of the project file's contract: a record built anywhere starts here.
TEST(Records, Defaults) {
    // Each field's starting value is checked below, because records built elsewhere rely on them.
    const analysis::Settings s;
    EXPECT_EQ(s.source, analysis::ColorRange);
    // cv::Scalar carries four channels; the fourth is zero here and is ignored by validation.
    EXPECT_EQ(s.hsvLower, cv::Scalar(0, 0, 0, 0));
    // 179 is also the largest hue bound that validation accepts (see Hue179 and Hue180).
    EXPECT_EQ(s.hsvUpper, cv::Scalar(179, 255, 140, 0));
    EXPECT_TRUE(s.morphology.empty());
    EXPECT_EQ(s.minArea, 99.0);
    EXPECT_EQ(s.startFrame, 0);
    EXPECT_EQ(s.frameStep, 1);
    EXPECT_EQ(s.matchDistance, 50.0);
    EXPECT_EQ(s.maxLostFrames, 10);
    EXPECT_EQ(s.background.algorithm, analysis::MOG2);
    EXPECT_EQ(s.background.fromFrame, 0);
    // The default training range 0..99 needs at least 100 frames when the background source is
    // chosen.
    EXPECT_EQ(s.background.toFrame, 99);
    EXPECT_EQ(s.background.history, 500);
    EXPECT_EQ(s.background.threshold, 16.0);
    EXPECT_TRUE(s.background.shadows);

    // A default MorphStep is enabled with size 3 and one iteration, and passes the step rules
    // unchanged.
    const analysis::MorphStep step;
    EXPECT_EQ(step.operation, 0);
    EXPECT_EQ(step.shape, 0);
    EXPECT_EQ(step.size, 3);
    EXPECT_EQ(step.iterations, 1);
    EXPECT_TRUE(step.enabled);

    // A default Result holds no paths, frames, blobs or trajectories, has no flags set, and has an
    // fps of zero.
    const analysis::Result r;
    EXPECT_TRUE(r.videoPath.empty() && r.runFolder.empty());
    EXPECT_TRUE(r.processedFrames.empty() && r.blobs.empty() && r.trajectories.empty());
    EXPECT_FALSE(r.tracking || r.cancelled || r.truncated);
    EXPECT_EQ(r.fps, 0.0);
}

} // namespace
