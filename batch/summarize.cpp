// --summarize RUN_FOLDER...: run folders' summaries written again from their own files, without
// their videos or a project: for folders written before summaries existed, or with a scale set
// after the run. One line per folder on standard error and one CSV line on standard output.
#include <cerrno>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include "analysis/stop_signals.h"
#include "analysis/terminal_text.h"
#include "batch/batch.h"

namespace batch {

const char* const kSummarizeHeader = "run_folder,status,error";

namespace {

// A text field of a CSV line: its exact bytes, or made safe first for a terminal.
std::string field(const std::string& text, bool terminal) {
    return analysis::csvField(terminal ? analysis::logLine(text) : text);
}

// The folder's summaries written again; throws the sentence to show.
void summarize(const std::string& folder, const std::optional<analysis::Scale>& scale) {
    // Said before the engine would say it of the folder's project.json.
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0)
        throw std::runtime_error("Cannot read run folder " + folder + ": " +
                                 std::generic_category().message(errno));
    if (!S_ISDIR(info.st_mode))
        throw std::runtime_error("Cannot read run folder " + folder + ": it is not a folder");
    const analysis::Result result = analysis::readRunFolder(folder);
    analysis::writeSummaries(result, scale ? *scale : result.settings.scale);
}

} // namespace

int summarizeAll(const std::vector<std::string>& folders,
                 const std::optional<analysis::Scale>& scale, Display& display,
                 ListOutput& output) {
    const std::string count = std::to_string(folders.size());
    int done = 0;
    int failed = 0;
    bool outputFailed = false;
    for (const std::string& named : folders) {
        // The folder in hand always finishes: its files are written whole, or not at all.
        if (analysis::stopSignal() != 0)
            break;
        const std::string folder = analysis::absolutePath(named);
        std::string error;
        try {
            summarize(folder, scale);
        } catch (const std::exception& failure) {
            error = failure.what();
        }
        ++done;
        const std::string place = " " + std::to_string(done) + "/" + count + ": " + folder;
        if (error.empty()) {
            display.message("summarized" + place);
        } else {
            ++failed;
            display.message("failed" + place + ": " + error);
        }
        const std::string line = field(folder, output.terminal()) + ',' +
                                 (error.empty() ? "summarized" : "failed") + ',' +
                                 field(error, output.terminal());
        folderLine(display, output, line, outputFailed);
    }

    return endFolders(display, output, done, failed, folders.size(), "run folders summarized");
}

void folderLine(Display& display, ListOutput& output, const std::string& line,
                bool& outputFailed) {
    if (!display.result(output, line) && !outputFailed) {
        outputFailed = true;
        display.message("Cannot write the list to standard output: " + output.failure() +
                        "; the folders go on, without their lines.");
    }
}

int endFolders(Display& display, ListOutput& output, int done, int failed, std::size_t total,
               const std::string& what) {
    const int signal = analysis::stopSignal();
    std::string closing = std::to_string(done - failed) + " of " + std::to_string(total) + " " +
                          what + ", " + std::to_string(failed) + " failed";
    if (signal != 0)
        closing += "; stopped by signal " + std::to_string(signal);
    display.message(closing);
    if (output.lost() > 0)
        display.message(
            "The list on standard output is incomplete: " + std::to_string(output.lost()) +
            " of its " + std::to_string(done + 1) + " lines could not be written.");
    if (signal != 0)
        analysis::endBySignal(signal);
    if (output.lost() > 0)
        return kListIncomplete;
    return failed > 0 ? kSomeFailed : kAllRan;
}

} // namespace batch
