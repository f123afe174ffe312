// What the batch shows on standard error. On a terminal: a live block at the bottom, one line per
// running video (its bar, frames done of all, frames per second, time left) and one for the whole
// batch, redrawn in place and fitted to the terminal's size; ended videos and messages scroll above
// it. Elsewhere: one plain line per video started and ended, no escape sequences. Every text in a
// line goes through the engine's escaping printer first; the only escape sequences written are the
// display's own.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <locale.h>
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

// The terminal's size, read anew for every redraw (it may have been resized); 80 by 24 where it
// does not say.
struct Screen {
    int columns = 80;
    int rows = 24;
};
Screen screenOf(std::FILE* stream) {
    Screen screen;
    winsize size{};
    if (::ioctl(fileno(stream), TIOCGWINSZ, &size) == 0) {
        if (size.ws_col > 0)
            screen.columns = size.ws_col;
        if (size.ws_row > 0)
            screen.rows = size.ws_row;
    }
    return screen;
}

// The C library's UTF-8 locale, for reading characters and their widths on this thread alone
// (uselocale) while the program's own locale stays "C". Null where the system has none.
locale_t utf8Locale() {
    static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
    return locale;
}

// An escaped line's characters with the screen columns each takes: wcwidth's count (2 for the
// wide characters of Chinese, Japanese, Korean and emoji, 0 for combining accents). A character
// wcwidth does not know (one newer than the C library's tables, most likely a wide emoji), and
// every character past ASCII where there is no UTF-8 locale, counts as two: a line may then end a
// little early, but it never wraps.
std::vector<std::pair<std::size_t, int>> characters(const std::string& safe) {
    std::vector<std::pair<std::size_t, int>> found; // (bytes, columns) of each character
    const locale_t utf8 = utf8Locale();
    const locale_t before = utf8 ? ::uselocale(utf8) : locale_t(nullptr);
    std::mbstate_t state{};
    for (std::size_t i = 0; i < safe.size();) {
        wchar_t wide = 0;
        std::size_t bytes = 1;
        int columns = static_cast<unsigned char>(safe[i]) < 0x80 ? 1 : 2;
        if (utf8) {
            const std::size_t read = std::mbrtowc(&wide, safe.data() + i, safe.size() - i, &state);
            if (read == 0 || read > safe.size() - i) { // a null byte, or no UTF-8 at all here
                state = std::mbstate_t{};
            } else {
                bytes = read;
                const int width = ::wcwidth(wide);
                columns = width < 0 ? 2 : width;
            }
        } else {
            while (i + bytes < safe.size() &&
                   (static_cast<unsigned char>(safe[i + bytes]) & 0xc0) == 0x80)
                ++bytes;
        }
        found.emplace_back(bytes, columns);
        i += bytes;
    }
    if (utf8)
        ::uselocale(before);
    return found;
}

// The screen columns an escaped line takes.
int columnsOf(const std::string& safe) {
    int columns = 0;
    for (const auto& [bytes, width] : characters(safe))
        columns += width;
    return columns;
}

// An escaped line cut to at most `width` screen columns, never inside a character, so that no line
// of the live block wraps and its height stays what the redraw counts on.
std::string fit(const std::string& safe, int width) {
    std::size_t end = 0;
    int columns = 0;
    for (const auto& [bytes, characterWidth] : characters(safe)) {
        if (columns + characterWidth > width)
            return safe.substr(0, end);
        columns += characterWidth;
        end += bytes;
    }
    return safe;
}

// A running video's name in the live block: its file name in a column of its own, 24 screen
// columns wide, cut short when longer.
std::string name(const std::string& video) {
    constexpr int kWidth = 24;
    std::string shown = analysis::logLine(std::filesystem::path(video).filename().string());
    if (columnsOf(shown) > kWidth)
        shown = fit(shown, kWidth - 3) + "...";
    return shown + std::string(std::max(0, kWidth - columnsOf(shown)), ' ');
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

bool Display::result(ListOutput& output, const std::string& line) {
    clear();
    return output.write(line);
}

void Display::refresh(const std::vector<const Run*>& running, const Totals& totals) {
    if (!live_)
        return;
    const Screen screen = screenOf(err_);
    const int width = screen.columns - 1;
    // The block, the line the cursor rests on below it and one line above it fit on the screen. A
    // line that scrolled off the top can no longer be reached to be redrawn or erased; and a block
    // that began on the top row would be erased from there, which tmux takes for clearing the
    // screen and keeps in its history. When the running videos do not fit, the first ones show,
    // and a line says how many more there are.
    const std::size_t room = static_cast<std::size_t>(std::max(1, screen.rows - 2));
    std::size_t shown = running.size();
    if (running.size() + 1 > room)
        shown = room >= 3 ? room - 2 : 0;
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < shown; ++i) {
        const Run* run = running[i];
        if (const int total = run->overlayTotal.load(); total > 0) {
            // --overlay: the run has ended; its video is being written.
            const int done = run->overlayDone.load();
            lines.push_back(name(run->video) + " " + bar(static_cast<float>(done) / total) +
                            " overlay " + std::to_string(done) + "/" + std::to_string(total) +
                            " frames");
            continue;
        }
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
    if (shown < running.size() && room >= 2)
        lines.push_back(std::to_string(running.size() - shown) + " more running");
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
