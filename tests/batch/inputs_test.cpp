// What the batch program makes of what it is given: bad videos, each failing with its own message
// while the others run; command lines and projects that run nothing (exit code 2); and the list
// itself: folders expanded, list files and standard input read, every file run once whatever it
// is called, in one sorted order, its CSV lines read back by Python's csv module; and a full disk,
// which leaves no run folder that a video's line does not name.
#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <sys/mount.h>

#include <gtest/gtest.h>

#include "analysis/analysis.h"
#include "tests/batch/batch_program.h"
#include "tests/support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using batchtest::runBatch;

// 40 frames of 160x120 with one white square, MJPG in AVI whatever the name says (the decoder
// goes by the content).
void writeGoodClip(const fs::path& path, int frames = 40, cv::Size size = {160, 120}) {
    const fs::path avi = path.string() + ".avi";
    fixtures::writeMovingSquare(avi, frames, size, 10, 10, 1, 16);
    fs::rename(avi, path);
}

// A background-model project over the first 30 frames, with one region in the lower right of a
// 160x120 frame.
fs::path writeProject(const fs::path& dir, const fs::path& video) {
    analysis::Settings settings = fixtures::whiteObjects();
    settings.source = analysis::BackgroundModel;
    settings.background.toFrame = 29;
    return batchtest::writeProject(dir / "set.json", video, settings, {{1, 100, 80, 40, 30}});
}

struct BadVideo {
    const char* what;
    // Makes the bad input in `dir`; returns the arguments that name it and the path the CSV
    // line names, and sets the message expected in its error field.
    std::function<std::vector<std::string>(const fs::path& dir, fs::path& video,
                                           std::string& error)>
        make;
    bool ownMounts = false; // made and run in a mount namespace of the test's own
};

TEST(BadVideos, EachFailsWithItsMessageAndTheOthersRun) {
    const BadVideo cases[] = {
        {"a missing file",
         [](const fs::path& dir, fs::path& video, std::string& error) {
             video = dir / "missing.avi";
             error = "Cannot open video: " + video.string() + ": No such file or directory";
             return std::vector<std::string>{video.string()};
         }},
        {"a folder named as a video in a list",
         [](const fs::path& dir, fs::path& video, std::string& error) {
             video = dir / "folder.avi";
             fs::create_directory(video);
             fixtures::writeText(dir / "list.txt", video.string() + "\n");
             error = "Cannot open video: " + video.string() + " is a folder, not a regular file";
             return std::vector<std::string>{"--list", (dir / "list.txt").string()};
         }},
        {"a named pipe, which would hold a reader for good",
         [](const fs::path& dir, fs::path& video, std::string& error) {
             video = dir / "pipe.avi";
             fixtures::makeFifo(video);
             error =
                 "Cannot open video: " + video.string() + " is a named pipe, not a regular file";
             return std::vector<std::string>{video.string()};
         }},
        {"a file that is no video",
         [](const fs::path& dir, fs::path& video, std::string& error) {
             video = dir / "notes.avi";
             fixtures::writeText(video, "not a video\n");
             error = "Cannot open video: " + video.string();
             return std::vector<std::string>{video.string()};
         }},
        {"a video too short for the background training",
         [](const fs::path& dir, fs::path& video, std::string& error) {
             video = dir / "short.avi";
             writeGoodClip(video, 20);
             error = "Background calibration extends beyond the video.";
             return std::vector<std::string>{video.string()};
         }},
        {"a smaller video than the region fits",
         [](const fs::path& dir, fs::path& video, std::string& error) {
             video = dir / "small.avi";
             writeGoodClip(video, 40, {80, 60});
             error = "Region 1 is outside the video.";
             return std::vector<std::string>{video.string()};
         }},
        {"a video in a read-only folder",
         [](const fs::path& dir, fs::path& video, std::string& error) {
             // Root passes every permission check: the folder is a file system mounted read-only.
             const fs::path folder = dir / "readonly";
             fixtures::mountTmpfs(folder, 1024);
             video = folder / "clip.avi";
             writeGoodClip(video);
             EXPECT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr),
                       0);
             error = "Read-only file system";
             return std::vector<std::string>{video.string()};
         },
         true},
    };
    for (const BadVideo& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::TempDir dir;
        const fs::path good = dir / "good.avi";
        writeGoodClip(good);
        const fs::path project = writeProject(dir.path(), good);
        const auto check = [&] {
            fs::path video;
            std::string error;
            std::vector<std::string> args = {"--project", project.string(), "--jobs", "2"};
            for (const std::string& arg : c.make(dir.path(), video, error))
                args.push_back(arg);
            args.push_back(good.string());
            batchtest::Launch launch;
            launch.args = args;
            launch.timeoutSeconds = 120; // a reader stuck on the pipe ends here
            const batchtest::Outcome outcome = runBatch(launch);
            EXPECT_EQ(outcome.exitCode, 1) << outcome;
            const auto rows = batchtest::resultRows(outcome);
            ASSERT_EQ(rows.size(), 2u) << outcome;
            const std::vector<std::string> bad = batchtest::rowOf(rows, video);
            ASSERT_EQ(bad.size(), 6u) << outcome;
            EXPECT_EQ(bad[1], "failed");
            EXPECT_EQ(bad[2], "") << "no frame count before a run folder exists";
            EXPECT_EQ(bad[4], "") << "no run folder";
            if (c.ownMounts)
                EXPECT_NE(bad[5].find(error), std::string::npos) << bad[5];
            else
                EXPECT_EQ(bad[5], error);
            EXPECT_TRUE(batchtest::runsOf(video).empty());
            // The good video ran all the same.
            const std::vector<std::string> ran = batchtest::rowOf(rows, good);
            ASSERT_EQ(ran.size(), 6u) << outcome;
            EXPECT_EQ(ran[1], "complete");
            EXPECT_EQ(ran[2], "40");
            EXPECT_EQ(batchtest::statusOf(ran[4]), "complete");
            // The failure is on standard error too, on one line.
            EXPECT_NE(outcome.err.find("failed "), std::string::npos) << outcome.err;
        };
        if (!c.ownMounts) {
            check();
            continue;
        }
        const std::string refused = fixtures::withOwnMounts(dir / "probe", check);
        if (!refused.empty())
            std::printf("skipped \"%s\": mounting is not permitted here (%s)\n", c.what,
                        refused.c_str());
    }
}

// Every file and folder below `root`, as sorted relative paths.
std::vector<std::string> treeOf(const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        names.push_back(fs::relative(entry.path(), root).string());
    std::sort(names.begin(), names.end());
    return names;
}

// A run folder's name with its instant as "*": run-1718000000000-0 reads run-*-0.
std::string anyInstant(const std::string& text) {
    return std::regex_replace(text, std::regex("/run-[0-9]+-"), "/run-*-");
}

// A video on a full disk (a tmpfs, with a limit on its inodes for the folders), filled so that its
// run fails at each step before its "running" status: the run folder, "project.json", the final
// status's held space, "running". Its CSV line reads "failed" with no frame count, no run folder
// and the failure's own message, which standard error gives too, and the disk holds what it held
// before: no run folder and no "clip_analysis" that nothing names (they stayed). One page more,
// and the run fails after "running": then its line names the run folder, which is there and says
// "failed" with the same message. Pages: "project.json" takes one, the held status three, "running"
// one.
TEST(FullDisk, ARunThatFailsBeforeRunningLeavesNothingItsLineDoesNotName) {
    const std::string noSpace = ": No space left on device";
    struct Case {
        const char* what;
        int inodesLeft;      // -1: no limit but the tmpfs's own
        int pagesLeft;       // -1: the rest of the 2 MiB
        std::string failure; // the message, "%" standing for clip_analysis/run-*-0
        bool keepsRunFolder;
    };
    const Case cases[] = {
        {"the run folder", 1, -1, "filesystem error: cannot create directory" + noSpace + " [%]",
         false},
        {"project.json", -1, 0, "Write failed: %/project.json" + noSpace, false},
        {"the held status", -1, 1, "Cannot write %/run_status.json" + noSpace, false},
        {"the running status", -1, 4, "Write failed: %/run_status.json" + noSpace, false},
        {"the mask list, after running", -1, 5, "Write failed: %/mask_metadata.csv" + noSpace,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::TempDir dir;
        const std::string refused = fixtures::withOwnMounts(dir / "probe", [&] {
            const fs::path disk = dir / "disk";
            fixtures::mountTmpfs(disk, 2048, 64);
            const fs::path video = disk / "clip.avi";
            writeGoodClip(video);
            const fs::path project =
                batchtest::writeProject(dir / "set.json", video, fixtures::whiteObjects());
            if (c.pagesLeft >= 0)
                fixtures::fillLeaving(disk, static_cast<std::uintmax_t>(c.pagesLeft));
            if (c.inodesLeft >= 0)
                fixtures::fillInodesLeaving(disk, static_cast<std::uintmax_t>(c.inodesLeft));
            const std::vector<std::string> before = treeOf(disk);

            const batchtest::Outcome outcome =
                runBatch({"--project", project.string(), video.string()});
            EXPECT_EQ(outcome.exitCode, 1) << outcome;
            const auto rows = batchtest::resultRows(outcome);
            ASSERT_EQ(rows.size(), 1u) << outcome;
            const std::vector<std::string>& row = rows[0];
            std::string failure = c.failure;
            failure.replace(failure.find('%'), 1, (disk / "clip_analysis/run-*-0").string());
            EXPECT_EQ(row[1], "failed");
            EXPECT_EQ(anyInstant(row[5]), failure);
            // Standard error's line ends with the same message.
            const std::size_t line = outcome.err.find("failed 1/1: " + video.string() + ": ");
            ASSERT_NE(line, std::string::npos) << outcome.err;
            const std::string ended = outcome.err.substr(line, outcome.err.find('\n', line) - line);
            EXPECT_EQ(ended.substr(ended.size() - row[5].size() - 2), ": " + row[5]) << ended;
            if (!c.keepsRunFolder) {
                EXPECT_EQ(row[2], "");
                EXPECT_EQ(row[4], "");
                EXPECT_EQ(treeOf(disk), before);
            } else {
                EXPECT_EQ(row[2], "0");
                EXPECT_EQ(anyInstant(row[4]), (disk / "clip_analysis/run-*-0").string());
                EXPECT_EQ(batchtest::runsOf(video), std::vector<fs::path>{row[4]});
                EXPECT_EQ(batchtest::statusOf(row[4]), "failed");
            }
            ::umount(disk.c_str());
        });
        if (!refused.empty())
            GTEST_SKIP() << "Mounting a small tmpfs is not permitted here (" << refused << ")";
    }
}

struct Refused {
    const char* what;
    std::vector<std::string> args; // after --project; "PROJECT", "GOOD", "EMPTY" stand for paths
    std::string message;           // a part of standard error
};

TEST(NothingRuns, WrongCommandLinesAndProjectsEndWithTwo) {
    const Refused cases[] = {
        {"--regions without regions",
         {"--project", "NOREGIONS", "--regions", "GOOD"},
         "--regions needs a project with regions"},
        {"--jobs 0", {"--project", "PROJECT", "--jobs", "0", "GOOD"}, "--jobs"},
        {"--jobs of letters", {"--project", "PROJECT", "--jobs", "many", "GOOD"}, "--jobs"},
        // CLI11 alone reads these as 16 and 5.
        {"--jobs in hexadecimal",
         {"--project", "PROJECT", "--jobs", "0x10", "GOOD"},
         "--jobs: Value 0x10 is not a decimal number"},
        {"--jobs with a sign",
         {"--project", "PROJECT", "--jobs", "+5", "GOOD"},
         "--jobs: Value +5 is not a decimal number"},
        {"--shard 0/3",
         {"--project", "PROJECT", "--shard", "0/3", "GOOD"},
         "--shard must be K/N with 1 <= K <= N"},
        {"--shard 4/3",
         {"--project", "PROJECT", "--shard", "4/3", "GOOD"},
         "--shard must be K/N with 1 <= K <= N"},
        {"--shard 1/0",
         {"--project", "PROJECT", "--shard", "1/0", "GOOD"},
         "--shard must be K/N with 1 <= K <= N"},
        {"--shard without a slash",
         {"--project", "PROJECT", "--shard", "2", "GOOD"},
         "--shard must be K/N with 1 <= K <= N"},
        {"--shard of letters",
         {"--project", "PROJECT", "--shard", "a/b", "GOOD"},
         "--shard must be K/N with 1 <= K <= N"},
        {"no --project", {"GOOD"}, "--project is required"},
        {"an unknown option", {"--project", "PROJECT", "--frames", "3", "GOOD"}, "--frames"},
        {"a missing project", {"--project", "MISSING", "GOOD"}, "Cannot open project: "},
        {"a project that is no JSON", {"--project", "BROKEN", "GOOD"}, "Cannot read project: "},
        {"a project of another version",
         {"--project", "VERSION2", "GOOD"},
         "Unsupported project version: VERSION2\n"},
        {"a missing list",
         {"--project", "PROJECT", "--list", "MISSING", "GOOD"},
         "Cannot read the list of videos: "},
        {"no video at all", {"--project", "PROJECT", "EMPTY"}, "No video to run."},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::TempDir dir;
        const fs::path good = dir / "good.avi";
        writeGoodClip(good);
        const fs::path project = writeProject(dir.path(), good);
        const fs::path noRegions =
            batchtest::writeProject(dir / "plain.json", good, fixtures::whiteObjects());
        fixtures::writeText(dir / "broken.json", "{ \"version\": 1, \"video\": ");
        std::string version2 = fixtures::readText(project);
        version2.replace(version2.find("\"version\": 1"), 12, "\"version\": 2");
        fixtures::writeText(dir / "version2.json", version2);
        fs::create_directory(dir / "empty");
        const auto path = [&](const std::string& arg) {
            return arg == "PROJECT"     ? project.string()
                   : arg == "NOREGIONS" ? noRegions.string()
                   : arg == "GOOD"      ? good.string()
                   : arg == "EMPTY"     ? (dir / "empty").string()
                   : arg == "MISSING"   ? (dir / "missing").string()
                   : arg == "BROKEN"    ? (dir / "broken.json").string()
                   : arg == "VERSION2"  ? (dir / "version2.json").string()
                                        : arg;
        };
        std::vector<std::string> args;
        for (const std::string& arg : c.args)
            args.push_back(path(arg));
        std::string message = c.message;
        if (const std::size_t at = message.find("VERSION2"); at != std::string::npos)
            message.replace(at, 8, path("VERSION2"));
        const batchtest::Outcome outcome = runBatch(args);
        EXPECT_EQ(outcome.exitCode, 2) << outcome;
        EXPECT_EQ(outcome.out, "") << "no CSV header: nothing ran";
        EXPECT_NE(outcome.err.find(message), std::string::npos) << outcome.err;
        EXPECT_TRUE(batchtest::runsOf(good).empty());
    }
}

// The first line on standard error counts the videos and the runs at once. It said "1 videos",
// and --jobs 010 was read as octal, 8.
TEST(FirstLine, CountsTheVideosAndTheRunsAtOnce) {
    fixtures::TempDir dir;
    const fs::path folder = dir / "set";
    fs::create_directories(folder);
    for (const char* name : {"a.avi", "b.avi", "c.avi"})
        writeGoodClip(folder / name, 4);
    const fs::path project =
        batchtest::writeProject(dir / "set.json", folder / "a.avi", fixtures::whiteObjects());
    struct Case {
        std::vector<std::string> args; // after the project
        std::string line;
    };
    const Case cases[] = {
        {{"--jobs", "1", (folder / "a.avi").string()}, "1 video, 1 at once\n"},
        {{"--jobs", "010", (folder / "a.avi").string(), (folder / "b.avi").string()},
         "2 videos, 10 at once\n"},
        {{"--jobs", "2", "--shard", "3/3", folder.string()},
         "Shard 3/3: 1 of 3 videos, 2 at once\n"},
        {{"--jobs", "2", "--shard", "2/2", (folder / "a.avi").string()},
         "Shard 2/2: 0 of 1 video, 2 at once\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--project", project.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const batchtest::Outcome outcome = runBatch(args);
        SCOPED_TRACE(c.line);
        EXPECT_EQ(outcome.exitCode, 0) << outcome;
        EXPECT_EQ(outcome.err.rfind(c.line, 0), 0u) << outcome.err;
    }
}

// "link/../v.avi", where "link" leads to another folder, names the v.avi of the folder above the
// link's target, as the kernel resolves it; the list tidied the path as text, and ran the v.avi
// beside the link. A name without ".." keeps its form, a link among it included.
TEST(Paths, ALinkThenDotDotRunsTheFileTheSystemOpens) {
    fixtures::TempDir dir;
    fs::create_directories(dir / "here");
    fs::create_directories(dir / "there" / "deep");
    writeGoodClip(dir / "here" / "v.avi", 6);  // the one the text would give
    writeGoodClip(dir / "there" / "v.avi", 9); // the one the system opens
    fs::create_directory_symlink(dir / "there" / "deep", dir / "here" / "link");
    fs::create_symlink(dir / "there" / "v.avi", dir / "here" / "named.avi");
    const fs::path project =
        batchtest::writeProject(dir / "set.json", dir / "here" / "v.avi", fixtures::whiteObjects());
    // What resolving gives: the folder without any link on its way.
    const fs::path real = fs::canonical(dir.path());
    struct Case {
        std::string named;  // as given, in the folder "here"
        fs::path expected;  // the path the CSV line names
        std::string frames; // the frames of the clip that ran
    };
    const Case cases[] = {
        {"link/../v.avi", real / "there" / "v.avi", "9"},
        {"./link/./..//v.avi", real / "there" / "v.avi", "9"},
        {"sub/../v.avi", dir / "here" / "sub" / ".." / "v.avi", ""}, // no "sub": fails as named
        {"./named.avi", dir / "here" / "named.avi", "9"},
        {"v.avi", dir / "here" / "v.avi", "6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named);
        for (const bool list : {false, true}) {
            batchtest::Launch launch;
            launch.args = {"--project", project.string(), "--jobs", "1"};
            if (list) {
                launch.args.insert(launch.args.end(), {"--list", "-"});
                launch.input = c.named + "\n";
            } else {
                launch.args.push_back(c.named);
            }
            launch.workDir = dir / "here";
            const batchtest::Outcome outcome = runBatch(launch);
            EXPECT_EQ(outcome.exitCode, c.frames.empty() ? 1 : 0) << outcome;
            const auto rows = batchtest::resultRows(outcome);
            ASSERT_EQ(rows.size(), 1u) << outcome;
            EXPECT_EQ(rows[0][0], c.expected.string());
            EXPECT_EQ(rows[0][2], c.frames);
            if (c.frames.empty()) {
                EXPECT_EQ(rows[0][5], "Cannot open video: " + c.expected.string() +
                                          ": No such file or directory");
            }
        }
    }
}

// An empty folder beside a video is noted, and the video runs.
TEST(Folders, AnEmptyOneIsNotedAndTheOthersRun) {
    fixtures::TempDir dir;
    const fs::path good = dir / "good.avi";
    writeGoodClip(good);
    fs::create_directory(dir / "empty");
    const batchtest::Outcome outcome =
        runBatch({"--project", writeProject(dir.path(), good).string(), (dir / "empty").string(),
                  good.string()});
    EXPECT_EQ(outcome.exitCode, 0) << outcome;
    EXPECT_NE(outcome.err.find("No video files in " + (dir / "empty").string()), std::string::npos)
        << outcome.err;
    const auto rows = batchtest::resultRows(outcome);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][1], "complete");
}

// Folders give the video files directly in them, by extension in any case; list files and
// standard input give one path a line; a file named twice, by another path or through a link,
// runs once, under the first of its names in the sorted list; and with one run at a time the lines
// come in that order. The project's own video runs only when nothing is named.
TEST(Lists, FoldersListsAndOneRunPerFile) {
    fixtures::TempDir dir;
    const fs::path folder = dir / "set";
    fs::create_directories(folder / "sub");
    const fs::path outside = dir / "outside.avi";
    for (const fs::path& video : {folder / "b.avi", folder / "A.MP4", folder / "c.Mkv",
                                  folder / "x,\"y\".mov", folder / "sub" / "deep.avi", outside})
        writeGoodClip(video, 12);
    fixtures::writeText(folder / "notes.txt", "not listed");
    fixtures::writeText(folder / "readme.avi.txt", "not listed");
    fs::create_symlink(folder / "b.avi", folder / "link.avi");
    // Hard-linked under another name in another folder, read from a list.
    fs::create_hard_link(outside, dir / "also.m4v");
    fixtures::writeText(dir / "list.txt", "set/./b.avi\r\n\n" + (dir / "also.m4v").string() + "\n");

    const fs::path project =
        batchtest::writeProject(dir / "set.json", folder / "b.avi", fixtures::whiteObjects());
    batchtest::Launch launch;
    launch.args = {"--project", project.string(), "--jobs", "1", folder.string(),
                   "--list",    "list.txt",       "--list", "-"};
    launch.input = outside.string() + "\n" + (folder / "b.avi").string() + "\n";
    launch.workDir = dir.path();
    const batchtest::Outcome outcome = runBatch(launch);
    EXPECT_EQ(outcome.exitCode, 0) << outcome;
    std::vector<std::string> ran;
    for (const auto& row : batchtest::resultRows(outcome))
        ran.push_back(row[0]);
    // Sorted by bytes: upper case first; "also.m4v" comes before "outside.avi" and stands for it.
    const std::vector<std::string> expected = {
        (dir / "also.m4v").string(), (folder / "A.MP4").string(), (folder / "b.avi").string(),
        (folder / "c.Mkv").string(), (folder / "x,\"y\".mov").string()};
    EXPECT_EQ(ran, expected) << outcome;
    EXPECT_EQ(batchtest::runsOf(folder / "b.avi").size(), 1u);
    EXPECT_TRUE(batchtest::runsOf(folder / "link.avi").empty());
    EXPECT_TRUE(batchtest::runsOf(outside).empty());
    EXPECT_TRUE(batchtest::runsOf(folder / "sub" / "deep.avi").empty());

    // Nothing named: the project's own video.
    const batchtest::Outcome own = runBatch({"--project", project.string()});
    EXPECT_EQ(own.exitCode, 0) << own;
    const auto rows = batchtest::resultRows(own);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], (folder / "b.avi").string());
    EXPECT_EQ(batchtest::runsOf(folder / "b.avi").size(), 2u);
}

} // namespace
