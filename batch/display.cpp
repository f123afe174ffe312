// What the batch shows on standard error. On a terminal: a live block at the bottom, one line per
// running video (its bar, frames done of all, frames per second, time left) and one for the whole
// batch, redrawn in place; ended videos and messages scroll above it. Elsewhere: one plain line
// per video started and ended, no escape sequences. Every text in a line goes through the
// engine's escaping printer first; the only escape sequences written are the display's own.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/ioctl.h>
#include <unistd.h>

#include "analysis/terminal_text.h"
#include "batch/batch.h"

namespace batch {

namespace {

constexpr int kBarWidth = 20;

std::string bar(double fraction) {
    const int filled = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * kBarWidth);
    return "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '-') + "]";
}

std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// "1:05:09", "4:07": hours only when there are any.
std::string clock(double seconds) {
    const long total = std::lround(std::max(0.0, seconds));
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60,
                      total % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    return text;
}

// The terminal's width in columns; 80 when it does not say.
int columns(std::FILE* stream) {
    winsize size{};
    if (::ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

// An escaped line cut to `width` characters (UTF-8 sequences counted as one), so that no line of
// the live block wraps and its height stays what the redraw counts on.
std::string fit(const std::string& safe, int width) {
    int characters = 0;
    for (std::size_t i = 0; i < safe.size(); ++i) {
        if ((static_cast<unsigned char>(safe[i]) & 0xc0) == 0x80)
            continue;
        if (++characters > width)
            return safe.substr(0, i);
    }
    return safe;
}

// A running video's name in the live block: its file name in a column of its own, cut short when
// longer.
std::string name(const std::string& video) {
    constexpr std::size_t kWidth = 24;
    std::string shown = analysis::logLine(std::filesystem::path(video).filename().string());
    const std::string cut = fit(shown, kWidth);
    if (cut.size() < shown.size())
        shown = fit(shown, kWidth - 3) + "...";
    int characters = 0;
    for (unsigned char c : shown)
        characters += (c & 0xc0) != 0x80;
    return shown + std::string(std::max(0, static_cast<int>(kWidth) - characters), ' ');
}

} // namespace

Display::Display(std::FILE* err, bool live) : err_(err), live_(live) {}

void Display::clear() {
    if (drawn_ == 0)
        return;
    // Up to the block's first line, and everything from there down erased.
    analysis::writeWhole(err_, "\x1b[" + std::to_string(drawn_) + "A\r\x1b[J");
    drawn_ = 0;
}

void Display::message(const std::string& text) {
    clear();
    analysis::printLine(err_, text);
}

void Display::started(const Run& run, int videos) {
    if (live_)
        return; // the live block shows it
    analysis::printLine(err_, "started " + std::to_string(run.number) + "/" +
                                  std::to_string(videos) + ": " + run.video);
}

void Display::ended(const Outcome& outcome, int number, int videos) {
    std::string line = outcome.status + " " + std::to_string(number) + "/" +
                       std::to_string(videos) + ": " + outcome.video;
    if (outcome.processedFrames >= 0)
        line += ": " + std::to_string(outcome.processedFrames) + " frames in " +
                format("%.1f", outcome.seconds) + " s";
    if (!outcome.error.empty())
        line += ": " + outcome.error;
    message(line);
}

void Display::waiting(int number, int videos, const std::string& video, const std::string& why) {
    message("waiting " + std::to_string(number) + "/" + std::to_string(videos) + ": " + video +
            ": " + why);
}

void Display::result(const std::string& line) {
    clear();
    analysis::printLine(stdout, line);
}

void Display::refresh(const std::vector<const Run*>& running, const Totals& totals) {
    if (!live_)
        return;
    const int width = columns(err_) - 1;
    std::vector<std::string> lines;
    for (const Run* run : running) {
        const int frames = run->frames.load();
        const int samples = run->samples.load();
        const float progress = run->progress.load();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - run->start).count();
        std::string line = name(run->video) + " " + bar(progress) + " " + std::to_string(frames);
        if (samples > 0)
            line += "/" + std::to_string(samples);
        line += " frames";
        if (seconds > 0)
            line += "  " + format("%.1f", frames / seconds) + " fps";
        if (progress > 0)
            line += "  " + clock(seconds * (1 - progress) / progress) + " left";
        lines.push_back(line);
    }
    std::string batch = name("all videos") + " " + bar(totals.fraction) + " " +
                        std::to_string(totals.ended) + "/" + std::to_string(totals.videos) +
                        " videos";
    if (totals.failed > 0)
        batch += " (" + std::to_string(totals.failed) + " failed)";
    batch += ", " + std::to_string(running.size()) + " running  " + std::to_string(totals.frames) +
             " frames";
    if (totals.seconds > 0)
        batch += "  " + format("%.1f", totals.frames / totals.seconds) + " fps";
    if (totals.fraction > 0)
        batch += "  " + clock(totals.seconds * (1 - totals.fraction) / totals.fraction) + " left";
    lines.push_back(batch);

    // One write: back to the block's first line, each line over the old one (the rest of it
    // erased), and whatever the old block had below erased.
    std::string block = drawn_ > 0 ? "\x1b[" + std::to_string(drawn_) + "A\r" : "";
    for (const std::string& line : lines)
        block += fit(analysis::logLine(line), width) + "\x1b[K\n";
    block += "\x1b[J";
    analysis::writeWhole(err_, block);
    drawn_ = static_cast<int>(lines.size());
}

void Display::finish(const Totals& totals, int signal) {
    clear();
    std::string line = std::to_string(totals.ended) + " of " + std::to_string(totals.videos) +
                       " videos ended, " + std::to_string(totals.failed) + " failed, " +
                       std::to_string(totals.frames) + " frames in " + clock(totals.seconds);
    if (signal != 0)
        line += "; stopped by signal " + std::to_string(signal) + ", the runs under way cancelled";
    analysis::printLine(err_, line);
}

} // namespace batch
