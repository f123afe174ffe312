// The libraries' own logs, kept off standard error for both programs: OpenCV's, FFmpeg's and
// GLib's. GLib is reached at run time, never linked: the engine and pellorin-batch build and run
// without it, and it is quieted wherever OpenCV's GStreamer back end brings it into the process.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <mutex>

#include <dlfcn.h>
#include <opencv2/core/utils/logger.hpp>

#include "analysis/analysis.h"
#include "analysis/internal.h"

namespace analysis {

namespace {

// GLib's structured log writer (gmessages.h), declared from its documented C interface, which
// GLib 2 keeps stable: g_log_set_writer_func(GLogWriterFunc, gpointer, GDestroyNotify) and
// g_log_writer_default with GLogWriterFunc's own signature. GLogLevelFlags and GLogWriterOutput
// are C enums, passed as int.
using LogWriter = int (*)(int level, const void* fields, std::size_t count, void* userData);
using SetLogWriter = void (*)(LogWriter writer, void* userData, void (*freeUserData)(void*));
constexpr int kLevelError = 1 << 2; // G_LOG_LEVEL_ERROR: fatal, GLib aborts after it
constexpr int kWriterHandled = 1;   // G_LOG_WRITER_HANDLED

LogWriter glibDefaultWriter = nullptr;

// GLib's one writer for every message of the process, whatever its domain (GStreamer's core and
// each of its plugins log under one of their own) and whichever thread logs it (GStreamer's
// streaming threads among them). Drops all but fatal errors, whose text still explains the
// crash that follows.
int quietWriter(int level, const void* fields, std::size_t count, void* userData) {
    if ((level & kLevelError) != 0 && glibDefaultWriter != nullptr)
        return glibDefaultWriter(level, fields, count, userData);
    return kWriterHandled;
}

// GLib's writer replaced when GLib is in the process; GLib itself is never loaded for this
// (RTLD_NOLOAD finds it only where it already is, whoever brought it in). GLib takes one writer
// for the life of the process: a second call would abort, so this runs once.
void quietGlib() {
    void* glib = ::dlopen("libglib-2.0.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (glib == nullptr)
        return;
    const auto setWriter = reinterpret_cast<SetLogWriter>(::dlsym(glib, "g_log_set_writer_func"));
    glibDefaultWriter = reinterpret_cast<LogWriter>(::dlsym(glib, "g_log_writer_default"));
    if (setWriter != nullptr && glibDefaultWriter != nullptr)
        setWriter(quietWriter, nullptr, nullptr);
    // The handle stays open: GLib must stay as long as its writer points here.
}

std::atomic<bool> quiet{false};

} // namespace

bool detail::librariesQuiet() {
    return quiet.load();
}

void quietLibraries() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (std::getenv("OPENCV_LOG_LEVEL") != nullptr)
            return;
        quiet = true;
        cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
        // FFmpeg prints its decoders' complaints about a damaged frame ("[msmpeg4 @ 0x...]
        // ac-tex damaged") itself. OpenCV's FFmpeg back end reads this level once, when it first
        // starts; -8 is FFmpeg's "quiet". A value the user set stays.
        ::setenv("OPENCV_FFMPEG_LOGLEVEL", "-8", 0);
        quietGlib();
    });
}

} // namespace analysis
