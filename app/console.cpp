// What reaches the program's terminal: its own messages, one to a line, and nothing from the
// libraries beneath it.
#include <cstdlib>
#include <mutex>
#include <string>

#include <glib.h>
#include <opencv2/core/utils/logger.hpp>

#include "app/app.h"

namespace {

// GLib's one writer for every log message of the process, whichever thread (GStreamer's
// streaming threads among them) logs it. Drops all but fatal errors, which GLib follows with an
// abort: their text still explains the crash.
GLogWriterOutput quietWriter(GLogLevelFlags level, const GLogField* fields, gsize count,
                             gpointer userData) {
    if ((level & G_LOG_LEVEL_ERROR) != 0)
        return g_log_writer_default(level, fields, count, userData);
    return G_LOG_WRITER_HANDLED;
}

} // namespace

std::string logLine(const std::string& message) {
    std::string line;
    bool lineBreak = false; // a run of line breaks is waiting to become one separator
    for (char c : message) {
        if (c == '\n' || c == '\r') {
            lineBreak = true;
            continue;
        }
        if (lineBreak && !line.empty())
            line += " | ";
        lineBreak = false;
        line += c;
    }
    return line;
}

void quietLibraries() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (std::getenv("OPENCV_LOG_LEVEL") != nullptr)
            return;
        cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
        // FFmpeg prints its decoders' complaints about a damaged frame ("[msmpeg4 @ 0x...]
        // ac-tex damaged") itself. OpenCV's FFmpeg backend reads this level once, when it first
        // starts; -8 is FFmpeg's "quiet". A value the user set stays.
        ::setenv("OPENCV_FFMPEG_LOGLEVEL", "-8", 0);
        // Every GLib message ends in the one writer, whatever its domain (GStreamer's core and
        // each of its plugins log under a domain of their own), so no domain needs naming.
        g_log_set_writer_func(quietWriter, nullptr, nullptr);
    });
}
