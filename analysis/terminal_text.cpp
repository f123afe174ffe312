// The escaping printer every line of Pellorin's programs goes through (see terminal_text.h).
#include "analysis/terminal_text.h"

#include <cstddef>
#include <mutex>

#include "analysis/analysis.h"
#include "analysis/internal.h"

namespace analysis {

namespace {

void appendEscape(std::string& line, const char* prefix, unsigned char value) {
    static const char digits[] = "0123456789abcdef";
    line += prefix;
    line += digits[value >> 4];
    line += digits[value & 0xf];
}

} // namespace

std::string logLine(const std::string& message) {
    std::string line;
    bool lineBreak = false; // a run of line breaks is waiting to become one separator
    for (std::size_t i = 0; i < message.size();) {
        const unsigned char c = static_cast<unsigned char>(message[i]);
        if (c == '\n' || c == '\r') {
            lineBreak = true;
            ++i;
            continue;
        }
        if (lineBreak && !line.empty())
            line += " | ";
        lineBreak = false;
        const std::size_t length = utf8Length(message, i);
        if (length == 0 || (length == 1 && (c < 0x20 || c == 0x7f))) {
            appendEscape(line, "\\x", c);
            ++i;
        } else if (length == 2 && c == 0xc2 && static_cast<unsigned char>(message[i + 1]) < 0xa0) {
            // U+0080 to U+009F: the C1 controls, which terminals act on also in UTF-8.
            appendEscape(line, "\\u00", static_cast<unsigned char>(message[i + 1]));
            i += 2;
        } else {
            line.append(message, i, length);
            i += length;
        }
    }
    return line;
}

void printLine(std::FILE* stream, const std::string& message) {
    writeWhole(stream, logLine(message) + '\n');
}

void writeWhole(std::FILE* stream, const std::string& text) {
    const std::lock_guard<std::mutex> lock(detail::outputLock());
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

std::mutex& detail::outputLock() {
    static std::mutex lock;
    return lock;
}

} // namespace analysis
