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

// Appends the character at message[i] as the terminal printer shows it; returns its length.
std::size_t appendShown(std::string& line, const std::string& message, std::size_t i) {
    const unsigned char c = static_cast<unsigned char>(message[i]);
    const std::size_t length = utf8Length(message, i);
    if (length == 0 || (length == 1 && (c < 0x20 || c == 0x7f))) {
        appendEscape(line, "\\x", c);
        return 1;
    }
    if (length == 2 && c == 0xc2 && static_cast<unsigned char>(message[i + 1]) < 0xa0) {
        // U+0080 to U+009F: the C1 controls, which terminals act on also in UTF-8.
        appendEscape(line, "\\u00", static_cast<unsigned char>(message[i + 1]));
        return 2;
    }
    line.append(message, i, length);
    return length;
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
        i += appendShown(line, message, i);
    }
    return line;
}

std::string shownText(const std::string& text) {
    std::string shown;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '\r') {
            shown += '\n';
            i += i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
        } else if (text[i] == '\n') {
            shown += '\n';
            ++i;
        } else {
            i += appendShown(shown, text, i);
        }
    }
    return shown;
}

std::string suggestedFileName(const std::string& name) {
    std::string suggested;
    for (std::size_t i = 0; i < name.size();) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const std::size_t length = utf8Length(name, i);
        const bool c1 = length == 2 && c == 0xc2 && static_cast<unsigned char>(name[i + 1]) < 0xa0;
        if (length == 0 && c >= 0xa0) {
            // The byte as Latin-1: two bytes of UTF-8 for U+00A0 to U+00FF.
            suggested += static_cast<char>(0xc0 | (c >> 6));
            suggested += static_cast<char>(0x80 | (c & 0x3f));
            i += 1;
        } else if (length == 0 || c1 || (length == 1 && (c < 0x20 || c == 0x7f || c == '/'))) {
            // Latin-1's controls (0x80 to 0x9f) and the others have no name a user would type.
            suggested += '_';
            i += length == 0 ? 1 : length;
        } else {
            suggested.append(name, i, length);
            i += length;
        }
    }
    return suggested;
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
