// The batch's annotated videos: --overlay's overlay.mp4 after each run, on the run's own thread,
// and --overlay-only's for run folders that exist, one folder after another, each export on a
// thread of its own while the main thread waits for it or for a stop signal, which stops it.
#include <atomic>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "analysis/stop_signals.h"
#include "analysis/terminal_text.h"
#include "batch/batch.h"

namespace fs = std::filesystem;

namespace batch {

const char* const kOverlayName = "overlay.mp4";
const char* const kOverlayOnlyHeader = "run_folder,status,video,error";

namespace {

// A text field of a CSV line: its exact bytes, or made safe first for a terminal.
std::string field(const std::string& text, bool terminal) {
    return analysis::csvField(terminal ? analysis::logLine(text) : text);
}

// The folder's run read back and its video written; throws the sentence to show.
analysis::OverlayOutcome overlayOfFolder(const std::string& folder,
                                         const analysis::OverlayOptions& options,
                                         const std::atomic<bool>& cancel) {
    // Said before the engine would say it of the folder's project.json.
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0)
        throw std::runtime_error("Cannot read run folder " + folder + ": " +
                                 std::generic_category().message(errno));
    if (!S_ISDIR(info.st_mode))
        throw std::runtime_error("Cannot read run folder " + folder + ": it is not a folder");
    const analysis::Result result = analysis::readRunFolder(folder);
    return analysis::exportOverlay(result, (fs::path(folder) / kOverlayName).string(), options,
                                   cancel, nullptr);
}

} // namespace

void overlayOfRun(const analysis::Result& result, const analysis::OverlayOptions& options,
                  const std::atomic<bool>& cancel,
                  const std::function<void(int done, int total)>& progress, Outcome& outcome) {
    std::string trouble;
    try {
        const analysis::OverlayOutcome made = analysis::exportOverlay(
            result, (fs::path(result.runFolder) / kOverlayName).string(), options, cancel,
            progress);
        if (made.stopped)
            trouble = made.message;
        else
            outcome.overlay = made.message;
    } catch (const std::exception& failure) {
        outcome.overlayFailed = true;
        trouble = failure.what();
    } catch (...) {
        outcome.overlayFailed = true;
        trouble = "Unexpected failure of the overlay video.";
    }
    // The run's own status stays: its folder is whole. The error field says what the video lacks.
    if (!trouble.empty())
        outcome.error += (outcome.error.empty() ? "" : "; ") + std::string("Overlay video: ") + trouble;
}

int overlayAll(const std::vector<std::string>& folders, const analysis::OverlayOptions& options,
               Display& display, ListOutput& output) {
    const std::string count = std::to_string(folders.size());
    int done = 0;
    int failed = 0;
    bool outputFailed = false;
    for (const std::string& named : folders) {
        if (analysis::stopSignal() != 0)
            break;
        const std::string folder = analysis::absolutePath(named);
        std::atomic<bool> cancel{false};
        std::atomic<bool> finished{false};
        analysis::OverlayOutcome made;
        std::string error;
        // The export on a thread of its own, so that this one can stop it on a signal; nothing
        // escapes it.
        std::thread worker([&] {
            try {
                made = overlayOfFolder(folder, options, cancel);
            } catch (const std::exception& failure) {
                error = failure.what();
            } catch (...) {
                error = "Unexpected failure of the overlay video.";
            }
            finished = true;
            analysis::wake();
        });
        while (!finished.load()) {
            // As "Stop": the frame in hand is the video's last.
            if (analysis::stopSignal() != 0)
                cancel = true;
            analysis::waitForWake(-1);
        }
        worker.join();
        ++done;
        std::string status = "written";
        if (!error.empty()) {
            status = "failed";
            ++failed;
        } else if (made.stopped) {
            status = "stopped";
            error = made.message;
        }
        const std::string place = " " + std::to_string(done) + "/" + count + ": ";
        display.message(status + place +
                        (status == "failed" ? folder + ": " + error : made.message));
        const std::string line = field(folder, output.terminal()) + ',' + status + ',' +
                                 field(made.path, output.terminal()) + ',' +
                                 field(error, output.terminal());
        folderLine(display, output, line, outputFailed);
    }

    return endFolders(display, output, done, failed, folders.size(), "overlay videos made");
}

} // namespace batch
