// What the batch shows on standard error. On a terminal (a pseudo-terminal of script(1)): a live
// block, a line per running video and one for the batch, redrawn in place with the display's own
// escape sequences and nothing else that a terminal acts on, a hostile file name included, in the
// CSV lines too. In a file: plain lines per video started and ended, and not one escape byte; the
// CSV lines, data then, carry the exact name.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/analysis.h"
#include "tests/batch/batch_program.h"
#include "tests/support/fixtures.h"

namespace {

namespace fs = std::filesystem;

// A folder with two clips, one of them named to clear the screen and retitle the terminal.
struct TwoClips {
    fixtures::TempDir dir;
    fs::path folder = dir / "set";
    fs::path hostile = folder / "clip\x1b[2J\x1b]0;owned\x07.avi";
    fs::path plain = folder / "plain.avi";
    fs::path project = dir / "set.json";
    TwoClips() {
        fs::create_directories(folder);
        fixtures::writeMovingSquare(plain, 300, cv::Size(160, 120), 0, 40, 0, 20);
        fs::copy_file(plain, hostile);
        batchtest::writeProject(project, plain, fixtures::whiteObjects());
    }
};

const std::string kHostileShown = "clip\\x1b[2J\\x1b]0;owned\\x07.avi";

TEST(Terminal, ALiveBlockOnATerminal) {
    TwoClips clips;
    // script runs the command on a pseudo-terminal and copies what it shows to its output.
    const std::string command = std::string("'") + PELLORIN_BATCH + "' --project '" +
                                clips.project.string() + "' --jobs 1 '" + clips.folder.string() +
                                "'";
    const fixtures::CommandOutcome shown =
        fixtures::runCommand("script", {"-qfec", command, "/dev/null"});
    ASSERT_EQ(shown.exitCode, 0) << shown.out << shown.err;
    const std::string& screen = shown.out;
    // The block: a line per running video (its bar and frames of all), one for the batch.
    EXPECT_NE(screen.find("[--------------------] 0"), std::string::npos) << screen;
    EXPECT_NE(screen.find("/300 frames"), std::string::npos) << screen;
    EXPECT_NE(screen.find("all videos"), std::string::npos) << screen;
    EXPECT_NE(screen.find(" fps"), std::string::npos) << screen;
    // Redrawn in place: the display's own sequences, to go up over the block and erase it.
    EXPECT_NE(screen.find("\x1b[2A\r"), std::string::npos) << screen;
    EXPECT_NE(screen.find("\x1b[K"), std::string::npos);
    EXPECT_NE(screen.find("\x1b[J"), std::string::npos);
    // Ended videos and the closing line stay above.
    EXPECT_NE(screen.find("complete 2/2: "), std::string::npos) << screen;
    EXPECT_NE(screen.find("2 of 2 videos ended, 0 failed"), std::string::npos) << screen;
    // The hostile name is shown escaped, never acted on, in the CSV line as well: standard
    // output is this terminal too.
    EXPECT_NE(screen.find(kHostileShown), std::string::npos) << screen;
    EXPECT_NE(screen.find((clips.folder / kHostileShown).string() + ",complete,300,"),
              std::string::npos)
        << screen;
    EXPECT_EQ(screen.find("\x1b[2J"), std::string::npos);
    EXPECT_EQ(screen.find("\x1b]"), std::string::npos);
    EXPECT_EQ(screen.find('\x07'), std::string::npos);
}

TEST(Terminal, PlainLinesAndNoEscapeByteInAFile) {
    TwoClips clips;
    const batchtest::Outcome outcome = batchtest::runBatch(
        {"--project", clips.project.string(), "--jobs", "1", clips.folder.string()});
    ASSERT_EQ(outcome.exitCode, 0) << outcome;
    EXPECT_EQ(outcome.err.find('\x1b'), std::string::npos) << outcome.err;
    // Sorted by bytes: the name that begins "clip" runs first.
    const std::string hostile = (clips.folder / kHostileShown).string();
    for (const std::string& line :
         {"started 1/2: " + hostile, "complete 1/2: " + hostile + ": 300 frames in ",
          "started 2/2: " + clips.plain.string(), "complete 2/2: " + clips.plain.string(),
          std::string("2 of 2 videos ended, 0 failed, 600 frames in ")})
        EXPECT_NE(outcome.err.find("\n" + line), std::string::npos) << line << "\n" << outcome.err;
    // The CSV line names the video exactly.
    const auto rows = batchtest::resultRows(outcome);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], clips.hostile.string());
}

} // namespace
