// Standard output, the batch's list: a write that fails (/dev/full, a nearly full tmpfs, a pipe
// whose reader closed it) ends the program with 3 and a message, the file keeps whole lines only
// and the runs stay whole on the disk; a closed pipe starts no other video. Its fields are the
// exact paths, so that Python's csv module, pandas and the README's recipe read back every name,
// line breaks, quotes, escape characters and bytes that are no UTF-8 among them.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "analysis/analysis.h"
#include "tests/batch/batch_program.h"
#include "tests/support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using batchtest::runBatch;

// `names` in `folder`, copies of a clip of 4 frames with a white square of 12 by 12 pixels on
// each (an object under fixtures::whiteObjects), returned in the order the program runs them
// (sorted by their bytes).
std::vector<fs::path> writeClips(const fs::path& folder, const std::vector<std::string>& names) {
    fs::create_directories(folder);
    const fs::path first = folder.parent_path() / "original.avi";
    fixtures::writeMovingSquare(first, 4, cv::Size(64, 48), 2, 4, 1, 12);
    std::vector<fs::path> videos;
    for (const std::string& name : names) {
        videos.push_back(folder / name);
        fs::copy_file(first, videos.back());
    }
    std::sort(videos.begin(), videos.end());
    return videos;
}

// Every video has one run folder, "complete".
void expectAllComplete(const std::vector<fs::path>& videos) {
    for (const fs::path& video : videos) {
        const std::vector<fs::path> runs = batchtest::runsOf(video);
        ASSERT_EQ(runs.size(), 1u) << video;
        EXPECT_EQ(batchtest::statusOf(runs[0]), "complete") << video;
    }
}

struct Sink {
    const char* what;
    int videos;
    bool ownMounts; // made and run in a mount namespace of the test's own
    // Makes the file standard output goes to, with `dir` for its own use.
    std::function<fs::path(const fs::path& dir)> make;
};

// Before, a failed write went unnoticed (exit code 0), and a nearly full disk kept the first 4096
// bytes, stdio's buffer, cutting the last line.
TEST(ListOutput, AFailedWriteEndsWithThreeAndTheFileHoldsWholeLines) {
    const Sink sinks[] = {
        {"/dev/full", 3, false, [](const fs::path&) { return fs::path("/dev/full"); }},
        {"a tmpfs with one free page", 14, true,
         [](const fs::path& dir) {
             fixtures::mountTmpfs(dir / "small", 64);
             fixtures::fillLeaving(dir / "small", 1);
             return dir / "small" / "runs.csv";
         }},
    };
    for (const Sink& sink : sinks) {
        SCOPED_TRACE(sink.what);
        fixtures::TempDir dir; // outlives the mounts, which go with their thread
        const auto check = [&] {
            // Long names: about 450 bytes a line, so that the list outgrows one page.
            std::vector<std::string> names;
            for (int i = 0; i < sink.videos; ++i)
                names.push_back(std::string(150, 'v') + std::to_string(10 + i) + ".avi");
            const std::vector<fs::path> videos = writeClips(dir / "set", names);
            const fs::path project =
                batchtest::writeProject(dir / "set.json", videos[0], fixtures::whiteObjects());
            batchtest::Launch launch;
            launch.args = {"--project", project.string(), "--jobs", "1", (dir / "set").string()};
            launch.outputFile = sink.make(dir.path());
            const batchtest::Outcome outcome = runBatch(launch);
            EXPECT_EQ(outcome.exitCode, 3) << outcome;
            EXPECT_NE(outcome.err.find("Cannot write the list to standard output: No space left "
                                       "on device; the runs go on, without their lines."),
                      std::string::npos)
                << outcome.err;
            EXPECT_NE(outcome.err.find("The list on standard output is incomplete: "),
                      std::string::npos)
                << outcome.err;
            // The runs themselves are whole.
            expectAllComplete(videos);
            if (launch.outputFile == "/dev/full")
                return;
            // Whole lines only: the header and the first videos', as pandas reads them.
            const std::string written = fixtures::readText(launch.outputFile);
            ASSERT_FALSE(written.empty());
            EXPECT_LE(written.size(), 4096u);
            EXPECT_EQ(written.back(), '\n');
            const auto rows = batchtest::pythonRows(launch.outputFile, true);
            ASSERT_GE(rows.size(), 2u) << written;
            EXPECT_LT(rows.size(), videos.size() + 1) << "the list is cut short";
            for (std::size_t i = 1; i < rows.size(); ++i) {
                ASSERT_EQ(rows[i].size(), 6u) << written;
                EXPECT_EQ(rows[i][0], videos[i - 1].string());
                EXPECT_EQ(rows[i][1], "complete");
                EXPECT_EQ(rows[i][4], batchtest::runsOf(videos[i - 1]).at(0).string());
            }
        };
        if (!sink.ownMounts) {
            check();
            continue;
        }
        const std::string refused = fixtures::withOwnMounts(dir / "probe", check);
        if (!refused.empty())
            std::printf("skipped \"%s\": mounting is not permitted here (%s)\n", sink.what,
                        refused.c_str());
    }
}

// `pellorin-batch ... | head -2`: before, every video went on running and the lines were lost
// without a word. Now, once the reader has gone, the run under way ends as usual, complete, and no
// other video starts.
TEST(ListOutput, APipeClosedByItsReaderStartsNoOtherVideo) {
    fixtures::TempDir dir;
    const fs::path folder = dir / "set";
    fs::create_directories(folder);
    const fs::path first = folder / "a.avi", longer = folder / "b.avi";
    fixtures::writeMovingSquare(first, 10, cv::Size(160, 120), 0, 40, 0, 20);
    fixtures::writeMovingSquare(longer, 3000, cv::Size(160, 120), 0, 40, 0, 20);
    const std::vector<fs::path> later = {folder / "c.avi", folder / "d.avi"};
    for (const fs::path& video : later)
        fs::copy_file(first, video);
    const fs::path project =
        batchtest::writeProject(dir / "set.json", first, fixtures::whiteObjects());

    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0) << std::strerror(errno);
    ASSERT_EQ(::fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
    std::string received;
    bool closed = false;
    batchtest::Launch launch;
    launch.args = {"--project", project.string(), "--jobs", "1", "--masks", folder.string()};
    launch.outputFd = ends[1];
    // The reader takes the header and the first video's line, then goes away while the second
    // video's run is under way, far from its end.
    launch.when = [&] {
        char buffer[4096];
        for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;)
            received.append(buffer, static_cast<std::size_t>(got));
        const std::vector<fs::path> runs = batchtest::runsOf(longer);
        return std::count(received.begin(), received.end(), '\n') == 2 && runs.size() == 1 &&
               fs::exists(runs[0] / "roi_0" / "masks" / "mask_frame_00050.png");
    };
    launch.act = [&](pid_t) {
        ::close(ends[0]);
        closed = true;
    };
    const batchtest::Outcome outcome = runBatch(launch);
    if (!closed)
        ::close(ends[0]);
    ASSERT_TRUE(closed) << outcome;
    EXPECT_EQ(outcome.exitCode, 3) << outcome;
    EXPECT_NE(outcome.err.find("Cannot write the list to standard output: Broken pipe; no other "
                               "video starts, the runs under way finish."),
              std::string::npos)
        << outcome.err;
    const auto rows = batchtest::csvRows(received);
    ASSERT_EQ(rows.size(), 2u) << received;
    EXPECT_EQ(rows[1][0], first.string());
    // The run under way ran to its end.
    const std::vector<fs::path> runs = batchtest::runsOf(longer);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(batchtest::statusOf(runs[0]), "complete");
    const std::string frames = fixtures::readText(runs[0] / "processed_frames.csv");
    EXPECT_EQ(std::count(frames.begin(), frames.end(), '\n'), 3001);
    for (const fs::path& video : later)
        EXPECT_TRUE(batchtest::runsOf(video).empty()) << video << " was started";
}

// The README's "All runs together" recipe: the first ```python block after that heading.
std::string readmeRecipe() {
    std::istringstream readme(fixtures::readText(PELLORIN_README));
    std::string block;
    bool heading = false, inside = false;
    for (std::string line; std::getline(readme, line);) {
        if (!heading) {
            heading = line.rfind("**All runs together**", 0) == 0;
            continue;
        }
        if (!inside) {
            inside = line == "```python";
            continue;
        }
        if (line.rfind("```", 0) == 0)
            return block;
        block += line + '\n';
    }
    return "";
}

// Before, the fields were escaped for a terminal: "a\nb.avi" and "a | b.avi" printed the same, and
// no reader could open the run folder of a name with a control character, a line break or a byte
// that is no UTF-8. Now the fields are the exact bytes, CSV-quoted where they need it.
TEST(ExactPaths, CsvAndPandasReadBackEveryName) {
    fixtures::TempDir dir;
    const std::vector<fs::path> videos = writeClips(
        dir / "set", {"a\nb.avi", "a | b.avi", "comma,name.avi", "quote\"name.avi",
                      "esc\x1b]0;owned\x07.avi", "caf\xe9.avi", "cr\rname.avi", "plain.avi"});
    const fs::path project =
        batchtest::writeProject(dir / "set.json", videos[0], fixtures::whiteObjects());
    const batchtest::Outcome outcome =
        runBatch({"--project", project.string(), "--jobs", "2", (dir / "set").string()});
    ASSERT_EQ(outcome.exitCode, 0) << outcome;
    const fs::path work = dir / "work";
    fs::create_directory(work);
    fixtures::writeText(work / "runs-1.csv", outcome.out);

    for (const bool pandas : {false, true}) {
        SCOPED_TRACE(pandas ? "pandas" : "csv");
        const auto rows = batchtest::pythonRows(work / "runs-1.csv", pandas);
        ASSERT_EQ(rows.size(), videos.size() + 1) << outcome;
        for (const fs::path& video : videos) {
            SCOPED_TRACE(video.filename().string());
            const std::vector<std::string> row = batchtest::rowOf(rows, video);
            ASSERT_EQ(row.size(), 6u);
            EXPECT_EQ(row[1], "complete");
            EXPECT_EQ(row[2], "4");
            const std::vector<fs::path> runs = batchtest::runsOf(video);
            ASSERT_EQ(runs.size(), 1u);
            EXPECT_EQ(row[4], runs[0].string());
        }
    }

    // The README's recipe, as it stands, opens every run folder the list names.
    const std::string recipe = readmeRecipe();
    ASSERT_NE(recipe, "") << "no recipe reading runs-*.csv in README.md";
    const fixtures::CommandOutcome python = fixtures::runCommand(
        PELLORIN_PYTHON3,
        {"-c", "import os\nos.chdir(" + std::string("'") + work.string() + "')\n" + recipe +
                   "print('done', len(done), blobs.video.nunique())\n"});
    ASSERT_EQ(python.exitCode, 0) << python.err;
    EXPECT_NE(python.out.find("done " + std::to_string(videos.size()) + " " +
                              std::to_string(videos.size())),
              std::string::npos)
        << python.out;
}

} // namespace
