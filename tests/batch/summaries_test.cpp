// pellorin-batch's share of the summaries, run as a user runs it: --scale in place of the project's
// (each run folder's project.json and unit columns), bad scales and options that do not go with
// --summarize refused before anything is touched, --summarize on run folders of every kind (fresh,
// old ones without summaries, damaged, none at all) and stopped by SIGTERM, and --summary DIR's
// gathered tables: the run folders' rows after their video and folder, kept by a batch stopped by
// SIGTERM, a folder that cannot take them refused before any run, and the README's pandas join of
// shards' tables run as written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "analysis/analysis.h"
#include "tests/batch/batch_program.h"
#include "tests/support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using batchtest::runBatch;
using fixtures::readText;
using fixtures::writeText;

// A 16x16 white square 4 px to the right a frame, 10 frames at 25 fps: one object whose contour
// area is 15 x 15 = 225 px2, path 9 x 4 = 36 px over 9 / 25 = 0.36 s, so 100 px/s.
void writeSquare(const fs::path& video, int frames = 10) {
    fixtures::writeMovingSquare(video, frames, {160, 120}, 8, 40, 4, 16);
}

// The rows of a CSV file read by Python's csv module, each as its header's column -> field.
std::vector<std::map<std::string, std::string>> recordsOf(const fs::path& file) {
    const auto rows = batchtest::pythonRows(file, false);
    std::vector<std::map<std::string, std::string>> records;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        std::map<std::string, std::string> record;
        for (std::size_t c = 0; c < rows[0].size() && c < rows[i].size(); ++c)
            record[rows[0][c]] = rows[i][c];
        records.push_back(record);
    }
    return records;
}

// The header line of a CSV file.
std::string headerOf(const fs::path& file) {
    const std::string text = readText(file);
    return text.substr(0, text.find('\n'));
}

// The only run folder beside `video`; fails the calling test otherwise.
fs::path onlyRun(const fs::path& video) {
    const std::vector<fs::path> runs = batchtest::runsOf(video);
    EXPECT_EQ(runs.size(), 1u) << video;
    return runs.empty() ? fs::path() : runs[0];
}

// The CSV lines of --summarize on standard output, after its header.
std::vector<std::vector<std::string>> summarizeRows(const batchtest::Outcome& outcome) {
    std::vector<std::vector<std::string>> rows = batchtest::csvRows(outcome.out);
    EXPECT_FALSE(rows.empty()) << outcome;
    if (rows.empty())
        return rows;
    EXPECT_EQ(rows[0], (std::vector<std::string>{"run_folder", "status", "error"})) << outcome;
    rows.erase(rows.begin());
    return rows;
}

// ---------------------------------------------------------------------------------------------
// --scale
// ---------------------------------------------------------------------------------------------

// The batch's --scale is the runs' scale, whatever the project holds: project.json carries it and
// the summaries have its unit's columns, with the square's values in that unit.
TEST(Scale, OverridesTheProjectsInEveryRun) {
    struct Case {
        const char* what;
        analysis::Scale project; // none by default
        std::string option;      // --scale's value
        double pixels;           // the runs' scale then
        std::string unit;
    };
    const Case cases[] = {
        {"a project without a scale", {}, "4/mm", 4, "mm"},
        {"over the project's own", {5, "cm"}, "2/in", 2, "in"},
        {"in exponent form", {}, "2.5e-1/m", 0.25, "m"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::TempDir dir;
        const fs::path video = dir / "square.avi";
        writeSquare(video);
        analysis::Settings settings = fixtures::whiteObjects();
        settings.scale = c.project;
        const fs::path project = batchtest::writeProject(dir / "set.json", video, settings);
        const batchtest::Outcome outcome =
            runBatch({"--project", project.string(), "--scale", c.option, video.string()});
        ASSERT_EQ(outcome.exitCode, 0) << outcome;
        const fs::path run = onlyRun(video);

        std::string videoPath;
        analysis::Settings used;
        std::vector<analysis::Region> regions;
        analysis::loadProject((run / "project.json").string(), videoPath, used, regions);
        EXPECT_EQ(used.scale.pixelsPerUnit, c.pixels);
        EXPECT_EQ(used.scale.unit, c.unit);

        const std::string& u = c.unit;
        const std::string header = headerOf(run / "region_summary.csv");
        EXPECT_EQ(header.substr(header.rfind(',') + 1), "path_length_" + u);
        const auto objects = recordsOf(run / "object_summary.csv");
        ASSERT_EQ(objects.size(), 1u);
        const auto& o = objects[0];
        EXPECT_EQ(o.at("path_length_px"), "36");
        EXPECT_EQ(o.at("mean_speed_px_per_s"), "100");
        EXPECT_EQ(o.at("mean_area_px2"), "225");
        EXPECT_DOUBLE_EQ(std::stod(o.at("path_length_" + u)), 36 / c.pixels);
        EXPECT_DOUBLE_EQ(std::stod(o.at("net_displacement_" + u)), 36 / c.pixels);
        EXPECT_DOUBLE_EQ(std::stod(o.at("mean_speed_" + u + "_per_s")), 100 / c.pixels);
        EXPECT_DOUBLE_EQ(std::stod(o.at("max_speed_" + u + "_per_s")), 100 / c.pixels);
        EXPECT_DOUBLE_EQ(std::stod(o.at("mean_area_" + u + "2")), 225 / (c.pixels * c.pixels));
        const auto regionRows = recordsOf(run / "region_summary.csv");
        ASSERT_EQ(regionRows.size(), 1u);
        EXPECT_DOUBLE_EQ(std::stod(regionRows[0].at("path_length_" + u)), 36 / c.pixels);
    }
}

// Command lines that are refused with exit code 2 before anything runs or any file changes: bad
// scales (for a batch and for --summarize) and options that make no sense with --summarize.
TEST(Scale, BadScalesAndOptionsThatDoNotGoWithSummarizeAreRefused) {
    const std::string badScale = "--scale must be PIXELS/UNIT with a positive number of pixels "
                                 "and a unit of mm, cm, m or in, for example 12.4/cm: ";
    struct Case {
        const char* what;
        std::vector<std::string> args; // PROJECT, VIDEO, RUN, LIST and DIR stand for the fixtures
        std::string message;
    };
    const Case cases[] = {
        {"a scale of 0", {"--project", "PROJECT", "--scale", "0/cm", "VIDEO"}, badScale + "0/cm"},
        {"a negative scale",
         {"--project", "PROJECT", "--scale", "-12.4/cm", "VIDEO"},
         badScale + "-12.4/cm"},
        {"not a number",
         {"--project", "PROJECT", "--scale", "abc/cm", "VIDEO"},
         badScale + "abc/cm"},
        {"a decimal comma",
         {"--project", "PROJECT", "--scale", "12,4/cm", "VIDEO"},
         badScale + "12,4/cm"},
        {"infinity", {"--project", "PROJECT", "--scale", "inf/cm", "VIDEO"}, badScale + "inf/cm"},
        {"an unknown unit",
         {"--project", "PROJECT", "--scale", "12.4/km", "VIDEO"},
         badScale + "12.4/km"},
        {"no unit", {"--project", "PROJECT", "--scale", "12.4/", "VIDEO"}, badScale + "12.4/"},
        {"no slash", {"--project", "PROJECT", "--scale", "12.4", "VIDEO"}, badScale + "12.4"},
        {"a bad scale for --summarize",
         {"--summarize", "--scale", "0/mm", "RUN"},
         badScale + "0/mm"},
        {"--summarize with --project", {"--summarize", "--project", "PROJECT", "RUN"}, "--project"},
        {"--summarize with --jobs", {"--summarize", "--jobs", "2", "RUN"}, "--jobs"},
        {"--summarize with --shard", {"--summarize", "--shard", "1/2", "RUN"}, "--shard"},
        {"--summarize with --regions", {"--summarize", "--regions", "RUN"}, "--regions"},
        {"--summarize with --masks", {"--summarize", "--masks", "RUN"}, "--masks"},
        {"--summarize with --list", {"--summarize", "--list", "LIST"}, "--list"},
        {"--summarize with --summary", {"--summarize", "--summary", "DIR", "RUN"}, "--summary"},
        {"--summarize without a folder",
         {"--summarize"},
         "--summarize needs at least one run folder"},
        {"no --project without --summarize", {"VIDEO"}, "--project is required"},
    };
    fixtures::TempDir dir;
    const fs::path video = dir / "square.avi";
    writeSquare(video);
    const fs::path project =
        batchtest::writeProject(dir / "set.json", video, fixtures::whiteObjects());
    ASSERT_EQ(runBatch({"--project", project.string(), video.string()}).exitCode, 0);
    const fs::path run = onlyRun(video);
    // Taken away, so that a --summarize that ran would show by writing them again.
    fs::remove(run / "region_summary.csv");
    fs::remove(run / "object_summary.csv");
    const std::map<std::string, std::string> before = batchtest::filesOf(run);
    writeText(dir / "list.txt", run.string() + "\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args;
        for (const std::string& arg : c.args)
            args.push_back(arg == "PROJECT" ? project.string()
                           : arg == "VIDEO" ? video.string()
                           : arg == "RUN"   ? run.string()
                           : arg == "LIST"  ? (dir / "list.txt").string()
                           : arg == "DIR"   ? (dir / "tables").string()
                                            : arg);
        const batchtest::Outcome outcome = runBatch(args);
        EXPECT_EQ(outcome.exitCode, 2) << outcome;
        EXPECT_EQ(outcome.out, "") << "nothing ran";
        EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
        EXPECT_EQ(batchtest::runsOf(video), std::vector<fs::path>{run}) << "no new run";
        EXPECT_TRUE(batchtest::filesOf(run) == before) << "the run folder changed";
        EXPECT_FALSE(fs::exists(dir / "tables"));
    }
}

// ---------------------------------------------------------------------------------------------
// --summarize
// ---------------------------------------------------------------------------------------------

// Run folders of every kind in one --summarize: each gets the files a new run writes, one that
// fails says why while those after it go on, and the lines say which is which, in the order named.
TEST(Summarize, WritesEachFolderFromItsOwnFilesAndGoesOnPastFailures) {
    fixtures::TempDir dir;
    const fs::path video = dir / "square.avi";
    writeSquare(video);
    // With the project's scale, so that "old" must take it from the folder's project.json.
    analysis::Settings settings = fixtures::whiteObjects();
    settings.scale = {5, "mm"};
    const fs::path project = batchtest::writeProject(dir / "set.json", video, settings,
                                                     {{1, 0, 0, 80, 120}, {2, 60, 0, 100, 120}});
    ASSERT_EQ(runBatch({"--project", project.string(), video.string()}).exitCode, 0);
    ASSERT_EQ(runBatch({"--project", project.string(), "--regions", video.string()}).exitCode, 0);
    const std::vector<fs::path> runs = batchtest::runsOf(video);
    ASSERT_EQ(runs.size(), 2u);
    const fs::path tracking = runs[0];
    const fs::path regionRun = runs[1];
    ASSERT_TRUE(fs::exists(tracking / "object_summary.csv"));
    ASSERT_FALSE(fs::exists(regionRun / "object_summary.csv"));

    const auto copyOf = [&](const fs::path& run, const std::string& name) {
        fs::copy(run, dir / name, fs::copy_options::recursive);
        return dir / name;
    };
    struct Folder {
        const char* what;
        fs::path path;
        bool summarized;
        fs::path like;       // the run folder whose summaries it must then hold
        std::string message; // a failure's, "%" standing for the folder
    };
    // Written before summaries existed: neither file.
    const fs::path old = copyOf(tracking, "old");
    fs::remove(old / "region_summary.csv");
    fs::remove(old / "object_summary.csv");
    const fs::path oldRegions = copyOf(regionRun, "old-regions");
    fs::remove(oldRegions / "region_summary.csv");
    // A summary that is out of date is written again.
    const fs::path stale = copyOf(tracking, "stale");
    writeText(stale / "region_summary.csv", "roi_index\n1\n");
    // Damaged: its summaries stay as they were (none).
    const fs::path damaged = copyOf(tracking, "damaged");
    fs::remove(damaged / "region_summary.csv");
    fs::remove(damaged / "object_summary.csv");
    std::string blobs = readText(damaged / "blob_properties.csv");
    blobs.insert(blobs.find('\n', blobs.find('\n') + 1), ",7");
    writeText(damaged / "blob_properties.csv", blobs);
    fs::create_directory(dir / "empty");

    const Folder folders[] = {
        {"a fresh tracking run", tracking, true, tracking, ""},
        {"a damaged folder",
         damaged,
         false,
         {},
         "Cannot read run file %/blob_properties.csv: line 2 is damaged."},
        {"an old tracking run", old, true, tracking, ""},
        {"a stale summary", stale, true, tracking, ""},
        {"a folder that is no run folder",
         dir / "empty",
         false,
         {},
         "Cannot read run file %/project.json: No such file or directory"},
        {"an old region analysis", oldRegions, true, regionRun, ""},
        {"a video", video, false, {}, "Cannot read run folder %: it is not a folder"},
        {"nothing there",
         dir / "missing",
         false,
         {},
         "Cannot read run folder %: No such file or directory"},
    };
    const std::map<std::string, std::string> trackingFiles = batchtest::filesOf(tracking);
    std::vector<std::string> args = {"--summarize"};
    for (const Folder& f : folders)
        args.push_back(f.path.string());
    const batchtest::Outcome outcome = runBatch(args);
    EXPECT_EQ(outcome.exitCode, 1) << outcome;
    const auto rows = summarizeRows(outcome);
    ASSERT_EQ(rows.size(), std::size(folders)) << outcome;
    for (std::size_t i = 0; i < std::size(folders); ++i) {
        const Folder& f = folders[i];
        SCOPED_TRACE(f.what);
        ASSERT_EQ(rows[i].size(), 3u);
        EXPECT_EQ(rows[i][0], f.path.string());
        EXPECT_EQ(rows[i][1], f.summarized ? "summarized" : "failed");
        std::string message = f.message;
        for (std::size_t at; (at = message.find('%')) != std::string::npos;)
            message.replace(at, 1, f.path.string());
        EXPECT_EQ(rows[i][2], message);
        const std::string place = std::to_string(i + 1) + "/" + std::to_string(std::size(folders));
        const std::string line =
            f.summarized ? "summarized " + place + ": " + f.path.string() + "\n"
                         : "failed " + place + ": " + f.path.string() + ": " + message + "\n";
        EXPECT_NE(outcome.err.find(line), std::string::npos) << outcome.err;
        if (f.summarized) {
            for (const char* file : {"region_summary.csv", "object_summary.csv"}) {
                EXPECT_EQ(fs::exists(f.path / file), fs::exists(f.like / file)) << file;
                EXPECT_EQ(readText(f.path / file), readText(f.like / file)) << file;
            }
        }
    }
    EXPECT_FALSE(fs::exists(damaged / "region_summary.csv"));
    EXPECT_TRUE(batchtest::filesOf(tracking) == trackingFiles) << "a fresh folder's files changed";
    EXPECT_NE(outcome.err.find("4 of 8 run folders summarized, 4 failed"), std::string::npos)
        << outcome.err;
}

// --summarize --scale: the summaries in that unit; the folder's project.json stays as it was.
TEST(Summarize, WithAScaleUsesItAndLeavesTheProjectFile) {
    fixtures::TempDir dir;
    const fs::path video = dir / "square.avi";
    writeSquare(video);
    const fs::path project =
        batchtest::writeProject(dir / "set.json", video, fixtures::whiteObjects());
    ASSERT_EQ(runBatch({"--project", project.string(), video.string()}).exitCode, 0);
    const fs::path run = onlyRun(video);
    const std::string projectFile = readText(run / "project.json");
    ASSERT_EQ(headerOf(run / "object_summary.csv").find("_mm"), std::string::npos);

    const batchtest::Outcome outcome = runBatch({"--summarize", "--scale", "4/mm", run.string()});
    ASSERT_EQ(outcome.exitCode, 0) << outcome;
    EXPECT_EQ(readText(run / "project.json"), projectFile);
    const auto objects = recordsOf(run / "object_summary.csv");
    ASSERT_EQ(objects.size(), 1u);
    // 36 px, 100 px/s and 225 px2 at 4 px a millimetre.
    EXPECT_EQ(objects[0].at("path_length_mm"), "9");
    EXPECT_EQ(objects[0].at("mean_speed_mm_per_s"), "25");
    EXPECT_EQ(objects[0].at("mean_area_mm2"), "14.0625");
    EXPECT_EQ(recordsOf(run / "region_summary.csv").at(0).at("path_length_mm"), "9");
}

// A stop signal during --summarize: the folder in hand finishes, no other starts, its line is out
// and the program ends by the signal. Made certain rather than timed: standard output is a pipe of
// one page that the test leaves unread, and the folders' paths are so long that two lines do not
// fit in it, so the program cannot get past the second folder's line before the signal.
TEST(Summarize, AStopSignalEndsItAfterTheFolderInHand) {
    fixtures::TempDir dir;
    const fs::path video = dir / "square.avi";
    writeSquare(video);
    const fs::path project =
        batchtest::writeProject(dir / "set.json", video, fixtures::whiteObjects());
    ASSERT_EQ(runBatch({"--project", project.string(), video.string()}).exitCode, 0);
    const fs::path run = onlyRun(video);
    fs::path deep = dir.path();
    while (deep.string().size() < 2200)
        deep /= std::string(200, 'd');
    std::vector<fs::path> folders;
    for (int i = 0; i < 8; ++i) {
        folders.push_back(deep / ("run" + std::to_string(i)));
        fs::create_directories(folders.back().parent_path());
        fs::copy(run, folders.back(), fs::copy_options::recursive);
        fs::remove(folders.back() / "region_summary.csv");
        fs::remove(folders.back() / "object_summary.csv");
    }

    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    ASSERT_GE(::fcntl(pipeEnds[1], F_SETPIPE_SZ, 4096), 4096);
    std::string out;
    std::thread reader;
    batchtest::Launch launch;
    launch.args = {"--summarize"};
    for (const fs::path& folder : folders)
        launch.args.push_back(folder.string());
    launch.outputFd = pipeEnds[1];
    launch.when = [&] { return fs::exists(folders[0] / "region_summary.csv"); };
    launch.act = [&](pid_t pid) {
        ::kill(pid, SIGTERM);
        // Only now is the list read, and the program let on.
        reader = std::thread([&] {
            char buffer[4096];
            for (ssize_t got; (got = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
                out.append(buffer, static_cast<std::size_t>(got));
        });
    };
    const batchtest::Outcome outcome = runBatch(launch);
    if (reader.joinable())
        reader.join();
    ::close(pipeEnds[0]);
    EXPECT_EQ(outcome.signal, SIGTERM) << outcome;
    EXPECT_NE(outcome.err.find("; stopped by signal 15"), std::string::npos) << outcome.err;

    // The folders with a line are those summarised, the first ones; the rest were not touched.
    std::vector<std::vector<std::string>> rows = batchtest::csvRows(out);
    ASSERT_GE(rows.size(), 2u) << out;
    rows.erase(rows.begin());
    EXPECT_LT(rows.size(), 4u) << "the program ran past the full pipe";
    for (std::size_t i = 0; i < folders.size(); ++i) {
        SCOPED_TRACE(i);
        const bool listed = i < rows.size();
        if (listed) {
            EXPECT_EQ(rows[i], (std::vector<std::string>{folders[i].string(), "summarized", ""}));
            EXPECT_EQ(readText(folders[i] / "object_summary.csv"),
                      readText(run / "object_summary.csv"));
        }
        EXPECT_EQ(fs::exists(folders[i] / "region_summary.csv"), listed);
    }
}

// ---------------------------------------------------------------------------------------------
// --summary DIR
// ---------------------------------------------------------------------------------------------

// The text a gathered table must hold: its header after "video,run_folder", then for each video in
// `order` (video, run folder) the rows of the run folder's `file`, each after the two CSV fields.
std::string gathered(const std::vector<std::pair<fs::path, fs::path>>& order,
                     const std::string& header, const std::string& file) {
    std::string text = "video,run_folder," + header + "\n";
    for (const auto& [video, run] : order) {
        const std::string rows = readText(run / file);
        std::istringstream lines(rows.substr(rows.find('\n') + 1));
        for (std::string line; std::getline(lines, line);)
            text += analysis::csvField(video.string()) + "," + analysis::csvField(run.string()) +
                    "," + line + "\n";
    }
    return text;
}

// The (video, run folder) of every video with one, in the batch's list order (sorted by path).
std::vector<std::pair<fs::path, fs::path>> listed(std::vector<fs::path> videos) {
    std::sort(videos.begin(), videos.end());
    std::vector<std::pair<fs::path, fs::path>> order;
    for (const fs::path& video : videos)
        for (const fs::path& run : batchtest::runsOf(video))
            order.emplace_back(video, run);
    return order;
}

// Every ended video's rows, in list order whatever order they ended in, equal to its run folder's
// own files, the names quoted as CSV needs: a tracking batch (with a scale, a video cut short and
// one that fails before its run folder exists) and a region analysis (objects.csv header only).
TEST(SummaryTables, HoldEveryRunFoldersRowsAfterItsVideoAndFolder) {
    struct Case {
        const char* what;
        bool regionAnalysis;
    };
    for (const Case c : {Case{"tracking", false}, Case{"region analysis", true}}) {
        SCOPED_TRACE(c.what);
        fixtures::TempDir dir;
        const fs::path set = dir / "set";
        fs::create_directories(set);
        // Longer videos first in the list, so that with three at once they end out of its order.
        std::vector<fs::path> videos = {set / "a long.avi", set / "b,comma.avi", set / "c cut.avi",
                                        set / "d.avi"};
        fixtures::writeVideo(videos[0], 120, {160, 120}, 25.0, [](int i, cv::Mat& image) {
            cv::rectangle(image, cv::Rect(8 + i % 100, 20, 16, 16), cv::Scalar::all(255),
                          cv::FILLED);
            cv::rectangle(image, cv::Rect(120, 80, 20, 20), cv::Scalar::all(255), cv::FILLED);
        });
        writeSquare(videos[1]);
        writeSquare(videos[2], 30);
        fixtures::truncateFile(videos[2], fixtures::aviFrameOffset(videos[2], 20));
        writeText(videos[3], "not a video");
        analysis::Settings settings = fixtures::whiteObjects();
        const fs::path project = batchtest::writeProject(
            dir / "set.json", videos[1], settings, {{1, 0, 0, 100, 120}, {2, 60, 0, 100, 120}});
        const fs::path tables = dir / "out" / "tables";
        std::vector<std::string> args = {"--project", project.string(), "--jobs",
                                         "3",         "--scale",        "4/mm",
                                         "--summary", tables.string(),  set.string()};
        if (c.regionAnalysis)
            args.insert(args.begin(), "--regions");
        const batchtest::Outcome outcome = runBatch(args);
        EXPECT_EQ(outcome.exitCode, 1) << outcome;
        const auto rows = batchtest::resultRows(outcome);
        EXPECT_EQ(batchtest::rowOf(rows, videos[2]).at(1), "truncated");
        EXPECT_EQ(batchtest::rowOf(rows, videos[3]).at(1), "failed");
        EXPECT_TRUE(batchtest::runsOf(videos[3]).empty());

        const auto order = listed(videos);
        ASSERT_EQ(order.size(), 3u);
        const analysis::Scale scale{4, "mm"};
        EXPECT_EQ(readText(tables / "regions.csv"),
                  gathered(order, analysis::regionSummaryHeader(!c.regionAnalysis, scale),
                           "region_summary.csv"));
        EXPECT_EQ(
            readText(tables / "objects.csv"),
            c.regionAnalysis
                ? "video,run_folder," + analysis::objectSummaryHeader(scale) + "\n"
                : gathered(order, analysis::objectSummaryHeader(scale), "object_summary.csv"));
        // Two regions, three videos; pandas reads the quoted name back.
        const auto regions = batchtest::pythonRows(tables / "regions.csv", true);
        ASSERT_EQ(regions.size(), 7u);
        EXPECT_EQ(regions[3][0], videos[1].string());
        EXPECT_EQ(regions[3][1], order[1].second.string());
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(tables))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"objects.csv", "regions.csv"}));
    }
}

// A batch stopped by SIGTERM (a scheduler's time limit) keeps in its tables the rows of every
// video that ended, the cancelled one among them, as whole CSV files that pandas reads.
TEST(SummaryTables, ABatchStoppedBySigtermKeepsTheRowsOfEveryEndedVideo) {
    fixtures::TempDir dir;
    const fs::path set = dir / "set";
    fs::create_directories(set);
    const std::vector<fs::path> videos = {set / "a.avi", set / "b.avi", set / "c.avi",
                                          set / "z-long.avi"};
    for (std::size_t i = 0; i < 3; ++i)
        writeSquare(videos[i], 10 + static_cast<int>(i));
    fixtures::writeVideo(videos[3], 3000, {160, 120}, 25.0, [](int i, cv::Mat& image) {
        cv::rectangle(image, cv::Rect(10 + i % 100, 40, 20, 20), cv::Scalar::all(255), cv::FILLED);
    });
    const fs::path project =
        batchtest::writeProject(dir / "set.json", videos[0], fixtures::whiteObjects());
    const fs::path tables = dir / "tables";
    batchtest::Launch launch;
    launch.args = {"--project", project.string(), "--jobs",        "1",
                   "--masks",   "--summary",      tables.string(), set.string()};
    // One at a time in list order: the long one runs, the others have ended.
    launch.when = [&] {
        const auto runs = batchtest::runsOf(videos[3]);
        return runs.size() == 1 && fs::exists(runs[0] / "roi_0" / "masks" / "mask_frame_00050.png");
    };
    launch.act = [](pid_t pid) { ::kill(pid, SIGTERM); };
    const batchtest::Outcome outcome = runBatch(launch);
    EXPECT_EQ(outcome.signal, SIGTERM) << outcome;
    const auto rows = batchtest::resultRows(outcome);
    ASSERT_EQ(rows.size(), 4u) << outcome;
    EXPECT_EQ(batchtest::rowOf(rows, videos[3]).at(1), "cancelled");

    const auto order = listed(videos);
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(readText(tables / "regions.csv"),
              gathered(order, analysis::regionSummaryHeader(true, {}), "region_summary.csv"));
    EXPECT_EQ(readText(tables / "objects.csv"),
              gathered(order, analysis::objectSummaryHeader({}), "object_summary.csv"));
    const auto objects = batchtest::pythonRows(tables / "objects.csv", true);
    std::set<std::string> seen;
    for (std::size_t i = 1; i < objects.size(); ++i)
        seen.insert(objects[i][0]);
    EXPECT_EQ(seen.size(), 4u);
    for (const auto& entry : fs::directory_iterator(tables))
        EXPECT_EQ(entry.path().extension(), ".csv") << "a temporary left: " << entry.path();
}

// A summary folder that cannot take the tables is refused before any video runs: nothing on
// standard output, no run folder.
TEST(SummaryTables, AFolderThatCannotTakeThemIsRefusedBeforeAnyRun) {
    struct Case {
        const char* what;
        std::string folder; // under the test's folder
        std::string message;
    };
    const Case cases[] = {
        {"a file", "file", "Cannot make the summary folder %/file: "},
        {"inside a file", "file/tables", "Cannot make the summary folder %/file/tables: "},
        {"regions.csv a folder", "taken", "Cannot write %/taken/regions.csv: "},
        {"objects.csv a folder", "objects", "Cannot write %/objects/objects.csv: "},
    };
    fixtures::TempDir dir;
    const fs::path video = dir / "square.avi";
    writeSquare(video);
    const fs::path project =
        batchtest::writeProject(dir / "set.json", video, fixtures::whiteObjects());
    writeText(dir / "file", "mine");
    fs::create_directories(dir / "taken" / "regions.csv");
    fs::create_directories(dir / "objects" / "objects.csv");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const batchtest::Outcome outcome = runBatch({"--project", project.string(), "--summary",
                                                     (dir / c.folder).string(), video.string()});
        EXPECT_EQ(outcome.exitCode, 2) << outcome;
        EXPECT_EQ(outcome.out, "");
        std::string message = c.message;
        message.replace(message.find('%'), 1, dir.path().string());
        EXPECT_EQ(outcome.err.rfind(message, 0), 0u) << outcome.err;
        EXPECT_TRUE(batchtest::runsOf(video).empty());
    }
    EXPECT_EQ(readText(dir / "file"), "mine");
}

// A table that can no longer be written (its folder replaced by a file while the batch runs):
// the runs go on and end complete, standard error says so, and the exit code is 3, as for a list
// that standard output could not take.
TEST(SummaryTables, ATableThatCannotBeWrittenMakesExitCode3) {
    fixtures::TempDir dir;
    const fs::path set = dir / "set";
    fs::create_directories(set);
    const std::vector<fs::path> videos = {set / "a.avi", set / "b-long.avi"};
    writeSquare(videos[0]);
    fixtures::writeVideo(videos[1], 600, {160, 120}, 25.0, [](int i, cv::Mat& image) {
        cv::rectangle(image, cv::Rect(10 + i % 100, 40, 20, 20), cv::Scalar::all(255), cv::FILLED);
    });
    const fs::path project =
        batchtest::writeProject(dir / "set.json", videos[0], fixtures::whiteObjects());
    const fs::path tables = dir / "tables";
    batchtest::Launch launch;
    launch.args = {"--project", project.string(), "--jobs",    "1",
                   "--summary", tables.string(),  set.string()};
    // The first video's rows are in; the long one runs.
    launch.when = [&] {
        return readText(tables / "regions.csv").find(videos[0].string()) != std::string::npos &&
               !batchtest::runsOf(videos[1]).empty();
    };
    launch.act = [&](pid_t) {
        fs::remove_all(tables);
        writeText(tables, "in the way");
    };
    const batchtest::Outcome outcome = runBatch(launch);
    EXPECT_EQ(outcome.exitCode, 3) << outcome;
    const auto rows = batchtest::resultRows(outcome);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(batchtest::rowOf(rows, videos[1]).at(1), "complete");
    EXPECT_NE(outcome.err.find("Cannot write the summary tables: Cannot write " +
                               (tables / "regions.csv").string() + ": Not a directory"),
              std::string::npos)
        << outcome.err;
    EXPECT_NE(outcome.err.find("The summary tables lack rows: "), std::string::npos) << outcome.err;
}

// README.md's "Many videos": two shards, each with its own --summary folder, joined by the
// README's pandas snippet as it stands, run where the shards' folders are.
TEST(SummaryTables, TheReadmesJoinOfShardsTablesRunsAsWritten) {
    const std::string readme = readText(PELLORIN_README);
    const std::size_t at = readme.find("the shards' summary tables joined");
    ASSERT_NE(at, std::string::npos) << "README.md's join of the shards' tables is gone";
    const std::size_t fence = readme.find("```python\n", at);
    ASSERT_NE(fence, std::string::npos);
    const std::size_t begin = fence + 10;
    const std::string snippet = readme.substr(begin, readme.find("```", begin) - begin);

    fixtures::TempDir dir;
    const fs::path set = dir / "set";
    fs::create_directories(set);
    std::vector<fs::path> videos;
    for (int i = 0; i < 3; ++i) {
        videos.push_back(set / ("cage" + std::to_string(i) + ".avi"));
        writeSquare(videos.back(), 10 + i);
    }
    const fs::path project =
        batchtest::writeProject(dir / "set.json", videos[0], fixtures::whiteObjects());
    const fs::path work = dir / "work";
    fs::create_directories(work);
    for (const char* shard : {"1", "2"}) {
        batchtest::Launch launch;
        launch.args = {
            "--project", project.string(),          "--scale",   "4/mm",
            "--shard",   std::string(shard) + "/2", "--summary", "summary-" + std::string(shard),
            set.string()};
        launch.workDir = work;
        const batchtest::Outcome outcome = runBatch(launch);
        ASSERT_EQ(outcome.exitCode, 0) << outcome;
    }
    const fixtures::CommandOutcome python = fixtures::runCommand(
        PELLORIN_PYTHON3,
        {"-c", "import os\nos.chdir('" + work.string() + "')\n" + snippet +
                   "print('joined', len(regions), regions.video.nunique(), len(objects),\n"
                   "      sorted(float(v) for v in objects.path_length_mm))\n"});
    ASSERT_EQ(python.exitCode, 0) << python.err << snippet;
    // One region row and one object per video: 9, 10 and 11 steps of 4 px, at 4 px/mm.
    EXPECT_NE(python.out.find("joined 3 3 3 [9.0, 10.0, 11.0]"), std::string::npos) << python.out;
}

} // namespace
