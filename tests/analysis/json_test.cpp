// Every JSON file the engine writes (a project file, a run's "project.json" and "run_status.json")
// is read by Python's json module in its strict mode, a reader none of our code wrote, and gives
// back exactly the strings that went in, whatever they hold: apostrophes, quotes, backslashes,
// every control character, DEL, UTF-8 beyond the BMP, bytes that are no UTF-8 at all, and error
// texts far longer than OpenCV's writer takes. Text without such characters is written byte for
// byte as OpenCV's writer always wrote it, and files from before, with OpenCV's \' escape, still
// open.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core/persistence.hpp>

#include "analysis/analysis.h"
#include "analysis/internal.h"
#include "tests/support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using analysis::Result;
using analysis::Settings;
using fixtures::readText;
using fixtures::whiteObjects;
using fixtures::writeText;

// ---------------------------------------------------------------------------------------------
// Python as the reader
// ---------------------------------------------------------------------------------------------

// Reads each file as strict UTF-8 and parses it with json.loads in its default, strict mode (raw
// control characters and unknown escapes such as \' are refused), with NaN and Infinity refused
// too; then prints the string under the key path ("a/b") as "=" and the hex of its bytes as
// os.fsencode gives them (UTF-8, and a lone \udc80 to \udcff as the byte it escapes), or "!" and
// why it could not.
const char* const kReader = R"(
import json, os, sys

def refuse(name):
    raise ValueError(name + ' is not JSON')

args = sys.argv[1:]
for i in range(0, len(args), 2):
    try:
        with open(args[i], 'rb') as f:
            text = f.read().decode('utf-8')
        value = json.loads(text, parse_constant=refuse)
        for key in args[i + 1].split('/'):
            value = value[key]
        if not isinstance(value, str):
            raise TypeError('not a string: ' + repr(value))
        print('=' + os.fsencode(value).hex())
    except Exception as e:
        print('!' + ascii(e))
)";

struct Lookup {
    fs::path file;
    std::string key;
};

std::string hexOf(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const char c : bytes) {
        hex += digits[static_cast<unsigned char>(c) >> 4];
        hex += digits[static_cast<unsigned char>(c) & 0xf];
    }
    return hex;
}

// What Python reads at each lookup: "=" and the hex of the string, or "!" and Python's complaint.
// The files go to Python as arguments, never through a shell, whatever bytes their names hold.
std::vector<std::string> readWithPython(const std::vector<Lookup>& lookups) {
    // UTF-8 mode: os.fsencode is UTF-8 with surrogateescape whatever the locale.
    std::vector<std::string> args = {"-I", "-X", "utf8", "-c", kReader};
    for (const Lookup& l : lookups) {
        args.push_back(l.file.string());
        args.push_back(l.key);
    }
    const fixtures::CommandOutcome python = fixtures::runCommand("python3", args);
    if (python.exitCode != 0) {
        ADD_FAILURE() << "python3 failed (exit code " << python.exitCode << "): " << python.err
                      << python.out;
        return {};
    }
    const std::string& text = python.out;
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1)
        lines.push_back(text.substr(start, end - start));
    EXPECT_EQ(lines.size(), lookups.size()) << text;
    lines.resize(lookups.size());
    return lines;
}

// Expects Python to read `expected` at each lookup.
struct Expectation {
    std::string what; // for the failure message
    Lookup lookup;
    std::string expected;
};

void expectPythonReads(const std::vector<Expectation>& expectations) {
    std::vector<Lookup> lookups;
    for (const Expectation& e : expectations)
        lookups.push_back(e.lookup);
    const std::vector<std::string> read = readWithPython(lookups);
    for (size_t i = 0; i < expectations.size() && i < read.size(); ++i)
        EXPECT_EQ(read[i], "=" + hexOf(expectations[i].expected))
            << expectations[i].what << ", \"" << expectations[i].lookup.key << "\" of "
            << expectations[i].lookup.file.filename() << ":\n"
            << readText(expectations[i].lookup.file);
}

// ---------------------------------------------------------------------------------------------
// The strings
// ---------------------------------------------------------------------------------------------

struct Text {
    std::string name;
    std::string text;
};

// Names in bytes that are not (all) well-formed UTF-8, as a file system takes them: a name from a
// Latin-1 system, and each way a byte sequence can fail to be UTF-8 by Unicode's rules.
std::vector<Text> notUtf8Texts() {
    return {
        {"Latin-1", "caf\xe9"},
        {"lone continuation bytes", "a\x80\xbf"
                                    "b"},
        {"overlong solidus", "a\xc0\xaf"
                             "b"},
        {"overlong in three bytes", "\xe0\x80\xaf"},
        {"lead bytes of overlong forms", "\xc0\xc1"},
        {"encoded surrogate", "\xed\xa0\x80"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80"},
        {"F5 to FF", "\xf5\xf6\xf7\xf8\xf9\xfa\xfb\xfc\xfd\xfe\xff"},
        {"cut at the end", "euro \xe2\x82"},
        {"cut before ASCII", "\xf0\x9f\x90"
                             "x"},
        // é, a Latin-1 é, a fish, FF, the euro sign: only the two lone bytes are escaped.
        {"valid text mixed in", "\xc3\xa9\xe9\xf0\x9f\x90\x9f\xff\xe2\x82\xac"},
        {"the text of an escape", "\\udce9"},
    };
}

// What a folder or file name can hold besides the plain letters: each of these has broken a
// strict reader, or could.
std::vector<Text> awkwardTexts() {
    std::vector<Text> texts = {
        {"apostrophe", "Kim's"},
        {"quote", "say \"cheese\""},
        {"backslash", "a\\b\\"},
        {"DEL", "a\x7f"
                "b"},
        {"non-ASCII", "caf\xc3\xa9 \xc3\xbc"},   // "café ü"
        {"outside the BMP", "\xf0\x9f\x90\x9f"}, // U+1F41F, a fish
    };
    for (int c = 0x01; c < 0x20; ++c) {
        char name[32];
        std::snprintf(name, sizeof name, "control 0x%02x", c);
        texts.push_back({name, std::string("a") + static_cast<char>(c) + "b"});
    }
    const std::vector<Text> bytes = notUtf8Texts();
    texts.insert(texts.end(), bytes.begin(), bytes.end());
    return texts;
}

// A path of `length` bytes that holds an apostrophe and an escape character, in folders of at
// most 200 bytes each (a file system takes at most 255 per name).
std::string longPath(size_t length) {
    std::string path = "/data/Kim's videos/\x1b[31mred";
    while (path.size() + 201 < length)
        path += "/" + std::string(200, 'd');
    path += "/" + std::string(length - path.size() - 1, 'f');
    return path;
}

// ---------------------------------------------------------------------------------------------
// Project file
// ---------------------------------------------------------------------------------------------

TEST(StrictJson, ProjectFileGivesBackEveryVideoPath) {
    fixtures::TempDir dir;
    std::vector<Expectation> expectations;
    std::vector<std::string> videos;
    const std::vector<Text> texts = awkwardTexts();
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string video = "/data/" + texts[i].text + " videos/clip.avi";
        const fs::path file = dir / ("p" + std::to_string(i) + ".json");
        analysis::saveProject(file.string(), video, whiteObjects(), {{1, 0, 0, 8, 8}});
        expectations.push_back({texts[i].name, {file, "video"}, video});
        videos.push_back(video);
    }
    // The longest path a project file takes, with characters that are escaped.
    const std::string longest = longPath(4095);
    analysis::saveProject((dir / "long.json").string(), longest, whiteObjects(), {});
    expectations.push_back({"longest path", {dir / "long.json", "video"}, longest});
    videos.push_back(longest);
    expectPythonReads(expectations);

    // And the program's own loader reads each back as it was.
    for (size_t i = 0; i < expectations.size(); ++i) {
        SCOPED_TRACE(expectations[i].what);
        std::string video;
        Settings settings;
        std::vector<analysis::Region> regions;
        ASSERT_NO_THROW(
            analysis::loadProject(expectations[i].lookup.file.string(), video, settings, regions));
        EXPECT_EQ(video, videos[i]);
        EXPECT_EQ(settings.hsvLower, whiteObjects().hsvLower);
    }
}

// The golden text is what saveProject wrote for the first path while OpenCV 4.6's writer wrote
// the strings too: text that needs no \u escape and holds no apostrophe still comes out byte for
// byte the same. An apostrophe is written plain where OpenCV wrote \', the other control
// characters as \u escapes where it wrote the raw bytes, and each byte that is no UTF-8 as \udcXX
// where it wrote the raw byte.
TEST(StrictJson, ProjectTextIsOpenCVsLayout) {
    Settings s;
    s.source = analysis::BackgroundModel;
    s.hsvLower = cv::Scalar(10.5, 20, 30, 7);
    s.hsvUpper = cv::Scalar(170, 250, 200, 9);
    s.background = {analysis::KNN, 3, 42, 250, 123.456789, false};
    s.morphology = {{2, 1, 5, 2, true}};
    s.minArea = 0.1;
    s.startFrame = 7;
    s.frameStep = 3;
    s.matchDistance = 1.0 / 3.0;
    s.maxLostFrames = 0;
    const auto golden = [](const std::string& video) {
        return "{\n"
               "    \"version\": 1,\n"
               "    \"video\": \"" +
               video +
               "\",\n"
               "    \"detection\": 1,\n"
               "    \"hsv_lower\": [ 1.0500000000000000e+01, 20.0, 30.0 ],\n"
               "    \"hsv_upper\": [ 170.0, 250.0, 200.0 ],\n"
               "    \"min_blob_area\": 1.0000000000000001e-01,\n"
               "    \"start_frame\": 7,\n"
               "    \"frame_step\": 3,\n"
               "    \"match_distance\": 3.3333333333333331e-01,\n"
               "    \"max_lost_frames\": 0,\n"
               "    \"background\": {\n"
               "        \"algorithm\": 1,\n"
               "        \"from_frame\": 3,\n"
               "        \"to_frame\": 42,\n"
               "        \"history\": 250,\n"
               "        \"threshold\": 1.2345678900000000e+02,\n"
               "        \"shadows\": 0\n"
               "    },\n"
               "    \"morphology\": [\n"
               "        {\n"
               "            \"operation\": 2,\n"
               "            \"shape\": 1,\n"
               "            \"size\": 5,\n"
               "            \"iterations\": 2,\n"
               "            \"enabled\": 1\n"
               "        }\n"
               "    ],\n"
               "    \"rois\": [\n"
               "        {\n"
               "            \"id\": 3,\n"
               "            \"x\": 0,\n"
               "            \"y\": 0,\n"
               "            \"width\": 10,\n"
               "            \"height\": 20\n"
               "        }\n"
               "    ]\n"
               "}\n";
    };
    const struct {
        std::string video; // the path as given
        std::string json;  // as it stands between the quotes
    } cases[] = {
        {"/data/tab\there \"q\" \\ caf\xc3\xa9.avi",
         "/data/tab\\there \\\"q\\\" \\\\ caf\xc3\xa9.avi"},
        {"/data/Kim's videos/clip.avi", "/data/Kim's videos/clip.avi"},
        {"/data/a\x01\x1b\x7f.avi", "/data/a\\u0001\\u001b\\u007f.avi"},
        // A Latin-1 é, then é in UTF-8, an overlong "/" and a cut euro sign.
        {"/data/caf\xe9 \xc3\xa9\xc0\xaf\xe2\x82",
         "/data/caf\\udce9 \xc3\xa9\\udcc0\\udcaf\\udce2\\udc82"},
    };
    fixtures::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        analysis::saveProject((dir / "p.json").string(), c.video, s, {{3, 0, 0, 10, 20}});
        EXPECT_EQ(readText(dir / "p.json"), golden(c.json));
    }
}

// Project files saved while OpenCV's writer wrote the strings too hold its \' for an apostrophe;
// they still open. This is such a file, byte for byte (é in UTF-8).
TEST(StrictJson, OldProjectFilesWithEscapedApostrophesStillOpen) {
    const std::string old = R"({
    "version": 1,
    "video": "/data/Kim\'s videos/tab\there \"q\" \\ )"
                            "\xc3\xa9"
                            R"(.avi",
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
    fixtures::TempDir dir;
    writeText(dir / "old.json", old);
    std::string video;
    Settings settings;
    std::vector<analysis::Region> regions;
    ASSERT_NO_THROW(analysis::loadProject((dir / "old.json").string(), video, settings, regions));
    EXPECT_EQ(video, "/data/Kim's videos/tab\there \"q\" \\ \xc3\xa9.avi");
    EXPECT_EQ(settings.background.threshold, 123.456789);
    ASSERT_EQ(regions.size(), 2u);
    EXPECT_EQ(regions[1].height, 8);
}

// ---------------------------------------------------------------------------------------------
// run_status.json
// ---------------------------------------------------------------------------------------------

TEST(StrictJson, StatusTextGivesBackEveryString) {
    std::vector<Text> texts = awkwardTexts();
    // Besides what a path may hold, an error text may hold anything: text OpenCV's writer took for
    // the start or end of a collection or for a string already quoted, a NUL, and more than the
    // 4096 bytes that writer takes, quoting a path of some 4,040 bytes twice.
    const std::string path = longPath(4040);
    const std::vector<Text> more = {
        {"empty", ""},
        {"NUL", std::string("a\0b", 3)},
        {"in apostrophes", "'quoted'"},
        {"one apostrophe", "'"},
        {"in quotes", "\"quoted\""},
        {"opening bracket", "[list"},
        {"opening brace", "{map"},
        {"closing bracket", "]"},
        {"closing brace", "}"},
        {"escaped bracket", "\\[x"},
        {"colon after brace", "{:"},
        {"long error",
         "filesystem error: cannot copy: File name too long [" + path + "] [" + path + ".copy]"},
    };
    texts.insert(texts.end(), more.begin(), more.end());
    ASSERT_GT(texts.back().text.size(), 8000u);

    fixtures::TempDir dir;
    std::vector<Expectation> expectations;
    for (size_t i = 0; i < texts.size(); ++i) {
        Result r;
        r.runFolder = dir.path().string();
        r.videoPath = texts[i].text;
        r.tracking = true;
        r.fps = 25.0;
        r.processedFrames = {0, 1};
        const fs::path file = dir / ("status" + std::to_string(i) + ".json");
        std::string text;
        ASSERT_NO_THROW(text = analysis::detail::statusText(r, "failed", texts[i].text))
            << texts[i].name;
        writeText(file, text);
        expectations.push_back({texts[i].name, {file, "status"}, "failed"});
        expectations.push_back({texts[i].name, {file, "video"}, texts[i].text});
        expectations.push_back({texts[i].name, {file, "error"}, texts[i].text});
    }
    expectPythonReads(expectations);
}

// The engine reads the frames a status file records back whatever its strings hold (a failed
// run's line in the batch program's output takes its frames from there): escapes of bytes that
// are no UTF-8 and of control characters included. A folder without the file records none.
TEST(StrictJson, RecordedFramesComeBackWhateverThePath) {
    const std::vector<Text> texts = awkwardTexts();
    fixtures::TempDir dir;
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i].name);
        Result r;
        r.runFolder = (dir / ("run" + std::to_string(i))).string();
        fs::create_directory(r.runFolder);
        r.videoPath = texts[i].text;
        r.processedFrames.assign(i + 1, 0);
        analysis::detail::statusFile(r, "failed", texts[i].text);
        EXPECT_EQ(analysis::recordedFrames(r.runFolder), static_cast<int>(i + 1));
    }
    EXPECT_EQ(analysis::recordedFrames((dir / "none").string()), -1);
}

// For text without escapes the status text is OpenCV's own (what the old status writer produced),
// byte for byte; an apostrophe is the one difference where OpenCV wrote \'.
TEST(StrictJson, StatusTextIsOpenCVsLayout) {
    const auto openCV = [](const Result& r, const std::string& status, const std::string& error) {
        cv::FileStorage storage(
            "", cv::FileStorage::WRITE | cv::FileStorage::MEMORY | cv::FileStorage::FORMAT_JSON,
            "");
        storage << "status" << status;
        storage << "video" << r.videoPath;
        storage << "processed_frames" << static_cast<int>(r.processedFrames.size());
        storage << "tracking" << (r.tracking ? 1 : 0);
        storage << "fps" << r.fps;
        storage << "error" << error;
        return storage.releaseAndGetString();
    };
    const struct {
        std::string video, status, error;
        double fps;
    } cases[] = {
        {"", "running", "", 25.0},
        {"/videos/a \"quoted\" clip \\ caf\xc3\xa9.avi", "truncated",
         "The video ended or could not be decoded at frame 5.", 29.97},
        {"/v/tab\there/new\nline\r\b\f.avi", "failed", "line one\nline two", 1e-3},
        {"/v/Kim's videos/clip.avi", "failed", "Cannot write /v/Kim's videos/x.csv", 30.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.video);
        Result r;
        r.videoPath = c.video;
        r.fps = c.fps;
        r.tracking = c.status == "failed";
        r.processedFrames = {0, 5, 10};
        std::string expected = openCV(r, c.status, c.error);
        for (size_t at; (at = expected.find("\\'")) != std::string::npos;)
            expected.erase(at, 1);
        EXPECT_EQ(analysis::detail::statusText(r, c.status, c.error), expected);
    }

    // The file holds exactly that text.
    fixtures::TempDir dir;
    Result r;
    r.runFolder = dir.path().string();
    r.videoPath = "/v/Kim's \x1b videos/clip.avi";
    analysis::detail::statusFile(r, "cancelled", "");
    EXPECT_EQ(readText(dir / "run_status.json"), analysis::detail::statusText(r, "cancelled", ""));
}

// ---------------------------------------------------------------------------------------------
// A real run's folder
// ---------------------------------------------------------------------------------------------

// Runs a colour analysis with masks of `video` that fails at the mask of frame 1 (a folder stands
// in its place, put there at the first progress report). Returns what it threw; `runFolder` is
// the run's folder.
std::string runFailingAtSecondMask(const fs::path& video, fs::path& runFolder) {
    std::atomic<bool> cancel{false};
    return fixtures::messageOf([&] {
        analysis::run(video.string(), whiteObjects(), {}, true, true, cancel, [&](float) {
            if (!runFolder.empty())
                return;
            const fs::path analysisFolder =
                video.parent_path() / (video.stem().string() + "_analysis");
            for (const auto& entry : fs::directory_iterator(analysisFolder))
                runFolder = entry.path();
            fs::create_directories(runFolder / "roi_0" / "masks" / "mask_frame_00001.png");
        });
    });
}

// A video in a folder named like "Kim's videos", one per string: the run's "project.json" and its
// "run_status.json" ("failed", with an error that quotes the path) give back the path and the
// error to Python, and the program's own loader reads "project.json" back.
TEST(StrictJson, RunFolderFilesGiveBackThePathAndTheError) {
    fixtures::TempDir dir;
    const fs::path clip = dir / "clip.avi";
    fixtures::writeMovingSquare(clip, 3, {64, 48}, 8, 8, 8, 16);
    std::vector<Expectation> expectations;
    std::vector<std::pair<fs::path, std::string>> projects; // file, video path
    const std::vector<Text> texts = awkwardTexts();
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i].name);
        const fs::path folder = dir / ("Kim's " + texts[i].text + " videos");
        fs::create_directories(folder);
        const fs::path video = folder / "clip.avi";
        fs::copy_file(clip, video);
        fs::path runFolder;
        const std::string thrown = runFailingAtSecondMask(video, runFolder);
        ASSERT_FALSE(runFolder.empty());
        const std::string tail = "\nRun folder: " + runFolder.string();
        ASSERT_GT(thrown.size(), tail.size());
        ASSERT_EQ(thrown.substr(thrown.size() - tail.size()), tail) << thrown;
        const std::string error = thrown.substr(0, thrown.size() - tail.size());
        EXPECT_NE(error.find(folder.string()), std::string::npos) << error;

        const std::string path = fs::absolute(video).string();
        expectations.push_back({texts[i].name, {runFolder / "project.json", "video"}, path});
        expectations.push_back(
            {texts[i].name, {runFolder / "run_status.json", "status"}, "failed"});
        expectations.push_back({texts[i].name, {runFolder / "run_status.json", "video"}, path});
        expectations.push_back({texts[i].name, {runFolder / "run_status.json", "error"}, error});
        projects.emplace_back(runFolder / "project.json", path);
    }
    expectPythonReads(expectations);

    for (const auto& [file, path] : projects) {
        std::string video;
        Settings settings;
        std::vector<analysis::Region> regions;
        ASSERT_NO_THROW(analysis::loadProject(file.string(), video, settings, regions)) << path;
        EXPECT_EQ(video, path);
    }
}

// A video named in Latin-1, "caf\xe9.avi", runs to its end; its run folder's "project.json" and
// "run_status.json" are strict UTF-8 that Python reads, and os.fsencode of the path read is the
// path's bytes. The program's own loader reads the same bytes back from "project.json".
TEST(StrictJson, RunOfAVideoWhoseNameIsNoUtf8) {
    fixtures::TempDir dir;
    const fs::path video = dir / "caf\xe9.avi";
    fixtures::writeMovingSquare(dir / "clip.avi", 3, {64, 48}, 8, 8, 8, 16);
    fs::rename(dir / "clip.avi", video);
    std::atomic<bool> cancel{false};
    Result result;
    ASSERT_NO_THROW(
        result = analysis::run(video.string(), whiteObjects(), {}, true, true, cancel, nullptr));
    const fs::path runFolder(result.runFolder);
    EXPECT_EQ(runFolder.parent_path(), dir / "caf\xe9_analysis");
    expectPythonReads({{"project", {runFolder / "project.json", "video"}, video.string()},
                       {"status", {runFolder / "run_status.json", "status"}, "complete"},
                       {"video", {runFolder / "run_status.json", "video"}, video.string()}});
    std::string loaded;
    Settings settings;
    std::vector<analysis::Region> regions;
    ASSERT_NO_THROW(
        analysis::loadProject((runFolder / "project.json").string(), loaded, settings, regions));
    EXPECT_EQ(loaded, video.string());
}

// A video about 4,030 bytes deep: the run gets through its preparation, but the path of its first
// verification frame is past the system's limit of 4,095 bytes. The run's "failed" status, whose
// error quotes that path (over 4,096 bytes, more than OpenCV's writer takes), is still recorded.
TEST(StrictJson, RunWithALongPathRecordsItsLongError) {
    fixtures::TempDir dir;
    // The run folder is "<folder>/<stem>_analysis/run-<13 digits>-0"; 4,056 bytes leave room for
    // "/run_status.json" and a temporary beside it, but not for
    // "/screenshots/verification_frame_00000.png" (41 bytes more, 4,097 in all).
    const size_t runFolderLength = 4056;
    const std::string stem(100, 's');
    const size_t folderLength =
        runFolderLength - std::string("/" + stem + "_analysis/run-1234567890123-0").size();
    fs::path folder = dir / "Kim's \x1b videos";
    while (folder.string().size() + 201 < folderLength)
        folder /= std::string(200, 'd');
    folder /= std::string(folderLength - folder.string().size() - 1, 'e');
    ASSERT_EQ(folder.string().size(), folderLength);
    fs::create_directories(folder);
    const fs::path video = folder / (stem + ".avi");
    fixtures::writeMovingSquare(dir / "clip.avi", 2, {64, 48}, 8, 8, 8, 16);
    fs::rename(dir / "clip.avi", video);

    std::atomic<bool> cancel{false};
    const std::string thrown = fixtures::messageOf(
        [&] { analysis::run(video.string(), whiteObjects(), {}, true, false, cancel, nullptr); });
    const fs::path analysisFolder = folder / (stem + "_analysis");
    fs::path runFolder;
    for (const auto& entry : fs::directory_iterator(analysisFolder))
        runFolder = entry.path();
    ASSERT_EQ(runFolder.string().size(), runFolderLength);
    const std::string tail = "\nRun folder: " + runFolder.string();
    ASSERT_GT(thrown.size(), tail.size());
    ASSERT_EQ(thrown.substr(thrown.size() - tail.size()), tail) << thrown;
    const std::string error = thrown.substr(0, thrown.size() - tail.size());
    EXPECT_NE(error.find("File name too long"), std::string::npos) << error;
    EXPECT_GT(error.size(), 4096u);

    expectPythonReads({{"status", {runFolder / "run_status.json", "status"}, "failed"},
                       {"video", {runFolder / "run_status.json", "video"}, video.string()},
                       {"error", {runFolder / "run_status.json", "error"}, error},
                       {"project", {runFolder / "project.json", "video"}, video.string()}});
}

} // namespace
