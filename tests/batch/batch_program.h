// Runs the pellorin-batch program itself as a child process, as a shell or a scheduler would, and
// collects how it ended and both output streams; and the helpers the batch tests share: the run
// folders a run left beside a video, a run folder's files, a project file, and the CSV lines read
// back, byte for byte, with Python's csv module or pandas (strict readers we did not write).
#pragma once

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <opencv2/core/persistence.hpp>

#include "analysis/analysis.h"
#include "tests/support/fixtures.h"

namespace batchtest {

namespace fs = std::filesystem;

struct Outcome {
    int exitCode = -1;       // -1 when it did not exit (a signal ended it)
    int signal = 0;          // the signal that ended it; SIGKILL when it did not end in time
    bool coreDumped = false; // the signal left a core dump
    std::string out;
    std::string err;
};

inline std::ostream& operator<<(std::ostream& os, const Outcome& outcome) {
    return os << "exit code " << outcome.exitCode << ", signal " << outcome.signal
              << (outcome.coreDumped ? " (core dumped)" : "") << "\nstandard output:\n"
              << outcome.out << "\nstandard error:\n"
              << outcome.err;
}

struct Launch {
    std::vector<std::string> args;   // after the program's name
    std::string input;               // standard input
    std::vector<int> ignoredSignals; // ignored at start, as nohup ignores SIGHUP
    fs::path workDir;                // empty: the test's own
    // Asked every 20 ms while the program runs; once it says yes, `act` is done to the program.
    std::function<bool()> when;
    // The same, asked with the program's process id (its wrapper's, when it has one).
    std::function<bool(pid_t)> whenStarted;
    std::function<void(pid_t)> act;
    int timeoutSeconds = 300;
    // The program and the way it is started: a wrapper such as script(1) goes before it.
    std::vector<std::string> wrapper;
    // Standard output: by default a file of the harness's own, which `out` then holds. Else this
    // file (/dev/full, a file on a small file system), or this descriptor (a pipe's end, which
    // the harness closes once the program has it), and `out` is left empty.
    fs::path outputFile;
    int outputFd = -1;
    // Standard input: this descriptor (closed here once the program has it) rather than `input`.
    int inputFd = -1;
};

// Runs pellorin-batch without a display (DISPLAY and WAYLAND_DISPLAY removed): it must need none.
inline Outcome runBatch(const Launch& launch) {
    fixtures::TempDir streams;
    const std::string outPath = (streams / "out").string();
    const std::string errPath = (streams / "err").string();
    const std::string inPath = (streams / "in").string();
    fixtures::writeText(inPath, launch.input);
    std::vector<std::string> words = launch.wrapper;
    words.push_back(PELLORIN_BATCH);
    words.insert(words.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    const std::string outputPath = launch.outputFile.empty() ? outPath : launch.outputFile.string();
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = launch.inputFd >= 0 ? launch.inputFd : open(inPath.c_str(), O_RDONLY);
        const int out = launch.outputFd >= 0
                            ? launch.outputFd
                            : open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        if (!launch.workDir.empty() && chdir(launch.workDir.c_str()) != 0)
            _exit(127);
        // As a shell starts a job in the foreground, whatever the test runner ignores.
        for (const int stop : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
            signal(stop, SIG_DFL);
        for (const int ignored : launch.ignoredSignals)
            signal(ignored, SIG_IGN);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    for (const int given : {launch.outputFd, launch.inputFd})
        if (given >= 0)
            close(given);
    int status = 0;
    bool done = false;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(launch.timeoutSeconds);
    for (;;) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            break;
        if (!done &&
            ((launch.when && launch.when()) || (launch.whenStarted && launch.whenStarted(pid)))) {
            launch.act(pid);
            done = true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Outcome outcome;
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    outcome.coreDumped = WIFSIGNALED(status) && WCOREDUMP(status);
    if (launch.outputFile.empty() && launch.outputFd < 0)
        outcome.out = fixtures::readText(outPath);
    outcome.err = fixtures::readText(errPath);
    if (outcome.exitCode == PELLORIN_SANITIZER_EXIT_CODE)
        ADD_FAILURE() << "A sanitizer stopped pellorin-batch:\n" << outcome.err;
    return outcome;
}

inline Outcome runBatch(const std::vector<std::string>& args) {
    Launch launch;
    launch.args = args;
    return runBatch(launch);
}

// The run folders beside `video` (in "<stem>_analysis"), by name.
inline std::vector<fs::path> runsOf(const fs::path& video) {
    std::vector<fs::path> runs;
    const fs::path folder = video.parent_path() / (video.stem().string() + "_analysis");
    if (fs::is_directory(folder))
        for (const auto& entry : fs::directory_iterator(folder))
            runs.push_back(entry.path());
    std::sort(runs.begin(), runs.end());
    return runs;
}

// Every file under a run folder, by its path inside the folder, with its bytes.
inline std::map<std::string, std::string> filesOf(const fs::path& runFolder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(runFolder))
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), runFolder).string()] =
                fixtures::readText(entry.path());
    return files;
}

// Fails the calling test unless both folders hold the same files with the same bytes.
inline void expectSameFiles(const fs::path& expected, const fs::path& actual) {
    const auto a = filesOf(expected), b = filesOf(actual);
    ASSERT_FALSE(a.empty()) << expected;
    std::vector<std::string> namesA, namesB;
    for (const auto& [name, bytes] : a)
        namesA.push_back(name);
    for (const auto& [name, bytes] : b)
        namesB.push_back(name);
    ASSERT_EQ(namesA, namesB) << expected << " and " << actual;
    for (const auto& [name, bytes] : a)
        EXPECT_TRUE(bytes == b.at(name))
            << name << " differs between " << expected << " and " << actual;
}

// The "status" of a run folder's "run_status.json", read by OpenCV.
inline std::string statusOf(const fs::path& runFolder) {
    cv::FileStorage status((runFolder / "run_status.json").string(), cv::FileStorage::READ);
    return status.isOpened() ? static_cast<std::string>(status["status"]) : "";
}

// The rows of the CSV file `path` as Python reads them, the header first: with the csv module
// (strict: a stray quote fails) or, when `pandas`, as the README's recipe does, with
// pandas.read_csv (every field as text, an empty one as ""). A field's bytes come back exact, those
// that are no UTF-8 included: read as surrogate escapes, then turned back into bytes as
// os.fsencode does. Empty, with a test failure, when Python refuses the file.
inline std::vector<std::vector<std::string>> pythonRows(const fs::path& path, bool pandas) {
    const std::string reader =
        pandas ? "import pandas as pd\n"
                 "table = pd.read_csv(sys.argv[1], dtype=str, keep_default_na=False,\n"
                 "                    encoding='utf-8', encoding_errors='surrogateescape')\n"
                 "rows = [list(table.columns)] + table.values.tolist()\n"
               : "import csv\n"
                 "with open(sys.argv[1], newline='', encoding='utf-8',\n"
                 "          errors='surrogateescape') as f:\n"
                 "    rows = list(csv.reader(f, strict=True))\n";
    // Each field as hexadecimal digits, a space between fields, a line per row.
    const fixtures::CommandOutcome python = fixtures::runCommand(
        PELLORIN_PYTHON3,
        {"-c",
         "import sys\n" + reader +
             "for row in rows:\n"
             "    print(' '.join('<' + field.encode('utf-8', 'surrogateescape').hex() + '>'\n"
             "                   for field in row))\n",
         path.string()});
    EXPECT_EQ(python.exitCode, 0) << python.err;
    std::vector<std::vector<std::string>> rows;
    std::stringstream lines(python.out);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::stringstream words(line);
        for (std::string word; words >> word;) {
            std::string field;
            for (std::size_t i = 1; i + 2 < word.size(); i += 2)
                field += static_cast<char>(std::stoi(word.substr(i, 2), nullptr, 16));
            fields.push_back(field);
        }
        rows.push_back(fields);
    }
    return rows;
}

// The rows of CSV text as Python's csv module reads them, each field's exact bytes.
inline std::vector<std::vector<std::string>> csvRows(const std::string& text) {
    fixtures::TempDir dir;
    fixtures::writeText(dir / "lines.csv", text);
    return pythonRows(dir / "lines.csv", false);
}

// The CSV rows of a batch's standard output after its header, which must be the header.
inline std::vector<std::vector<std::string>> resultRows(const Outcome& outcome) {
    std::vector<std::vector<std::string>> rows = csvRows(outcome.out);
    EXPECT_FALSE(rows.empty()) << outcome;
    if (rows.empty())
        return rows;
    EXPECT_EQ(rows.front(), (std::vector<std::string>{"video", "status", "processed_frames",
                                                      "seconds", "run_folder", "error"}));
    rows.erase(rows.begin());
    for (const auto& row : rows)
        EXPECT_EQ(row.size(), 6u) << outcome;
    return rows;
}

// The row of `video` (its absolute path); empty when there is none.
inline std::vector<std::string> rowOf(const std::vector<std::vector<std::string>>& rows,
                                      const fs::path& video) {
    for (const auto& row : rows)
        if (!row.empty() && row[0] == video.string())
            return row;
    return {};
}

// Whether `pid` has a handler of its own for `signal`: the program has come as far as catching its
// stop signals, and from then on one of them must end it by that signal, not by its default.
inline bool catches(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) != 0;
    return false;
}

// A project file whose video is `video`.
inline fs::path writeProject(const fs::path& path, const fs::path& video,
                             const analysis::Settings& settings,
                             const std::vector<analysis::Region>& regions = {}) {
    analysis::saveProject(path.string(), video.string(), settings, regions);
    return path;
}

} // namespace batchtest
