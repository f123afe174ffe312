// Files that no back end of OpenCV reads, several at once: text named .mp4, empty .avi, AVIs cut
// short or of noise, and the AppleDouble "._x.avi" files a Mac leaves beside the videos on a
// shared drive. OpenCV tries every back end on them, gPhoto2's last, which corrupted memory when
// two runs reached it together: each such file must fail with its own message, every video beside
// it run, and standard error hold the program's own lines only (GStreamer printed its complaints
// in lines of their own in about half of such batches, OpenCV's AVI reader one of its own).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/analysis.h"
#include "tests/batch/batch_program.h"
#include "tests/support/fixtures.h"

namespace {

namespace fs = std::filesystem;

constexpr int kGoodFrames = 8;

void writeGoodClip(const fs::path& path) {
    fixtures::writeMovingSquare(path, kGoodFrames, cv::Size(96, 64), 10, 20, 2, 12);
}

// An AppleDouble file as macOS writes it beside "<name>" on a drive without its own place for a
// file's Finder information: the magic 0x00051607, version 2, 16 bytes of filler, two entries
// (Finder info, resource fork), all big-endian, then the Finder info's 32 bytes.
void writeAppleDouble(const fs::path& path) {
    std::string bytes;
    const auto be32 = [&](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes += static_cast<char>((v >> shift) & 0xff);
    };
    be32(0x00051607);
    be32(0x00020000);
    bytes += "Mac OS X        ";
    bytes += '\0';
    bytes += '\2';
    be32(9); // Finder info
    be32(50);
    be32(32);
    be32(2); // resource fork, empty
    be32(82);
    be32(0);
    bytes += std::string(32, '\0');
    fixtures::writeText(path, bytes);
}

// What one folder holds, and how each of its files must end.
struct Folder {
    const char* what;
    std::vector<std::string> jobs; // "--jobs N", or nothing for the default
    // Makes the files in `dir`; fills `bad` with those no back end reads and `good` with videos.
    std::function<void(const fs::path& dir, std::vector<fs::path>& bad,
                       std::vector<fs::path>& good)>
        make;
};

const Folder kFolders[] = {
    {"eight text files named .mp4",
     {"--jobs", "8"},
     [](const fs::path& dir, std::vector<fs::path>& bad, std::vector<fs::path>&) {
         for (int i = 1; i <= 8; ++i) {
             bad.push_back(dir / ("v" + std::to_string(i) + ".mp4"));
             fixtures::writeText(bad.back(), "not a video " + std::to_string(i) + "\n");
         }
     }},
    {"eight empty .avi",
     {"--jobs", "8"},
     [](const fs::path& dir, std::vector<fs::path>& bad, std::vector<fs::path>&) {
         for (int i = 1; i <= 8; ++i) {
             bad.push_back(dir / ("empty" + std::to_string(i) + ".avi"));
             fixtures::writeText(bad.back(), "");
         }
     }},
    {"two broken among six good videos",
     {"--jobs", "8"},
     [](const fs::path& dir, std::vector<fs::path>& bad, std::vector<fs::path>& good) {
         for (int i = 1; i <= 6; ++i) {
             good.push_back(dir / ("good" + std::to_string(i) + ".avi"));
             writeGoodClip(good.back());
         }
         // An AVI cut inside its header (OpenCV's own AVI reader complains of it on standard
         // error), and noise.
         bad.push_back(dir / "cut.avi");
         fs::copy_file(good.front(), bad.back());
         fixtures::truncateFile(bad.back(), 300);
         bad.push_back(dir / "noise.avi");
         std::string noise(4096, '\0');
         std::uint32_t state = 12345;
         for (char& c : noise) {
             state = state * 1103515245u + 12345u;
             c = static_cast<char>(state >> 24);
         }
         fixtures::writeText(bad.back(), noise);
     }},
    {"eight videos beside their AppleDouble files",
     {},
     [](const fs::path& dir, std::vector<fs::path>& bad, std::vector<fs::path>& good) {
         for (int i = 1; i <= 8; ++i) {
             const std::string name = "cage" + std::to_string(i) + ".avi";
             good.push_back(dir / name);
             writeGoodClip(good.back());
             bad.push_back(dir / ("._" + name));
             writeAppleDouble(bad.back());
         }
     }},
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Under a sanitizer each file that is no video costs gPhoto2 seconds rather than a fraction of one
// (it loads and unloads its dozens of camera libraries on every try), tens of seconds while the
// rest of the suite runs beside it.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// How one batch ended: `crash` says how when it did not end by itself with exit code 1 (some
// videos failed); `foreign` holds the lines on standard error that the program did not print.
struct Verdict {
    std::string crash;
    std::string foreign;
};

bool endsWith(const std::string& line, const std::string& end) {
    return line.size() >= end.size() &&
           line.compare(line.size() - end.size(), end.size(), end) == 0;
}

// One batch over a fresh folder of `folder`'s kind; every failure names the folder and the try.
Verdict runOnce(const Folder& folder, const fs::path& project, int attempt) {
    fixtures::TempDir dir;
    std::vector<fs::path> bad, good;
    folder.make(dir.path(), bad, good);
    std::vector<std::string> args = {"--project", project.string()};
    args.insert(args.end(), folder.jobs.begin(), folder.jobs.end());
    args.push_back(dir.path().string());
    batchtest::Launch launch;
    launch.args = args;
    launch.timeoutSeconds = kSanitized ? 1200 : 240;
    const batchtest::Outcome outcome = batchtest::runBatch(launch);
    const std::string where = std::string(folder.what) + ", batch " + std::to_string(attempt);
    Verdict verdict;
    if (outcome.signal != 0 || outcome.exitCode != 1) {
        std::ostringstream how;
        how << where << ": " << outcome;
        verdict.crash = how.str();
        return verdict;
    }

    // Standard output: a line for every file, each bad one failed with its own message.
    const auto rows = batchtest::resultRows(outcome);
    EXPECT_EQ(rows.size(), bad.size() + good.size()) << where << ": " << outcome;
    for (const fs::path& video : bad) {
        const std::vector<std::string> row = batchtest::rowOf(rows, video);
        if (row.size() != 6u) {
            ADD_FAILURE() << where << ": no line for " << video << "\n" << outcome;
            continue;
        }
        EXPECT_EQ(row[1], "failed") << where;
        EXPECT_EQ(row[5], "Cannot open video: " + video.string()) << where;
        EXPECT_TRUE(batchtest::runsOf(video).empty()) << where;
    }
    for (const fs::path& video : good) {
        const std::vector<std::string> row = batchtest::rowOf(rows, video);
        if (row.size() != 6u) {
            ADD_FAILURE() << where << ": no line for " << video << "\n" << outcome;
            continue;
        }
        EXPECT_EQ(row[1], "complete") << where;
        EXPECT_EQ(row[2], std::to_string(kGoodFrames)) << where;
        EXPECT_EQ(batchtest::statusOf(row[4]), "complete") << where;
    }

    // Standard error, in its plain form (a file): the opening line, then for every file one
    // line as it starts and one as it ends, then the closing line; nothing else.
    const std::size_t videos = bad.size() + good.size();
    std::vector<std::string> all;
    std::istringstream lines(outcome.err);
    for (std::string line; std::getline(lines, line);)
        all.push_back(line);
    const std::string opening = std::to_string(videos) + " videos, ";
    const std::string closing = std::to_string(videos) + " of " + std::to_string(videos) +
                                " videos ended, " + std::to_string(bad.size()) + " failed, ";
    std::map<std::string, int> started, ended;
    for (const std::string& line : all) {
        bool known = line.rfind(opening, 0) == 0 || line.rfind(closing, 0) == 0;
        for (const auto& [files, failed] : {std::pair{&bad, true}, std::pair{&good, false}})
            for (const fs::path& video : *files) {
                const std::string path = video.string();
                if (line.rfind("started ", 0) == 0 &&
                    endsWith(line, "/" + std::to_string(videos) + ": " + path)) {
                    ++started[path];
                    known = true;
                }
                if (failed ? line.rfind("failed ", 0) == 0 &&
                                 endsWith(line, ": " + path + ": Cannot open video: " + path)
                           : line.rfind("complete ", 0) == 0 &&
                                 line.find(": " + path + ": " + std::to_string(kGoodFrames) +
                                           " frames in ") != std::string::npos) {
                    ++ended[path];
                    known = true;
                }
            }
        if (!known)
            verdict.foreign += line + "\n";
    }
    if (!verdict.foreign.empty())
        verdict.foreign = where + ":\n" + verdict.foreign;
    if (all.empty()) {
        ADD_FAILURE() << where << ": nothing on standard error";
        return verdict;
    }
    EXPECT_EQ(all.front().rfind(opening, 0), 0u) << where << ": " << outcome.err;
    EXPECT_EQ(all.back().rfind(closing, 0), 0u) << where << ": " << outcome.err;
    for (const auto& files : {bad, good})
        for (const fs::path& video : files) {
            EXPECT_EQ(started[video.string()], 1) << where << ": " << video;
            EXPECT_EQ(ended[video.string()], 1) << where << ": " << video;
        }
    return verdict;
}

// 200 batches, 50 of each folder, several at once. The old crash came in 1 of 6 batches of the
// text files and 1 of 10 to 1 of 15 of the others (5 of 30, 3 of 30, 3 of 40, 2 of 30 measured),
// so 200 batches would all but certainly show it; GStreamer's lines came in about half of them.
TEST(UnreadableFiles, ManyAtOnceNeverCrashTheBatchAndLeaveOnlyItsLines) {
    // The sanitizers look for faults of our own code, which one batch of each folder reaches as
    // well as many; the count that shows the old crash is the plain build's.
    constexpr int kBatchesPerFolder = kSanitized ? 1 : 50;
    // Most of a batch's time is gPhoto2's, whose opens the batch takes one at a time: a fraction
    // of a second of one processor for every file that is no video. So a batch per processor.
    const int atOnce = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
    fixtures::TempDir dir;
    const fs::path clip = dir / "clip.avi";
    writeGoodClip(clip);
    const fs::path project =
        batchtest::writeProject(dir / "set.json", clip, fixtures::whiteObjects());

    std::vector<std::pair<const Folder*, int>> batches;
    for (int attempt = 1; attempt <= kBatchesPerFolder; ++attempt)
        for (const Folder& folder : kFolders)
            batches.push_back({&folder, attempt});
    std::mutex mutex;
    std::size_t nextBatch = 0;
    std::vector<std::string> crashes, foreign;
    std::vector<std::thread> lanes;
    for (int lane = 0; lane < atOnce; ++lane)
        lanes.emplace_back([&] {
            for (;;) {
                std::size_t mine = 0;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (nextBatch == batches.size())
                        return;
                    mine = nextBatch++;
                }
                const Verdict verdict =
                    runOnce(*batches[mine].first, project, batches[mine].second);
                std::lock_guard<std::mutex> lock(mutex);
                if (!verdict.crash.empty())
                    crashes.push_back(verdict.crash);
                if (!verdict.foreign.empty())
                    foreign.push_back(verdict.foreign);
            }
        });
    for (std::thread& lane : lanes)
        lane.join();
    EXPECT_EQ(crashes.size(), 0u) << "batches that did not end by themselves with exit code 1, of "
                                  << batches.size() << "; the first:\n"
                                  << (crashes.empty() ? "" : crashes.front());
    EXPECT_EQ(foreign.size(), 0u) << "batches with lines of standard error that are not the "
                                     "program's, of "
                                  << batches.size() << "; the first:\n"
                                  << (foreign.empty() ? "" : foreign.front());
}

// OpenCV's own AVI reader prints its complaint about an AVI cut short with fprintf, a line that no
// log level governs. The batch keeps it off standard error, unless OPENCV_LOG_LEVEL is set, which
// brings every library's messages back for a developer (its INFO level writes OpenCV's log on
// standard output, in among the CSV lines: ERROR keeps to standard error).
TEST(UnreadableFiles, TheAviReadersComplaintOnlyWithOpenCvLogLevel) {
    fixtures::TempDir dir;
    const fs::path clip = dir / "clip.avi";
    writeGoodClip(clip);
    const fs::path cut = dir / "cut.avi";
    fs::copy_file(clip, cut);
    fixtures::truncateFile(cut, 300);
    const fs::path project =
        batchtest::writeProject(dir / "set.json", clip, fixtures::whiteObjects());
    const std::string complaint = "Unexpected element. Expected: LIST.";
    for (const char* level : {static_cast<const char*>(nullptr), "ERROR"}) {
        SCOPED_TRACE(level == nullptr ? "OPENCV_LOG_LEVEL unset" : "OPENCV_LOG_LEVEL=ERROR");
        if (level != nullptr)
            ::setenv("OPENCV_LOG_LEVEL", level, 1);
        else
            ::unsetenv("OPENCV_LOG_LEVEL");
        const batchtest::Outcome outcome =
            batchtest::runBatch({"--project", project.string(), cut.string(), clip.string()});
        ::unsetenv("OPENCV_LOG_LEVEL");
        EXPECT_EQ(outcome.exitCode, 1) << outcome;
        EXPECT_EQ(outcome.err.find(complaint) != std::string::npos, level != nullptr)
            << outcome.err;
        const std::vector<std::string> row = batchtest::rowOf(batchtest::resultRows(outcome), cut);
        ASSERT_EQ(row.size(), 6u) << outcome;
        EXPECT_EQ(row[5], "Cannot open video: " + cut.string());
    }
}

} // namespace
