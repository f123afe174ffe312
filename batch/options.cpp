// The batch program's command line, read by CLI11: the options, their help text and the messages
// of a wrong command line.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include <CLI/CLI.hpp>

#include "analysis/terminal_text.h"
#include "batch/batch.h"

namespace batch {

namespace {

// "K/N" with 1 <= K <= N; throws the message to show otherwise.
void readShard(const std::string& text, int& shard, int& shards) {
    // Every refusal of the shard text throws this same message, so it is built once; it is a CLI11
    // ValidationError so that parseOptions prints it like any other wrong command line.
    const std::string wrong = "--shard must be K/N with 1 <= K <= N, for example 2/8: " + text;
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos)
        throw CLI::ValidationError(wrong);
    const auto number = [&](const std::string& digits) {
        // At most nine digits keeps the value below 1,000,000,000, inside an int, so std::stoi
        // cannot throw out_of_range; a sign, space or empty side is refused before it is read.
        if (digits.empty() || digits.size() > 9 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            throw CLI::ValidationError(wrong);
        return std::stoi(digits);
    };
    // The text is split at its first slash: "2/8" gives shard 2 of 8, while "2/8/1" leaves "8/1"
    // on the right, which is not all digits and is refused.
    shard = number(text.substr(0, slash));
    shards = number(text.substr(slash + 1));
    // This one test refuses "0/4" and "3/2", and since K is at least 1, N is too.
    if (shard < 1 || shard > shards)
        throw CLI::ValidationError(wrong);
}

// The scale's text refused: the message the user reads.
std::string wrongScale(const std::string& text) {
    return "--scale must be PIXELS/UNIT with a positive number of pixels and a unit of mm, cm, m "
           "or in, for example 12.4/cm: " +
           text;
}

// --jobs in decimal digits only, leading zeros dropped: CLI11 would read "0x10" as 16 and "010"
// as 8, and take a sign or spaces.
const CLI::Validator kDecimal(
    [](std::string& text) -> std::string {
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
            return "Value " + text + " is not a decimal number";
        // Empty text was refused above, so size() - 1 cannot wrap; "007" loses two zeros to "7",
        // and "000" keeps its last zero as "0", which the range check on --jobs then refuses.
        text.erase(0, std::min(text.find_first_not_of('0'), text.size() - 1));
        return "";
    },
    "", "DECIMAL");

// Help text is split at its line breaks so that each line is handed to analysis::printLine alone.
void printLines(std::FILE* stream, const std::string& text) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        analysis::printLine(stream, line);
}

} // namespace

// Reads "12.4/cm" as 12.4 pixels per centimetre; every refusal throws std::runtime_error carrying
// wrongScale's sentence.
analysis::Scale parseScale(const std::string& text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos)
        throw std::runtime_error(wrongScale(text));
    analysis::Scale scale;
    // from_chars: the C locale's point whatever the user's locale, no sign, spaces or "0x" taken;
    // "inf" and "nan" it reads are no number of pixels.
    const char* begin = text.data();
    const char* end = text.data() + slash;
    const auto [stop, error] = std::from_chars(begin, end, scale.pixelsPerUnit);
    // stop != end refuses anything after the number and before the slash, such as "12.4x/cm"; zero
    // and negative values fail the last test.
    if (error != std::errc() || stop != end || !std::isfinite(scale.pixelsPerUnit) ||
        !(scale.pixelsPerUnit > 0))
        throw std::runtime_error(wrongScale(text));
    // Everything after the first slash is the unit, so "12.4/cm/x" gives "cm/x" and is refused.
    scale.unit = text.substr(slash + 1);
    if (scale.unit != "mm" && scale.unit != "cm" && scale.unit != "m" && scale.unit != "in")
        throw std::runtime_error(wrongScale(text));
    return scale;
}

// Fills `options` in place and returns std::nullopt when the program should go on, or the exit
// code to end with: kAllRan after --help, kNothingRun after a wrong command line.
std::optional<int> parseOptions(int argc, char** argv, Options& options) {
    CLI::App app("Runs one project's settings over many videos, each into a run folder beside "
                 "it, several at once, without a display. One CSV line per video on standard "
                 "output: video,status,processed_frames,seconds,run_folder,error. Exit code 0 "
                 "when every video ended complete or truncated, 1 when any failed, 2 when nothing "
                 "was run, 3 when standard output could not take every line or the --summary "
                 "tables every row (the list is incomplete; the run folders are not). With "
                 "--summarize, run folders' summaries are written again instead, one CSV line per "
                 "folder: run_folder,status,error; exit code 0 when every folder was summarized, "
                 "1 when any failed.",
                 "pellorin-batch");
    // The option is kept so that --summarize can exclude it and its count can be tested after
    // parsing.
    CLI::Option* project =
        app.add_option("--project", options.project,
                       "Project file (\"Save project\", or a run folder's project.json): its "
                       "settings and regions are used for every video; its own video runs when "
                       "none is named (needed unless --summarize)")
            ->type_name("FILE");
    CLI::Option* regions =
        app.add_flag("--regions", options.regions,
                     "Region analysis, as \"Analyze regions\" (the project needs regions); "
                     "without it, object tracking, as \"Run object tracking\"");
    CLI::Option* masks = app.add_flag("--masks", options.masks, "Save the binary mask images");
    // The decimal transform runs first and strips leading zeros, so the range check sees "0010" as
    // 10.
    CLI::Option* jobs =
        app.add_option("--jobs", options.jobs,
                       "Videos run at once (default: chosen for this machine's processors and "
                       "memory)")
            ->type_name("N")
            ->transform(kDecimal)
            ->check(CLI::Range(1, 1024));
    // Shard and scale are taken as plain text and read after parsing, so their messages follow
    // CLI11's own.
    std::string shard;
    CLI::Option* shardOption =
        app.add_option("--shard", shard,
                       "Run only share K of N of the sorted list (every N-th video from the K-th), "
                       "so that N machines split one list")
            ->type_name("K/N");
    CLI::Option* list =
        app.add_option("--list", options.lists,
                       "File of video paths, one a line; - for standard input (repeatable)")
            ->type_name("FILE")
            ->allow_extra_args(false); // one file each time: the names after it are videos
    std::string scale;
    app.add_option("--scale", scale,
                   "Pixels per unit of length (mm, cm, m or in), for example 12.4/cm, in place of "
                   "the project's scale: each run's project.json holds it and its summaries get "
                   "columns in that unit beside the pixels. With --summarize, in place of each "
                   "run folder's scale, whose project.json stays as it is")
        ->type_name("PIXELS/UNIT");
    CLI::Option* summary =
        app.add_option("--summary", options.summary,
                       "Also gather every ended video's summary rows, each after its video and "
                       "run folder, in the order of the list, into DIR/regions.csv and "
                       "DIR/objects.csv, written again whole as each video ends (DIR is made "
                       "when missing; one that cannot take them is refused before any run)")
            ->type_name("DIR");
    // --scale is not excluded, since with --summarize it stands in for each run folder's scale.
    app.add_flag("--summarize", options.summarize,
                 "Write region_summary.csv and object_summary.csv again for the run folders "
                 "named, in that order, from their own files, without their videos or a "
                 "project; one CSV line per folder on standard output: run_folder,status,error "
                 "(status summarized or failed)")
        ->excludes(project)
        ->excludes(regions)
        ->excludes(masks)
        ->excludes(jobs)
        ->excludes(shardOption)
        ->excludes(list)
        ->excludes(summary);
    app.add_option("videos", options.inputs,
                   "Video files, and folders whose video files (mp4 avi mkv mov wmv m4v) run; "
                   "with --summarize, run folders")
        ->type_name("VIDEO|FOLDER");

    try {
        app.parse(argc, argv);
        // A project is needed only without --summarize, a condition checked here after parsing;
        // throwing CLI11's own errors sends it through the same handler as the others.
        if (!options.summarize && project->count() == 0)
            throw CLI::RequiredError("--project");
        if (options.summarize && options.inputs.empty())
            throw CLI::ValidationError("--summarize needs at least one run folder");
        // Catches "--summary ''", which counts as given but names no folder.
        if (summary->count() > 0 && options.summary.empty())
            throw CLI::ValidationError("--summary needs a folder");
        if (!shard.empty())
            readShard(shard, options.shard, options.shards);
        // The count also catches "--scale ''", whose empty text has no slash and so is refused
        // instead of ignored.
        if (!scale.empty() || app.count("--scale") > 0) {
            try {
                options.scale = parseScale(scale);
            } catch (const std::runtime_error& wrong) {
                // Rethrown as a ValidationError so the ParseError handler below prints it with the
                // hint.
                throw CLI::ValidationError(wrong.what());
            }
        }
    } catch (const CLI::CallForHelp&) {
        // CLI11's CallForHelp derives from ParseError, so this handler must come before that one;
        // help goes to standard output and counts as success.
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
