// What reaches the window program's terminal besides its own lines (which the engine's escaping
// printer, analysis/terminal_text.h, makes safe): nothing from the libraries beneath it but SDL3's
// log, which goes out the same way; and the line a run that was cut short leaves in the log.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include <SDL3/SDL_log.h>

#include "analysis/analysis.h"
#include "app/app.h"

namespace {

// SDL3's log, which SDL3 would print itself on standard error, as one safe line with SDL3's own
// prefix. Called on whichever thread logs.
void SDLCALL sdlLog(void*, int, SDL_LogPriority priority, const char* message) {
    const char* prefix = priority == SDL_LOG_PRIORITY_WARN ? "WARNING: "
                         : priority >= SDL_LOG_PRIORITY_ERROR && priority < SDL_LOG_PRIORITY_COUNT
                             ? "ERROR: "
                             : "";
    printLine(stderr, std::string(prefix) + (message != nullptr ? message : ""));
}

// "after frame 41" for a run that analysed frames up to 41, "before its first frame" for one
// that analysed none.
std::string whereItEnded(const analysis::Result& result) {
    return result.processedFrames.empty()
               ? "before its first frame"
               : "after frame " + std::to_string(result.processedFrames.back());
}

// "SIGTERM" for SIGTERM, and so on; "signal 40" for a number without a name.
std::string signalName(int signal) {
    const char* abbreviation = sigabbrev_np(signal);
    return abbreviation != nullptr ? std::string("SIG") + abbreviation
                                   : "signal " + std::to_string(signal);
}

} // namespace

std::string cutShortMessage(const analysis::Result& result) {
    std::string what;
    if (result.cancelled) {
        what = "The run was stopped " + whereItEnded(result) + ".";
    } else if (result.truncated) {
        what = analysis::truncationMessage(result);
    } else {
        return "";
    }
    return what + "\nRun folder: " + result.runFolder;
}

std::string stoppedBySignalMessage(const analysis::Result& result, int signal, bool stopped) {
    const std::string name = signalName(signal);
    std::string what;
    if (stopped && result.cancelled) {
        what = "The run was stopped by " + name + " " + whereItEnded(result) + ".";
    } else {
        // The run had ended before the signal: how, then the signal.
        std::string how = cutShortMessage(result);
        how = how.empty() ? "The run had finished " + whereItEnded(result) + "."
                          : how.substr(0, how.find('\n'));
        what = how.substr(0, how.size() - 1) + "; " + name + " then ended the program.";
    }
    return what + "\nRun folder: " + result.runFolder;
}

std::string exportStoppedBySignalMessage(const analysis::OverlayOutcome& outcome, int signal) {
    const std::string name = signalName(signal);
    return (outcome.stopped ? "The export was stopped by " + name + "."
                            : "The export had finished; " + name + " then ended the program.") +
           "\n" + outcome.message;
}

void quietLibraries() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Whatever OPENCV_LOG_LEVEL says: that variable is about the other libraries.
        SDL_SetLogOutputFunction(sdlLog, nullptr);
        // OpenCV's, FFmpeg's and GLib's logs, as pellorin-batch keeps them.
        analysis::quietLibraries();
    });
}
