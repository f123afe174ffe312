// The batch program's command line, read by CLI11: the options, their help text and the messages
// of a wrong command line.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <sstream>
#include <string>

#include <CLI/CLI.hpp>

#include "analysis/terminal_text.h"
#include "batch/batch.h"

namespace batch {

namespace {

// "K/N" with 1 <= K <= N; throws the message to show otherwise.
void readShard(const std::string& text, int& shard, int& shards) {
    const std::string wrong = "--shard must be K/N with 1 <= K <= N, for example 2/8: " + text;
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos)
        throw CLI::ValidationError(wrong);
    const auto number = [&](const std::string& digits) {
        if (digits.empty() || digits.size() > 9 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            throw CLI::ValidationError(wrong);
        return std::stoi(digits);
    };
    shard = number(text.substr(0, slash));
    shards = number(text.substr(slash + 1));
    if (shard < 1 || shard > shards)
        throw CLI::ValidationError(wrong);
}

// --jobs in decimal digits only, leading zeros dropped: CLI11 would read "0x10" as 16 and "010"
// as 8, and take a sign or spaces.
const CLI::Validator kDecimal(
    [](std::string& text) -> std::string {
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
            return "Value " + text + " is not a decimal number";
        text.erase(0, std::min(text.find_first_not_of('0'), text.size() - 1));
        return "";
    },
    "", "DECIMAL");

void printLines(std::FILE* stream, const std::string& text) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        analysis::printLine(stream, line);
}

} // namespace

std::optional<int> parseOptions(int argc, char** argv, Options& options) {
    CLI::App app("Runs one project's settings over many videos, each into a run folder beside "
                 "it, several at once, without a display. One CSV line per video on standard "
                 "output: video,status,processed_frames,seconds,run_folder,error. Exit code 0 "
                 "when every video ended complete or truncated, 1 when any failed, 2 when nothing "
                 "was run, 3 when standard output could not take every line (the list is "
                 "incomplete; the run folders are not).",
                 "pellorin-batch");
    app.add_option("--project", options.project,
                   "Project file (\"Save project\", or a run folder's project.json): its settings "
                   "and regions are used for every video; its own video runs when none is named")
        ->required()
        ->type_name("FILE");
    app.add_flag("--regions", options.regions,
                 "Region analysis, as \"Analyze regions\" (the project needs regions); "
                 "without it, object tracking, as \"Run object tracking\"");
    app.add_flag("--masks", options.masks, "Save the binary mask images");
    app.add_option("--jobs", options.jobs,
                   "Videos run at once (default: chosen for this machine's processors and memory)")
        ->type_name("N")
        ->transform(kDecimal)
        ->check(CLI::Range(1, 1024));
    std::string shard;
    app.add_option("--shard", shard,
                   "Run only share K of N of the sorted list (every N-th video from the K-th), "
                   "so that N machines split one list")
        ->type_name("K/N");
    app.add_option("--list", options.lists,
                   "File of video paths, one a line; - for standard input (repeatable)")
        ->type_name("FILE")
        ->allow_extra_args(false); // one file each time: the names after it are videos
    app.add_option("videos", options.inputs,
                   "Video files, and folders whose video files (mp4 avi mkv mov wmv m4v) run")
        ->type_name("VIDEO|FOLDER");

    try {
        app.parse(argc, argv);
        if (!shard.empty())
            readShard(shard, options.shard, options.shards);
    } catch (const CLI::CallForHelp&) {
        printLines(stdout, app.help());
        return kAllRan;
    } catch (const CLI::ParseError& error) {
        analysis::printLine(stderr, error.what());
        analysis::printLine(stderr, "Run with --help for more information.");
        return kNothingRun;
    }
    return std::nullopt;
}

} // namespace batch
