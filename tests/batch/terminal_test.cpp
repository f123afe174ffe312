// What the batch shows on standard error. On a terminal (a pseudo-terminal of script(1)): a live
// block, a line per running video and one for the batch, redrawn in place with the display's own
// escape sequences and nothing else that a terminal acts on, a hostile file name included, in the
// CSV lines too; on a small terminal kept by tmux, which judges the screen, a block that fits its
// rows and columns, wide characters and more videos than rows included, and leaves no stale line.
// In a file: plain lines per video started and ended, and not one escape byte; the CSV lines,
// data then, carry the exact name.
#include <filesystem>
#include <regex>
#include <sstream>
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

// A terminal of a set size kept by a real terminal emulator: a tmux server of the test's own (its
// socket in a temporary folder, no configuration read) with one window of `columns` by `rows`.
class Tmux {
public:
    Tmux(int columns, int rows) : columns_(columns), rows_(rows) {}
    ~Tmux() {
        if (started_)
            tmux({"kill-server"});
    }
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;

    // Runs the shell command line `command` in the window under script(1), which passes the
    // window's size on to its own pseudo-terminal and keeps a copy of everything written there in
    // `raw`, and waits until it has ended. Returns its exit code.
    int run(const std::string& command, const fs::path& raw) {
        const auto quoted = [](const fs::path& path) { return "'" + path.string() + "'"; };
        fixtures::writeText(dir_ / "inner.sh", command + "\n");
        // The window stays open after the command, so that its screen can be read.
        std::string window = "script -qfec \"sh " + quoted(dir_ / "inner.sh") + "\" " + quoted(raw);
        window += "\necho $? > " + quoted(dir_ / "code");
        window += "\ntmux -S " + quoted(socket()) + " wait-for -S done";
        window += "\nexec sleep 3600\n";
        fixtures::writeText(dir_ / "window.sh", window);
        const fixtures::CommandOutcome started =
            tmux({"new-session", "-d", "-s", "batch", "-x", std::to_string(columns_), "-y",
                  std::to_string(rows_), "sh " + quoted(dir_ / "window.sh")});
        EXPECT_EQ(started.exitCode, 0) << started.err;
        if (started.exitCode != 0)
            return -1;
        started_ = true;
        const fixtures::CommandOutcome ended = fixtures::runCommand(
            "timeout", {"600", "tmux", "-S", socket().string(), "wait-for", "done"});
        EXPECT_EQ(ended.exitCode, 0) << "the command did not end: " << ended.err;
        const std::string code = fixtures::readText(dir_ / "code");
        return code.empty() ? -1 : std::stoi(code);
    }

    // The window's rows as tmux shows them, those scrolled into its history first, one row a line.
    std::vector<std::string> rows() {
        const fixtures::CommandOutcome captured =
            tmux({"capture-pane", "-p", "-S", "-", "-t", "batch"});
        EXPECT_EQ(captured.exitCode, 0) << captured.err;
        std::vector<std::string> lines;
        std::istringstream text(captured.out);
        for (std::string line; std::getline(text, line);)
            lines.push_back(line);
        return lines;
    }

private:
    fs::path socket() const { return dir_ / "socket"; }
    fixtures::CommandOutcome tmux(std::vector<std::string> args) {
        args.insert(args.begin(), {"-S", socket().string(), "-f", "/dev/null"});
        return fixtures::runCommand("tmux", args);
    }

    int columns_, rows_;
    fixtures::TempDir dir_;
    bool started_ = false;
};

// A row of the live block: a video's or the batch's bar.
bool blockRow(const std::string& row) {
    static const std::regex bar(R"(\[[#-]{20}\])");
    return std::regex_search(row, bar);
}

// The live block on a terminal of 10 rows, as tmux keeps it, after the batch: not one row of the
// block is left, on the screen or in the history scrolled above it; every ended video's line and
// the closing line are there. Two ways the block outgrew the screen: 16 videos at once, whose
// block of 17 lines left the lines that scrolled off the top (150 of them) and now shows 6 videos
// and "10 more running" (the block keeps off the top row, which tmux would keep in its history
// when the block is erased from there); and, on 60 columns, names in Japanese, each character two
// columns wide, whose lines were cut by their count of characters and wrapped. Every redraw in
// what the program wrote goes up at most 8 lines, and a line saying how many more videos run says
// it of the running videos that the batch's line counts (on 100 columns, where that count shows).
TEST(Terminal, TheLiveBlockFitsASmallTerminalAndLeavesNothingBehind) {
    if (fixtures::runCommand("tmux", {"-V"}).exitCode != 0)
        GTEST_SKIP() << "tmux is installed by scripts/setup.sh";
    struct Case {
        const char* what;
        std::vector<std::string> names;
        int jobs;
        int columns;
    };
    std::vector<std::string> sixteen;
    for (int i = 1; i <= 16; ++i)
        sixteen.push_back("clip" + std::to_string(100 + i).substr(1) + ".avi");
    const Case cases[] = {
        {"more videos than rows", sixteen, 16, 100},
        {"wide characters",
         {"\u5b9f\u9a13\u52d5\u753b\u7b2c\u4e00\u65e5\u76ee\u306e\u8a18\u9332.avi",
          "\u30de\u30a6\u30b9\u306e\u884c\u52d5.avi"},
         2,
         60},
    };
    constexpr int kRows = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::TempDir dir;
        const fs::path folder = dir / "set";
        fs::create_directories(folder);
        const fs::path first = folder / c.names[0];
        fixtures::writeMovingSquare(first, 300, cv::Size(160, 120), 0, 40, 0, 20);
        for (std::size_t i = 1; i < c.names.size(); ++i)
            fs::copy_file(first, folder / c.names[i]);
        const fs::path project = dir / "set.json";
        batchtest::writeProject(project, first, fixtures::whiteObjects());

        Tmux terminal(c.columns, kRows);
        const fs::path raw = dir / "raw";
        const int code =
            terminal.run("exec '" + std::string(PELLORIN_BATCH) + "' --project '" +
                             project.string() + "' --jobs " + std::to_string(c.jobs) + " '" +
                             folder.string() + "' > '" + (dir / "out.csv").string() + "'",
                         raw);
        ASSERT_EQ(code, 0) << fixtures::readText(raw);
        const std::vector<std::string> rows = terminal.rows();
        std::string shown;
        for (const std::string& row : rows)
            shown += row + "\n";
        for (const std::string& row : rows)
            EXPECT_FALSE(blockRow(row)) << "a stale line of the block: " << row << "\n" << shown;
        const int videos = static_cast<int>(c.names.size());
        for (int n = 1; n <= videos; ++n) {
            const std::string ended =
                "complete " + std::to_string(n) + "/" + std::to_string(videos) + ": ";
            EXPECT_NE(shown.find(ended), std::string::npos) << ended << "\n" << shown;
        }
        EXPECT_NE(shown.find(std::to_string(videos) + " of " + std::to_string(videos) +
                             " videos ended, 0 failed"),
                  std::string::npos)
            << shown;
        EXPECT_EQ(batchtest::csvRows(fixtures::readText(dir / "out.csv")).size(),
                  c.names.size() + 1);

        // What the program wrote: every redraw goes up over at most the rows but two.
        const std::string written = fixtures::readText(raw);
        static const std::regex up("\x1b\\[([0-9]+)A");
        int redraws = 0;
        for (auto it = std::sregex_iterator(written.begin(), written.end(), up);
             it != std::sregex_iterator(); ++it, ++redraws)
            EXPECT_LE(std::stoi((*it)[1]), kRows - 2) << it->str(0);
        EXPECT_GT(redraws, 0);
        // "K more running" on one line, then the batch's line with its count of running videos.
        static const std::regex more(
            R"(([0-9]+) more running\x1b\[K\r?\n[^\n]*, ([0-9]+) running)");
        int mores = 0;
        for (auto it = std::sregex_iterator(written.begin(), written.end(), more);
             it != std::sregex_iterator(); ++it, ++mores)
            EXPECT_EQ(std::stoi((*it)[1]) + (kRows - 4), std::stoi((*it)[2])) << it->str(0);
        // The first redraw comes once every video has started: all 16 are in it.
        if (c.jobs > kRows - 3)
            EXPECT_GT(mores, 0) << "no line said how many more videos run";
        else
            EXPECT_EQ(mores, 0);
    }
}

} // namespace
