// The project file: a saved file reads back to the same records, keys come in their order, missing
// keys read as 0, files from other JSON writers (\u escapes) load, and every refusal (including
// hostile files: wrong types, huge lists, deep nesting, broken JSON, broken escapes) is a short
// message with the caller's records left untouched.
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core/persistence.hpp>

#include "analysis/analysis.h"
#include "tests/support/fixtures.h"

namespace {

using fixtures::readText;
using fixtures::writeText;

namespace fs = std::filesystem;
using analysis::MorphStep;
using analysis::Region;
using analysis::Settings;

const std::string kFrames = "Start frame must be nonnegative; frame step must be positive.";
const std::string kTracking = "Invalid tracking distance or lost timeout.";
const std::string kBackground = "Invalid background calibration settings.";
const std::string kStep = "Invalid mask operation.";
const std::string kHsvCount = "Project must contain three HSV bounds per limit.";
const std::string kVersion = "Unsupported project version: "; // and the file's path
const std::string kRegions = "This project has more than 4 regions.";
const std::string kNotJson = "Project file is not in JSON format.";
const std::string kDeep = "Project file is nested too deeply.";
const std::string kScale = "Scale must be a positive number of pixels per unit.";
const std::string kUnit = "Scale unit must be mm, cm, m or in.";
const std::string kScaleShape =
    "Project entry \"scale\" must be an object with \"pixels_per_unit\" and \"unit\".";

Settings sampleSettings() {
    Settings s;
    s.source = analysis::BackgroundModel;
    s.hsvLower = cv::Scalar(10.5, 20, 30, 7); // the fourth element is never stored
    s.hsvUpper = cv::Scalar(170, 250, 200, 9);
    s.background = {analysis::KNN, 3, 42, 250, 123.456789, false};
    s.morphology = {{2, 1, 5, 2, true}, {6, 2, 99, 20, false}};
    s.minArea = 0.1;
    s.startFrame = 7;
    s.frameStep = 3;
    s.matchDistance = 1.0 / 3.0;
    s.maxLostFrames = 0;
    return s;
}

// What saveProject wrote for sampleSettings(), "/v/clip.avi" and regions {3, 0, 0, 10, 20} and
// {1, 5, 6, 7, 8} before projects could hold a scale (from a build of that version).
const std::string kEarlierProjectText = R"({
    "version": 1,
    "video": "/v/clip.avi",
    "detection": 1,
    "hsv_lower": [ 1.0500000000000000e+01, 20.0, 30.0 ],
    "hsv_upper": [ 170.0, 250.0, 200.0 ],
    "min_blob_area": 1.0000000000000001e-01,
    "start_frame": 7,
    "frame_step": 3,
    "match_distance": 3.3333333333333331e-01,
    "max_lost_frames": 0,
    "background": {
        "algorithm": 1,
        "from_frame": 3,
        "to_frame": 42,
        "history": 250,
        "threshold": 1.2345678900000000e+02,
        "shadows": 0
    },
    "morphology": [
        {
            "operation": 2,
            "shape": 1,
            "size": 5,
            "iterations": 2,
            "enabled": 1
        },
        {
            "operation": 6,
            "shape": 2,
            "size": 99,
            "iterations": 20,
            "enabled": 0
        }
    ],
    "rois": [
        {
            "id": 3,
            "x": 0,
            "y": 0,
            "width": 10,
            "height": 20
        },
        {
            "id": 1,
            "x": 5,
            "y": 6,
            "width": 7,
            "height": 8
        }
    ]
}
)";

void expectSameSettings(const Settings& a, const Settings& b) {
    EXPECT_EQ(a.source, b.source);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(a.hsvLower[c], b.hsvLower[c]);
        EXPECT_EQ(a.hsvUpper[c], b.hsvUpper[c]);
    }
    EXPECT_EQ(a.background.algorithm, b.background.algorithm);
    EXPECT_EQ(a.background.fromFrame, b.background.fromFrame);
    EXPECT_EQ(a.background.toFrame, b.background.toFrame);
    EXPECT_EQ(a.background.history, b.background.history);
    EXPECT_EQ(a.background.threshold, b.background.threshold);
    EXPECT_EQ(a.background.shadows, b.background.shadows);
    ASSERT_EQ(a.morphology.size(), b.morphology.size());
    for (size_t i = 0; i < a.morphology.size(); ++i) {
        EXPECT_EQ(a.morphology[i].operation, b.morphology[i].operation);
        EXPECT_EQ(a.morphology[i].shape, b.morphology[i].shape);
        EXPECT_EQ(a.morphology[i].size, b.morphology[i].size);
        EXPECT_EQ(a.morphology[i].iterations, b.morphology[i].iterations);
        EXPECT_EQ(a.morphology[i].enabled, b.morphology[i].enabled);
    }
    EXPECT_EQ(a.minArea, b.minArea);
    EXPECT_EQ(a.startFrame, b.startFrame);
    EXPECT_EQ(a.frameStep, b.frameStep);
    EXPECT_EQ(a.matchDistance, b.matchDistance);
    EXPECT_EQ(a.maxLostFrames, b.maxLostFrames);
    EXPECT_EQ(a.scale.pixelsPerUnit, b.scale.pixelsPerUnit);
    EXPECT_EQ(a.scale.unit, b.scale.unit);
}

// Records that a failed load must leave exactly as they were.
struct Outputs {
    std::string video = "untouched.avi";
    Settings settings;
    std::vector<Region> regions = {{9, 1, 2, 3, 4}};
    Outputs() { settings.minArea = 1234.0; }
    void expectUntouched() const {
        EXPECT_EQ(video, "untouched.avi");
        EXPECT_EQ(settings.minArea, 1234.0);
        ASSERT_EQ(regions.size(), 1u);
        EXPECT_EQ(regions[0].id, 9);
    }
};

// Loads `path`; returns the message, or "" on success.
std::string load(const fs::path& path, Outputs& out) {
    try {
        analysis::loadProject(path.string(), out.video, out.settings, out.regions);
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST(ProjectFile, RoundTripGivesSameRecordsAndNormalVideoPath) {
    fixtures::TempDir dir;
    const Settings saved = sampleSettings();
    const std::vector<Region> regions = {{3, 0, 0, 10, 20}, {1, 5, 6, 7, 8}};
    const fs::path file = dir / "set.pellorin.json";
    fs::create_directory(dir / "sub"); // else the system could not open the path
    const std::string video = (dir / "sub" / ".." / "it's \"my\" clip, \\ é.avi").string();
    analysis::saveProject(file.string(), video, saved, regions);
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

    Outputs out;
    ASSERT_EQ(load(file, out), "");
    EXPECT_EQ(out.video, (dir / "it's \"my\" clip, \\ é.avi").string());
    expectSameSettings(out.settings, saved);
    EXPECT_EQ(out.settings.hsvLower[3], 0.0);
    EXPECT_EQ(out.settings.hsvUpper[3], 0.0);
    ASSERT_EQ(out.regions.size(), 2u);
    EXPECT_EQ(out.regions[0].id, 3);
    EXPECT_EQ(out.regions[0].height, 20);
    EXPECT_EQ(out.regions[1].id, 1);
    EXPECT_EQ(out.regions[1].x, 5);
    EXPECT_EQ(out.regions[1].y, 6);
    EXPECT_EQ(out.regions[1].width, 7);
    EXPECT_EQ(out.regions[1].height, 8);
}

TEST(ProjectFile, KeysAreWrittenInOrderWithTheirTypes) {
    fixtures::TempDir dir;
    const fs::path file = dir / "p"; // no suffix: used as given
    analysis::saveProject(file.string(), "/v/clip.avi", sampleSettings(), {{1, 2, 3, 4, 5}});
    cv::FileStorage fs(readText(file), cv::FileStorage::READ | cv::FileStorage::MEMORY);
    ASSERT_TRUE(fs.isOpened());
    auto names = [](const cv::FileNode& map) {
        std::vector<std::string> keys;
        for (const cv::FileNode& node : map)
            keys.push_back(node.name());
        return keys;
    };
    EXPECT_EQ(names(fs.root()), (std::vector<std::string>{
                                    "version", "video", "detection", "hsv_lower", "hsv_upper",
                                    "min_blob_area", "start_frame", "frame_step", "match_distance",
                                    "max_lost_frames", "background", "morphology", "rois"}));
    EXPECT_EQ(names(fs["background"]),
              (std::vector<std::string>{"algorithm", "from_frame", "to_frame", "history",
                                        "threshold", "shadows"}));
    EXPECT_EQ(names(fs["morphology"][0]),
              (std::vector<std::string>{"operation", "shape", "size", "iterations", "enabled"}));
    EXPECT_EQ(names(fs["rois"][0]), (std::vector<std::string>{"id", "x", "y", "width", "height"}));
    EXPECT_TRUE(fs["version"].isInt());
    EXPECT_EQ(static_cast<int>(fs["version"]), 1);
    EXPECT_EQ(static_cast<std::string>(fs["video"]), "/v/clip.avi");
    EXPECT_EQ(fs["hsv_lower"].size(), 3u);
    EXPECT_TRUE(fs["min_blob_area"].isReal());
    EXPECT_TRUE(fs["background"]["shadows"].isInt());
    EXPECT_EQ(static_cast<int>(fs["morphology"][1]["enabled"]), 0);
}

// A scale is written last, after "rois", as a map of its number and unit, and reads back to the
// same double (a third of a pixel per millimetre has no short decimal form).
TEST(ProjectFile, ScaleIsWrittenLastAndReadsBackExactly) {
    fixtures::TempDir dir;
    const fs::path file = dir / "p.json";
    for (const analysis::Scale& scale :
         {analysis::Scale{12.4, "cm"}, analysis::Scale{1.0 / 3.0, "mm"}, analysis::Scale{2000, "m"},
          analysis::Scale{96, "in"}}) {
        SCOPED_TRACE(scale.unit);
        Settings saved = sampleSettings();
        saved.scale = scale;
        analysis::saveProject(file.string(), "/v/clip.avi", saved, {{1, 2, 3, 4, 5}});
        cv::FileStorage fs(readText(file), cv::FileStorage::READ | cv::FileStorage::MEMORY);
        std::vector<std::string> keys;
        for (const cv::FileNode& node : fs.root())
            keys.push_back(node.name());
        ASSERT_FALSE(keys.empty());
        EXPECT_EQ(keys.back(), "scale");
        EXPECT_EQ(keys[keys.size() - 2], "rois");
        EXPECT_TRUE(fs["scale"]["pixels_per_unit"].isReal());
        EXPECT_EQ(static_cast<std::string>(fs["scale"]["unit"]), scale.unit);
        Outputs out;
        ASSERT_EQ(load(file, out), "");
        expectSameSettings(out.settings, saved);
    }

    // A bad scale is never saved, and the file that was there stays.
    writeText(file, "previous project\n");
    Settings bad;
    bad.scale = {12.4, "furlong"};
    EXPECT_EQ(
        fixtures::messageOf([&] { analysis::saveProject(file.string(), "/v/clip.avi", bad, {}); }),
        kUnit);
    EXPECT_EQ(readText(file), "previous project\n");
}

// A project without a scale is saved byte for byte as before scales existed: this is what the
// program wrote then for these records (its text taken from a build of that version).
TEST(ProjectFile, WithoutAScaleTheBytesAreThoseOfEarlierVersions) {
    fixtures::TempDir dir;
    const fs::path file = dir / "p.json";
    analysis::saveProject(file.string(), "/v/clip.avi", sampleSettings(),
                          {{3, 0, 0, 10, 20}, {1, 5, 6, 7, 8}});
    EXPECT_EQ(readText(file), kEarlierProjectText);
}

TEST(ProjectFile, EmptyListsAreWrittenAsEmptyArrays) {
    fixtures::TempDir dir;
    const fs::path file = dir / "p.json";
    analysis::saveProject(file.string(), "/v/clip.avi", Settings{}, {});
    cv::FileStorage fs(readText(file), cv::FileStorage::READ | cv::FileStorage::MEMORY);
    EXPECT_TRUE(fs["morphology"].isSeq());
    EXPECT_EQ(fs["morphology"].size(), 0u);
    EXPECT_TRUE(fs["rois"].isSeq());
    EXPECT_EQ(fs["rois"].size(), 0u);
}

TEST(ProjectFile, InvalidSettingsAreNotSavedAndOldFileStays) {
    fixtures::TempDir dir;
    const fs::path file = dir / "p.json";
    Settings bad;
    bad.frameStep = 0;
    EXPECT_THROW(
        {
            try {
                analysis::saveProject(file.string(), "/v.avi", bad, {});
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), kFrames);
                throw;
            }
        },
        std::runtime_error);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

    writeText(file, "previous project\n");
    EXPECT_THROW(analysis::saveProject(file.string(), "/v.avi", bad, {}), std::runtime_error);
    EXPECT_EQ(readText(file), "previous project\n");
}

// OpenCV's reader takes strings up to 4095 characters; its writer would take one more, which
// would give a file that never loads.
TEST(ProjectFile, VideoPathLengthLimit) {
    fixtures::TempDir dir;
    const fs::path file = dir / "p.json";
    const std::string longest = "/" + std::string(4094, 'v');
    analysis::saveProject(file.string(), longest, Settings{}, {});
    Outputs out;
    ASSERT_EQ(load(file, out), "");
    EXPECT_EQ(out.video, longest);

    writeText(file, "kept");
    for (size_t size : {4096u, 5000u}) {
        try {
            analysis::saveProject(file.string(), "/" + std::string(size - 1, 'v'), Settings{}, {});
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Video path is too long for a project file.");
        }
        EXPECT_EQ(readText(file), "kept");
    }
}

TEST(ProjectFile, UnwritableTargetKeepsOldFile) {
    fixtures::TempDir dir;
    writeText(dir / "plain", "x");
    const fs::path target = dir / "plain" / "p.json"; // a file as parent fails even for root
    try {
        analysis::saveProject(target.string(), "/v.avi", Settings{}, {});
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot write " + target.string() + ": Not a directory");
    }
    EXPECT_EQ(readText(dir / "plain"), "x");
}

// A hand-written project whose entries a test replaces or removes one at a time.
struct Entry {
    std::string key;
    std::string json;
};

std::vector<Entry> baseEntries() {
    return {{"version", "1"},
            {"video", "\"clip.avi\""},
            {"detection", "0"},
            {"hsv_lower", "[1, 2, 3]"},
            {"hsv_upper", "[100, 200, 250]"},
            {"min_blob_area", "50.5"},
            {"start_frame", "2"},
            {"frame_step", "3"},
            {"match_distance", "40.0"},
            {"max_lost_frames", "5"},
            {"background", "{\"algorithm\": 1, \"from_frame\": 4, \"to_frame\": 40, "
                           "\"history\": 200, \"threshold\": 25.5, \"shadows\": 1}"},
            {"morphology", "[{\"operation\": 2, \"shape\": 1, \"size\": 5, \"iterations\": 2, "
                           "\"enabled\": 1}]"},
            {"rois", "[{\"id\": 1, \"x\": 10, \"y\": 20, \"width\": 30, \"height\": 40}]"}};
}

const std::string kRemove = "<remove>";

// The base project with `key` replaced by `json`, removed (kRemove) or, when the base has no such
// key (the optional "scale"), added last.
std::string projectJson(const std::string& key = "", const std::string& json = "") {
    std::vector<Entry> entries = baseEntries();
    bool found = false;
    for (const Entry& e : entries)
        found = found || e.key == key;
    if (!found && !key.empty() && json != kRemove)
        entries.push_back({key, json});
    std::string text = "{\n";
    bool first = true;
    for (Entry e : entries) {
        if (e.key == key) {
            if (json == kRemove)
                continue;
            e.json = json;
        }
        text += (first ? "    \"" : ",\n    \"") + e.key + "\": " + e.json;
        first = false;
    }
    return text + "\n}\n";
}

std::string repeated(const std::string& item, int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += (i ? ", " : "") + item;
    return "[" + text + "]";
}

TEST(ProjectFile, HandWrittenBaseLoads) {
    fixtures::TempDir dir;
    writeText(dir / "p.json", projectJson());
    Outputs out;
    ASSERT_EQ(load(dir / "p.json", out), "");
    EXPECT_EQ(out.video, (dir / "clip.avi").string());
    EXPECT_EQ(out.settings.background.algorithm, 1);
    EXPECT_EQ(out.settings.background.threshold, 25.5);
    EXPECT_EQ(out.settings.minArea, 50.5);
    ASSERT_EQ(out.regions.size(), 1u);
    EXPECT_EQ(out.regions[0].height, 40);
}

// One entry replaced or removed; the load either fails with the message, or succeeds and `check`
// looks at the records.
TEST(ProjectFile, EntryCases) {
    const std::string fiveRegions =
        repeated("{\"id\": 1, \"x\": 0, \"y\": 0, \"width\": 1, \"height\": 1}", 5);
    struct Case {
        const char* name;
        std::string key;
        std::string json;
        std::string message; // "" = loads
        std::function<void(const Settings&, const std::vector<Region>&)> check;
    };
    const std::vector<Case> cases = {
        {"no frame_step", "frame_step", kRemove, kFrames, nullptr},
        {"no match_distance", "match_distance", kRemove, kTracking, nullptr},
        {"no min_blob_area", "min_blob_area", kRemove, "",
         [](const Settings& s, auto&) { EXPECT_EQ(s.minArea, 0.0); }},
        {"no start_frame", "start_frame", kRemove, "",
         [](const Settings& s, auto&) { EXPECT_EQ(s.startFrame, 0); }},
        {"no max_lost_frames", "max_lost_frames", kRemove, "",
         [](const Settings& s, auto&) { EXPECT_EQ(s.maxLostFrames, 0); }},
        {"no detection", "detection", kRemove, "",
         [](const Settings& s, auto&) { EXPECT_EQ(s.source, 0); }},
        {"no background: training defaults", "background", kRemove, "",
         [](const Settings& s, auto&) {
             EXPECT_EQ(s.background.algorithm, 0);
             EXPECT_EQ(s.background.fromFrame, 0);
             EXPECT_EQ(s.background.toFrame, 99);
             EXPECT_EQ(s.background.history, 500);
             EXPECT_EQ(s.background.threshold, 16.0);
             EXPECT_TRUE(s.background.shadows);
         }},
        {"background without history", "background",
         "{\"algorithm\": 0, \"from_frame\": 0, \"to_frame\": 9, \"threshold\": 16, "
         "\"shadows\": 1}",
         kBackground, nullptr},
        {"background without shadows", "background",
         "{\"algorithm\": 0, \"from_frame\": 0, \"to_frame\": 9, \"history\": 5, "
         "\"threshold\": 16}",
         "", [](const Settings& s, auto&) { EXPECT_FALSE(s.background.shadows); }},
        {"step without enabled", "morphology",
         "[{\"operation\": 2, \"shape\": 1, \"size\": 5, \"iterations\": 2}]", "",
         [](const Settings& s, auto&) {
             ASSERT_EQ(s.morphology.size(), 1u);
             EXPECT_FALSE(s.morphology[0].enabled);
             EXPECT_EQ(s.morphology[0].size, 5);
         }},
        {"step without size", "morphology",
         "[{\"operation\": 2, \"shape\": 1, \"iterations\": 2, \"enabled\": 1}]", kStep, nullptr},
        {"no morphology", "morphology", kRemove, "",
         [](const Settings& s, auto&) { EXPECT_TRUE(s.morphology.empty()); }},
        {"no rois", "rois", kRemove, "", [](auto&, const auto& r) { EXPECT_TRUE(r.empty()); }},
        {"duplicate and outside regions load", "rois",
         "[{\"id\": 1, \"x\": -5, \"y\": 0, \"width\": 99999, \"height\": 1}, "
         "{\"id\": 1, \"x\": 0, \"y\": 0, \"width\": 1, \"height\": 1}]",
         "", [](auto&, const auto& r) { EXPECT_EQ(r.size(), 2u); }},
        {"four hsv_lower values", "hsv_lower", "[1, 2, 3, 4]", kHsvCount, nullptr},
        {"no hsv_upper", "hsv_upper", kRemove, kHsvCount, nullptr},
        {"hsv count before invalid settings", "hsv_upper", "[1, 2]", kHsvCount, nullptr},
        {"version 2", "version", "2", kVersion, nullptr},
        {"no version", "version", kRemove, kVersion, nullptr},
        {"version as a string", "version", "\"1\"", kVersion, nullptr},
        {"no video", "video", kRemove, "Project has no video path.", nullptr},
        {"empty video", "video", "\"\"", "Project has no video path.", nullptr},
        {"video as a number", "video", "5", "Project has no video path.", nullptr},
        {"five regions", "rois", fiveRegions, kRegions, nullptr},
        {"true and false literals", "morphology",
         "[{\"operation\": 0, \"shape\": 0, \"size\": 3, \"iterations\": 1, \"enabled\": false}]",
         "", [](const Settings& s, auto&) { EXPECT_FALSE(s.morphology.at(0).enabled); }},
        {"reals in int fields are rounded", "start_frame", "4.0", "",
         [](const Settings& s, auto&) { EXPECT_EQ(s.startFrame, 4); }},
        // Wrong types: OpenCV would read a string or a collection as INT_MAX or DBL_MAX, or
        // assert when asked for a key of something that is not a map.
        {"rois as a number", "rois", "5", "Project entry \"rois\" must be a list of objects.",
         nullptr},
        {"rois holding numbers", "rois", "[1, 2]",
         "Project entry \"rois\" must be a list of objects.", nullptr},
        {"rois as an object", "rois", "{\"id\": 1}",
         "Project entry \"rois\" must be a list of objects.", nullptr},
        {"morphology as a string", "morphology", "\"open\"",
         "Project entry \"morphology\" must be a list of objects.", nullptr},
        {"hsv_lower as a string", "hsv_lower", "\"1, 2, 3\"", kHsvCount, nullptr},
        {"hsv_lower as a map", "hsv_lower", "{\"h\": 1, \"s\": 2, \"v\": 3}", kHsvCount, nullptr},
        {"hsv_lower holding a string", "hsv_lower", "[1, \"2\", 3]", kHsvCount, nullptr},
        {"hsv_lower holding a list", "hsv_lower", "[1, [2], 3]", kHsvCount, nullptr},
        {"min_blob_area as a string", "min_blob_area", "\"50\"",
         "Project entry \"min_blob_area\" must be a number.", nullptr},
        {"detection as a list", "detection", "[0]", "Project entry \"detection\" must be a number.",
         nullptr},
        {"background as a number", "background", "3",
         "Project entry \"background\" must be an object.", nullptr},
        {"history as a string", "background",
         "{\"algorithm\": 0, \"from_frame\": 0, \"to_frame\": 9, \"history\": \"500\", "
         "\"threshold\": 16, \"shadows\": 1}",
         "Project entry \"background.history\" must be a number.", nullptr},
        {"region width as a map", "rois",
         "[{\"id\": 1, \"x\": 0, \"y\": 0, \"width\": {}, \"height\": 1}]",
         "Project entry \"rois.width\" must be a number.", nullptr},
        // The optional scale: a map of a positive number and a known unit, or nothing.
        {"a scale", "scale", "{\"pixels_per_unit\": 12.4, \"unit\": \"cm\"}", "",
         [](const Settings& s, auto&) {
             EXPECT_EQ(s.scale.pixelsPerUnit, 12.4);
             EXPECT_EQ(s.scale.unit, "cm");
         }},
        {"a whole number of pixels per inch", "scale",
         "{\"unit\": \"in\", \"pixels_per_unit\": 96}", "",
         [](const Settings& s, auto&) {
             EXPECT_EQ(s.scale.pixelsPerUnit, 96.0);
             EXPECT_EQ(s.scale.unit, "in");
         }},
        {"no scale", "scale", kRemove, "",
         [](const Settings& s, auto&) {
             EXPECT_EQ(s.scale.pixelsPerUnit, 0.0);
             EXPECT_EQ(s.scale.unit, "");
         }},
        {"scale as a number", "scale", "12.4", kScaleShape, nullptr},
        {"scale as a list", "scale", "[12.4, \"cm\"]", kScaleShape, nullptr},
        {"scale without a unit", "scale", "{\"pixels_per_unit\": 12.4}", kScaleShape, nullptr},
        {"scale without pixels", "scale", "{\"unit\": \"cm\"}", kScaleShape, nullptr},
        {"scale of zero", "scale", "{\"pixels_per_unit\": 0, \"unit\": \"cm\"}", kScale, nullptr},
        {"scale of zero without a unit", "scale", "{\"pixels_per_unit\": 0, \"unit\": \"\"}",
         kScale, nullptr},
        {"negative scale", "scale", "{\"pixels_per_unit\": -2.5, \"unit\": \"mm\"}", kScale,
         nullptr},
        {"scale as a string", "scale", "{\"pixels_per_unit\": \"12\", \"unit\": \"cm\"}",
         "Project entry \"scale.pixels_per_unit\" must be a number.", nullptr},
        {"unknown unit", "scale", "{\"pixels_per_unit\": 12.4, \"unit\": \"km\"}", kUnit, nullptr},
        {"empty unit", "scale", "{\"pixels_per_unit\": 12.4, \"unit\": \"\"}", kUnit, nullptr},
        {"unit as a number", "scale", "{\"pixels_per_unit\": 12.4, \"unit\": 2}",
         "Project entry \"scale.unit\" must be a text.", nullptr},
        // Huge lists are refused after looking at a handful of elements.
        {"huge rois", "rois", repeated("{\"id\": 1}", 200000), kRegions, nullptr},
        {"huge morphology", "morphology", repeated("{}", 200000), "Use at most 32 mask operations.",
         nullptr},
        {"huge hsv_lower", "hsv_lower", repeated("1", 200000), kHsvCount, nullptr},
    };
    fixtures::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / "case.json";
        writeText(file, projectJson(c.key, c.json));
        Outputs out;
        EXPECT_EQ(load(file, out), c.message == kVersion ? kVersion + file.string() : c.message);
        if (!c.message.empty())
            out.expectUntouched();
        else if (c.check)
            c.check(out.settings, out.regions);
    }
}

TEST(ProjectFile, InvalidSettingBeatsTooManyRegions) {
    fixtures::TempDir dir;
    std::string text = projectJson(
        "rois", repeated("{\"id\": 1, \"x\": 0, \"y\": 0, \"width\": 1, \"height\": 1}", 5));
    text.replace(text.find("\"frame_step\": 3"), 15, "\"frame_step\": 0");
    writeText(dir / "p.json", text);
    Outputs out;
    EXPECT_EQ(load(dir / "p.json", out), kFrames);
    out.expectUntouched();
}

TEST(ProjectFile, VideoPathIsResolvedAgainstProjectFolder) {
    fixtures::TempDir dir;
    fs::create_directories(dir / "data" / "p");
    struct Case {
        std::string stored;
        fs::path expected;
    };
    const std::vector<Case> cases = {
        {"clip.mp4", dir / "data" / "p" / "clip.mp4"},
        {(dir / "data" / "p" / ".." / "v" / "clip.mp4").string(), dir / "data" / "v" / "clip.mp4"},
        {"../v/./clip.mp4", dir / "data" / "v" / "clip.mp4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        writeText(dir / "data" / "p" / "set.json", projectJson("video", "\"" + c.stored + "\""));
        Outputs out;
        ASSERT_EQ(load(dir / "data" / "p" / "set.json", out), "");
        EXPECT_EQ(out.video, c.expected.string()); // the video itself need not exist
    }
}

TEST(ProjectFile, ProjectPathWithoutFolderResolvesAgainstCurrentFolder) {
    fixtures::TempDir dir;
    writeText(dir / "set.json", projectJson());
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    Outputs out;
    const std::string message = load("set.json", out);
    fs::current_path(before);
    EXPECT_EQ(message, "");
    EXPECT_EQ(out.video, (dir / "clip.avi").string());
}

// Files that are not projects at all: a message, never a crash, and nothing changed.
TEST(ProjectFile, BrokenFilesAreRefused) {
    fixtures::TempDir dir;
    const std::string full = projectJson();
    struct Case {
        const char* name;
        std::string text;
        std::string message; // "" = any message; "<parse>" = OpenCV's parse error, with the file
    };
    const std::vector<Case> cases = {
        {"truncated JSON", full.substr(0, full.size() / 2), "<parse>"},
        {"malformed JSON", "{\"version\": 1,, }", ""},
        {"null value", "{\"version\": null}", "<parse>"},
        {"stray closers", "{\"version\": 1]]]]}", "<parse>"},
        {"empty file", "", kNotJson},
        {"not a storage format", "version = 1\n", kNotJson},
        {"leading white space", " " + full, kNotJson},
        {"binary noise", std::string("\x89PNG\r\n\x1a\n\0\0\0", 11), kNotJson},
        // YAML and XML go to OpenCV's other readers: found by fuzzing, the YAML one loops
        // forever on this input and the XML one dereferences a null pointer on these.
        {"YAML", "%YAML:1.0\n---\nversion: 1\nvideo: clip.avi\n", kNotJson},
        {"YAML that hangs OpenCV",
         "%YAML:1.0\n---\xefvers\xab\xab: 16.\nro:\n   --\xff\xff\xff\xff----- {id: 1, x: 0, y: "
         "0, width: 1id: 1, x: 0, y: 10 }\n",
         kNotJson},
        {"XML that crashes OpenCV", "<?xml vion=   ", kNotJson},
        {"XML with NUL bytes",
         "<?xml version=" + std::string(86, '\0') +
             std::string("%\"\0"
                         "1Y/",
                         6),
         kNotJson},
        {"NUL byte in JSON", full.substr(0, 20) + std::string(1, '\0') + full.substr(20),
         "Project file is not a text file."},
        {"deeply nested JSON",
         "{\"version\": 1, \"x\": " + std::string(200000, '[') + std::string(200000, ']') + "}",
         kDeep},
        {"deep nesting behind stray closers",
         "{\"version\": 1, \"x\": " + std::string(100, ']') + std::string(200000, '[') + "}",
         kDeep},
        {"depth 64 is parsed", "{\"x\": " + std::string(63, '[') + std::string(63, ']') + "}",
         kVersion},
        {"brackets inside the video path are not nesting",
         projectJson("video", "\"" + std::string(100, '[') + "clip.avi\""), "<loads>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(dir / "bad.json", c.text);
        Outputs out;
        const std::string message = load(dir / "bad.json", out);
        if (c.message == "<loads>") {
            EXPECT_EQ(message, "");
            continue;
        }
        if (c.message.empty())
            EXPECT_NE(message, "");
        else if (c.message == "<parse>")
            EXPECT_EQ(
                message.rfind("Cannot read project: " + (dir / "bad.json").string() + " (line ", 0),
                0u)
                << message;
        else
            EXPECT_EQ(message,
                      c.message == kVersion ? kVersion + (dir / "bad.json").string() : c.message);
        out.expectUntouched();
    }
}

// ---------------------------------------------------------------------------------------------
// Files from other JSON writers
// ---------------------------------------------------------------------------------------------

// Scripts write projects too. Python's json.dump, with its defaults, escapes every character
// beyond ASCII as \uXXXX, those beyond U+FFFF as a surrogate pair, and writes one line with no
// line break at the end. This file is the exact output of
//   python3 -c 'import json,sys; json.dump({"version": 1, "video": "/data/M\u00e4use/\u96ea\u2603
//   \U0001d11e clip.avi", "detection": 0, "hsv_lower": [0, 0, 200], "hsv_upper": [179, 60, 255],
//   "min_blob_area": 25.0, "start_frame": 0, "frame_step": 2, "match_distance": 40.0,
//   "max_lost_frames": 5, "morphology": [], "rois": [{"id": 1, "x": 0, "y": 0, "width": 160,
//   "height": 120}], "notiz_\u00fc": "Gr\u00fc\u00dfe"}, sys.stdout)'
// (Python 3.11), and the video path's UTF-8 bytes that of
//   python3 -c 'print("/data/M\u00e4use/\u96ea\u2603 \U0001d11e clip.avi".encode())'
TEST(ProjectFile, WrittenByPythonsJsonDumpLoadsAndSavesAsPlainUtf8) {
    const std::string python =
        R"({"version": 1, "video": "/data/M\u00e4use/\u96ea\u2603 \ud834\udd1e clip.avi", )"
        R"("detection": 0, "hsv_lower": [0, 0, 200], "hsv_upper": [179, 60, 255], )"
        R"("min_blob_area": 25.0, "start_frame": 0, "frame_step": 2, "match_distance": 40.0, )"
        R"("max_lost_frames": 5, "morphology": [], "rois": [{"id": 1, "x": 0, "y": 0, )"
        R"("width": 160, "height": 120}], "notiz_\u00fc": "Gr\u00fc\u00dfe"})";
    const std::string video =
        "/data/M\xc3\xa4use/\xe9\x9b\xaa\xe2\x98\x83 \xf0\x9d\x84\x9e clip.avi";
    fixtures::TempDir dir;
    writeText(dir / "script.json", python);
    Outputs out;
    ASSERT_EQ(load(dir / "script.json", out), "");
    EXPECT_EQ(out.video, video);
    EXPECT_EQ(out.settings.hsvLower, cv::Scalar(0, 0, 200, 0));
    EXPECT_EQ(out.settings.frameStep, 2);
    ASSERT_EQ(out.regions.size(), 1u);
    EXPECT_EQ(out.regions[0].width, 160);

    analysis::saveProject((dir / "saved.json").string(), out.video, out.settings, out.regions);
    const std::string saved = readText(dir / "saved.json");
    EXPECT_NE(saved.find("\"" + video + "\""), std::string::npos) << saved;
    EXPECT_EQ(saved.find("\\u"), std::string::npos) << saved;
    Outputs again;
    ASSERT_EQ(load(dir / "saved.json", again), "");
    EXPECT_EQ(again.video, video);
}

// Every \u escape in the video path stands for its character, whatever it is: the ones the
// parser would take for the end of the string or for an escape of its own, control characters,
// both cases of hex digits, and the escaped solidus that some writers put before every "/".
TEST(ProjectFile, EscapesLoadAsTheTextTheyStandFor) {
    const struct {
        const char* name;
        std::string json; // the path's text in the file, between the quotes
        std::string path; // the path it must load as
    } cases[] = {
        {"two bytes", R"(/v/M\u00e4use.avi)", "/v/M\xc3\xa4use.avi"},
        {"upper-case hex", R"(/v/\u00C4\u00c4.avi)", "/v/\xc3\x84\xc3\x84.avi"},
        {"three bytes", R"(/v/\u20ac.avi)", "/v/\xe2\x82\xac.avi"},
        {"surrogate pair", R"(/v/\uD83D\uDE00.avi)", "/v/\xf0\x9f\x98\x80.avi"},
        {"last code point", R"(/v/\udbff\udfff.avi)", "/v/\xf4\x8f\xbf\xbf.avi"},
        {"quote", R"(/v/\u0022q\u0022.avi)", "/v/\"q\".avi"},
        {"quote at the end", R"(/v/q\u0022)", "/v/q\""},
        {"backslash", R"(/v/a\u005cb\u005C.avi)", "/v/a\\b\\.avi"},
        {"line feed, tab, carriage return", R"(/v/a\u000ab\u0009c\u000d.avi)", "/v/a\nb\tc\r.avi"},
        {"backspace, form feed", R"(/v/\u0008\u000c.avi)", "/v/\b\f.avi"},
        {"other controls", R"(/v/\u0001\u001f\u007f.avi)", "/v/\x01\x1f\x7f.avi"},
        {"escaped solidus", R"(\/v\/clip.avi)", "/v/clip.avi"},
        // A lone \udc80 to \udcff is a byte of a path that is no UTF-8 (Python's surrogateescape);
        // as the low half of a pair it is part of a character like any other.
        {"a Latin-1 byte", R"(/v/caf\udce9.avi)", "/v/caf\xe9.avi"},
        {"the first and last such byte", R"(/v/\udc80\uDCFF.avi)", "/v/\x80\xff.avi"},
        {"a pair ending in such an escape", R"(/v/\ud83d\udce9.avi)", "/v/\xf0\x9f\x93\xa9.avi"},
        {"escaped backslash before u", R"(/v/\\u00e4.avi)", "/v/\\u00e4.avi"},
        {"short escapes kept", R"(/v/\"\\\t.avi)", "/v/\"\\\t.avi"},
    };
    fixtures::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(dir / "p.json", projectJson("video", "\"" + c.json + "\""));
        Outputs out;
        ASSERT_EQ(load(dir / "p.json", out), "");
        EXPECT_EQ(out.video, c.path);
    }

    // Keys are strings as well.
    std::string text = projectJson("frame_step", "7");
    text.replace(text.find("\"frame_step\""), 12, R"("frame\u005fstep")");
    writeText(dir / "p.json", text);
    Outputs out;
    ASSERT_EQ(load(dir / "p.json", out), "");
    EXPECT_EQ(out.settings.frameStep, 7);
}

// A broken escape is refused with the file and the place of its backslash: line and column,
// counted in characters (the "\u00e4" before one is one character). The video path's text starts
// in column 15 of line 3.
TEST(ProjectFile, BrokenEscapesAreRefusedWithTheirPlace) {
    const std::string hex = "\\u must be followed by four hexadecimal digits";
    const struct {
        const char* name;
        std::string json;
        int column;
        std::string problem;
    } cases[] = {
        {"two hex digits", R"(\u12.avi)", 15, hex},
        {"not hex", R"(\u12g4.avi)", 15, hex},
        {"after a two-byte character", "\xc3\xa4\\u00", 16, hex},
        {"after an escaped one", R"(a\u00e4b\u00)", 23, hex},
        {"high surrogate alone", R"(a\ud83d.avi)", 16, "lone surrogate \\ud83d"},
        {"high surrogate before a letter", R"(a\uD83D\u0041)", 16, "lone surrogate \\uD83D"},
        {"two high surrogates", R"(\ud83d\ud83d)", 15, "lone surrogate \\ud83d"},
        {"low surrogate alone", R"(\ude00.avi)", 15, "lone surrogate \\ude00"},
        {"low surrogate of no byte", R"(\udc7f.avi)", 15, "lone surrogate \\udc7f"},
        {"NUL", R"(/v/\u0000.avi)", 18, "\\u0000 (a NUL character) is not allowed"},
    };
    fixtures::TempDir dir;
    const fs::path path = dir / "p.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(path, projectJson("video", "\"" + c.json + "\""));
        Outputs out;
        EXPECT_EQ(load(path, out), "Cannot read project: " + path.string() + " (line 3, column " +
                                       std::to_string(c.column) + "): " + c.problem);
        out.expectUntouched();
    }
    // Cut off within the escape, at the end of the file.
    writeText(path, R"({"version": 1, "video": "\u00)");
    Outputs out;
    EXPECT_EQ(load(path, out),
              "Cannot read project: " + path.string() + " (line 1, column 26): " + hex);
}

// OpenCV names a storage read from memory by its whole text when the text does not end with a
// line break, as json.dump's output does not; its parse errors then carried megabytes. The
// message names the file and the line, in a few dozen characters.
TEST(ProjectFile, ParseErrorsNameTheFileAndLineNotTheText) {
    const struct {
        const char* name;
        std::string text;
        std::string where;
    } cases[] = {
        // OpenCV keeps strings below 4096 characters.
        {"3 MB string on one line",
         "{\"version\": 1, \"video\": \"" + std::string(3u << 20, 'x') + "\"}",
         " (line 1): string is too long"},
        {"3 MB of spaces, then no colon",
         "{\"version\": 1," + std::string(3u << 20, ' ') + "\"video\" \"a.avi\"}",
         " (line 1): Missing ':' between key and value"},
        {"a broken value on line 6", projectJson("hsv_upper", "[100, 200 250]"),
         " (line 6): Unexpected character"},
    };
    fixtures::TempDir dir;
    const fs::path path = dir / "p.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(path, c.text);
        Outputs out;
        const std::string message = load(path, out);
        EXPECT_EQ(message, "Cannot read project: " + path.string() + c.where);
        EXPECT_LT(message.size(), 200u);
        out.expectUntouched();
    }
}

// Anything but a regular file is refused for what it is before it is opened: reading a named
// pipe would wait for a writer for good. A link to a project is as good as the project.
TEST(ProjectFile, OnlyARegularFileIsOpened) {
    fixtures::TempDir dir;
    writeText(dir / "p.json", projectJson());
    fs::create_symlink(dir / "p.json", dir / "link.json");
    fixtures::makeFifo(dir / "fifo.json");
    fixtures::makeSocket(dir / "socket.json");
    fs::create_symlink(dir / "fifo.json", dir / "fifo-link.json");
    struct Case {
        fs::path path;
        std::string message; // "" when it loads
    };
    const Case cases[] = {
        {dir / "link.json", ""},
        {dir / "missing.json",
         "Cannot open project: " + (dir / "missing.json").string() + ": No such file or directory"},
        {dir.path(),
         "Cannot open project: " + dir.path().string() + " is a folder, not a regular file"},
        {dir / "fifo.json", "Cannot open project: " + (dir / "fifo.json").string() +
                                " is a named pipe, not a regular file"},
        {dir / "fifo-link.json", "Cannot open project: " + (dir / "fifo-link.json").string() +
                                     " is a named pipe, not a regular file"},
        {dir / "socket.json", "Cannot open project: " + (dir / "socket.json").string() +
                                  " is a socket, not a regular file"},
        {"/dev/null", "Cannot open project: /dev/null is a device, not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Outputs out;
        std::string message;
        fixtures::expectPrompt([&] { message = load(c.path, out); }, {dir / "fifo.json"});
        EXPECT_EQ(message, c.message);
        if (!c.message.empty())
            out.expectUntouched();
    }
}

// Permission bits do not stop root, so as root the load runs in a child that gives up its rights.
TEST(ProjectFile, AnUnreadableFileSaysWhy) {
    fixtures::TempDir dir;
    fs::permissions(dir.path(), fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
    const fs::path file = dir / "p.json";
    writeText(file, projectJson());
    fs::permissions(file, fs::perms::owner_write); // nobody may read it
    const auto attempt = [&] {
        Outputs out;
        return load(file, out) == "Cannot open project: " + file.string() + ": Permission denied"
                   ? 0
                   : 1;
    };
    EXPECT_EQ(fixtures::unprivileged(attempt), 0);
}

TEST(ProjectFile, OversizedFileIsRefused) {
    fixtures::TempDir dir;
    // A valid project followed by megabytes of padding inside an unknown key.
    std::string text = projectJson("rois", "[]");
    text.insert(text.rfind('}'), ", \"notes\": [" + std::string(5u << 20, ' ') + "]");
    writeText(dir / "big.json", text);
    Outputs out;
    EXPECT_EQ(load(dir / "big.json", out), "Project file is too large.");
    out.expectUntouched();
}

} // namespace
