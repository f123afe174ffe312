// The escaping printer every line of Pellorin's programs goes through (see terminal_text.h).
#include "analysis/terminal_text.h"

#include <cstddef>

namespace analysis {

namespace {

// The length of the well-formed UTF-8 sequence that begins at `text[i]` (1 to 4), or 0 when none
// begins there. Well-formed as Unicode defines it: no overlong forms (C0 9B would otherwise stand
// for ESC), no surrogates, nothing beyond U+10FFFF, no sequence cut short.
std::size_t utf8Length(const std::string& text, std::size_t i) {
    const auto at = [&](std::size_t k) -> unsigned {
        return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u;
    };
    const auto follows = [&](std::size_t k, unsigned low = 0x80, unsigned high = 0xbf) {
        return at(k) >= low && at(k) <= high;
    };
    const unsigned lead = at(i);
    if (lead < 0x80)
        return 1;
    if (lead >= 0xc2 && lead <= 0xdf)
        return follows(i + 1) ? 2 : 0;
    if (lead >= 0xe0 && lead <= 0xef) {
        const unsigned low = lead == 0xe0 ? 0xa0 : 0x80;  // E0 80..9F: overlong
        const unsigned high = lead == 0xed ? 0x9f : 0xbf; // ED A0..BF: surrogates
        return follows(i + 1, low, high) && follows(i + 2) ? 3 : 0;
    }
    if (lead >= 0xf0 && lead <= 0xf4) {
        const unsigned low = lead == 0xf0 ? 0x90 : 0x80;  // F0 80..8F: overlong
        const unsigned high = lead == 0xf4 ? 0x8f : 0xbf; // F4 90..BF: beyond U+10FFFF
        return follows(i + 1, low, high) && follows(i + 2) && follows(i + 3) ? 4 : 0;
    }
    return 0; // a continuation byte, C0, C1 or F5 to FF
}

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
    const std::string line = logLine(message) + '\n';
    // One write for the whole line: lines printed by two threads at once never interleave.
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

} // namespace analysis
