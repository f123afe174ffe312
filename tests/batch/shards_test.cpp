// Shards: the N shares of one list, each run by its own program (another machine, a scheduler's
// array task), are disjoint and together the whole list, for N from 1 to 6; and GNU parallel
// running every shard at once leaves every video run exactly once.
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/analysis.h"
#include "tests/batch/batch_program.h"
#include "tests/support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using batchtest::runBatch;

// Seven short clips in `folder`, returned in the sorted order the program lists them in.
std::vector<std::string> writeClips(const fs::path& folder) {
    fs::create_directories(folder);
    std::vector<std::string> videos;
    for (const char* name : {"g.avi", "a.avi", "E.avi", "c.avi", "b.avi", "f.avi", "d.avi"}) {
        fixtures::writeMovingSquare(folder / name, 8, cv::Size(48, 32), 2, 4, 1, 8);
        videos.push_back((folder / name).string());
    }
    std::sort(videos.begin(), videos.end());
    return videos;
}

TEST(Shards, DisjointAndCompleteForOneToSixShares) {
    fixtures::TempDir dir;
    const std::vector<std::string> videos = writeClips(dir / "set");
    const fs::path project =
        batchtest::writeProject(dir / "set.json", videos[0], fixtures::whiteObjects());
    for (int shards = 1; shards <= 6; ++shards) {
        std::multiset<std::string> ran;
        for (int shard = 1; shard <= shards; ++shard) {
            const std::string share = std::to_string(shard) + "/" + std::to_string(shards);
            SCOPED_TRACE("--shard " + share);
            const batchtest::Outcome outcome =
                runBatch({"--project", project.string(), "--shard", share, (dir / "set").string()});
            EXPECT_EQ(outcome.exitCode, 0) << outcome;
            std::set<std::string> mine;
            for (const auto& row : batchtest::resultRows(outcome)) {
                EXPECT_EQ(row[1], "complete");
                mine.insert(row[0]);
                ran.insert(row[0]);
            }
            // Every shards-th video of the sorted list from the shard-th on.
            std::set<std::string> expected;
            for (std::size_t i = shard - 1; i < videos.size(); i += shards)
                expected.insert(videos[i]);
            EXPECT_EQ(mine, expected);
        }
        // Each video in exactly one share.
        EXPECT_EQ(ran, std::multiset<std::string>(videos.begin(), videos.end()))
            << shards << " shares";
    }
}

TEST(Shards, GnuParallelRunsEveryVideoOnce) {
    fixtures::TempDir dir;
    const std::vector<std::string> videos = writeClips(dir / "set");
    const fs::path project =
        batchtest::writeProject(dir / "set.json", videos[0], fixtures::whiteObjects());
    const fixtures::CommandOutcome parallel = fixtures::runCommand(
        "parallel", {"--will-cite", "-j", "3", PELLORIN_BATCH, "--project", project.string(),
                     "--shard", "{}/3", (dir / "set").string(), ":::", "1", "2", "3"});
    ASSERT_EQ(parallel.exitCode, 0) << parallel.out << parallel.err;
    // Three headers, one per shard, and a line per video.
    const auto rows = batchtest::csvRows(parallel.out);
    EXPECT_EQ(rows.size(), 3 + videos.size()) << parallel.out;
    for (const std::string& video : videos) {
        const std::vector<fs::path> runs = batchtest::runsOf(video);
        ASSERT_EQ(runs.size(), 1u) << video;
        EXPECT_EQ(batchtest::statusOf(runs[0]), "complete");
        EXPECT_EQ(batchtest::rowOf(rows, video).at(4), runs[0].string());
    }
}

} // namespace
