// JSON strings as strict readers take them, and the project text's escapes as OpenCV's reader
// takes them. JSON is laid out and parsed by cv::FileStorage in memory; the strings in it are
// written here, since OpenCV's writer does not write them as JSON.
#include <algorithm>
#include <cassert>
#include <cstddef>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

#include "analysis/analysis.h"
#include "analysis/json_text.h"

namespace analysis::detail {

namespace {

// Four hexadecimal digits at `at`, or false.
bool readHex4(const std::string& text, size_t at, unsigned& value) {
    if (at + 4 > text.size())
        return false;
    value = 0;
    for (size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        value = value * 16 + digit;
    }
    return true;
}

// Appends one code point (never 0, never a surrogate) as the bytes cv::FileStorage reads back as
// that character: a quote and a backslash escaped, the control characters with a short escape
// as such (so that no raw line break lands inside a string and the line numbers of errors stay
// those of the file), the other control characters raw (that reader takes them as they are), and
// everything else as UTF-8.
void appendCodePoint(std::string& out, unsigned code) {
    static constexpr struct {
        unsigned code;
        const char* escape;
    } kShort[] = {{'"', "\\\""}, {'\\', "\\\\"}, {'\b', "\\b"}, {'\f', "\\f"},
                  {'\n', "\\n"}, {'\r', "\\r"},  {'\t', "\\t"}};
    for (const auto& e : kShort) {
        if (code == e.code) {
            out += e.escape;
            return;
        }
    }
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

} // namespace

// `text` as a JSON string (RFC 8259), quotes included; see the header for what is escaped.
std::string jsonString(std::string_view text) {
    static constexpr struct {
        char c;
        char letter;
    } kShort[] = {{'"', '"'},  {'\\', '\\'}, {'\n', 'n'}, {'\r', 'r'},
                  {'\t', 't'}, {'\b', 'b'},  {'\f', 'f'}};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (size_t i = 0; i < text.size();) {
        const size_t length = utf8Length(text, i);
        if (length > 1) { // a character beyond ASCII, as it is
            out.append(text, i, length);
            i += length;
            continue;
        }
        const char c = text[i++];
        const auto byte = static_cast<unsigned char>(c);
        const auto* escape = std::find_if(std::begin(kShort), std::end(kShort),
                                          [c](const auto& e) { return e.c == c; });
        if (length == 0) {
            // A byte of no UTF-8 character (a path is bytes): the lone surrogate that Python's
            // surrogateescape reads it as, so that os.fsencode of the string gives it back.
            out += "\\udc";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        } else if (escape != std::end(kShort)) {
            out += '\\';
            out += escape->letter;
        } else if (byte < 0x20 || byte == 0x7f) {
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

std::string JsonText::text() {
    std::string text = storage.releaseAndGetString();
    // Each placeholder is the first one under its key after the string put in before it.
    size_t from = 0;
    for (const auto& [key, literal] : strings_) {
        const std::string placeholder = "\"" + key + "\": \"\"";
        const size_t at = text.find(placeholder, from);
        assert(at != std::string::npos);
        const size_t value = at + placeholder.size() - 2;
        text.replace(value, 2, literal);
        from = value + literal.size();
    }
    return text;
}

std::string unescapeJson(const std::string& text) {
    if (text.find("\\u") == std::string::npos && text.find("\\/") == std::string::npos)
        return text;
    std::string out;
    out.reserve(text.size());
    size_t line = 1;
    size_t lineStart = 0;
    // Where the escape at `at` begins, for a message.
    const auto where = [&](size_t at) {
        size_t column = 1;
        for (size_t i = lineStart; i < at; ++i)
            if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) // not a UTF-8 continuation
                ++column;
        return "(line " + std::to_string(line) + ", column " + std::to_string(column) + "): ";
    };
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
            lineStart = i + 1;
        }
        if (!inString || c != '\\' || i + 1 == text.size()) {
            if (c == '"')
                inString = !inString;
            out += c;
            continue;
        }
        const char next = text[i + 1];
        if (next == '/') { // JSON's escaped solidus, which some writers use for every "/"
            out += '/';
            ++i;
            continue;
        }
        if (next != 'u') {
            // Any other escape goes to the parser as it is; the escaped character cannot end
            // the string, and a line break is left to the loop to count.
            out += c;
            if (next != '\n') {
                out += next;
                ++i;
            }
            continue;
        }
        unsigned unit = 0;
        if (!readHex4(text, i + 2, unit))
            throw std::runtime_error(where(i) + "\\u must be followed by four hexadecimal digits");
        size_t end = i + 6;
        unsigned code = unit;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // A character beyond U+FFFF: a high surrogate, then a low one.
            unsigned low = 0;
            if (text.compare(end, 2, "\\u") != 0 || !readHex4(text, end + 2, low) || low < 0xDC00 ||
                low > 0xDFFF)
                throw std::runtime_error(where(i) + "lone surrogate \\u" + text.substr(i + 2, 4));
            code = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            end += 6;
        } else if (unit >= 0xDC80 && unit <= 0xDCFF) {
            // A lone one of these stands for the byte 80 to FF of a path that is no UTF-8 (as
            // jsonString writes it, and as Python's surrogateescape reads it).
            out += static_cast<char>(unit - 0xDC00);
            i = end - 1;
            continue;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            throw std::runtime_error(where(i) + "lone surrogate \\u" + text.substr(i + 2, 4));
        } else if (unit == 0) {
            // OpenCV's strings end at a NUL, and no path holds one.
            throw std::runtime_error(where(i) + "\\u0000 (a NUL character) is not allowed");
        }
        appendCodePoint(out, code);
        i = end - 1;
    }
    return out;
}

} // namespace analysis::detail
