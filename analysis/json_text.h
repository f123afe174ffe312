// JSON text (internal): strings written as strict JSON readers take them, objects laid out by
// cv::FileStorage around them, and the translation of other writers' escapes for OpenCV's reader.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core/persistence.hpp>

namespace analysis::detail {

// `text` as a JSON string (RFC 8259), quotes included, in well-formed UTF-8 whatever `text`
// holds. The short escapes are the ones OpenCV's writer has always used, so that ordinary text
// comes out byte for byte as before; every other control character, and DEL, becomes \u00XX;
// each byte that is not part of a well-formed UTF-8 character (see utf8Length) becomes \udcXX,
// XX being the byte (80 to ff), as Python's surrogateescape reads such a byte; everything else
// (an apostrophe, UTF-8) stays as it is.
std::string jsonString(std::string_view text);

// A JSON object laid out by cv::FileStorage (indentation, line breaks, numbers), whose string
// values are put in by us. OpenCV's writer is unfit for arbitrary text: it escapes an apostrophe as
// \' and passes the other control characters through raw (neither is JSON, and strict readers such
// as Python's refuse both), takes a value that begins with "{" or "[" for the start of a
// collection and one wrapped in quotes or apostrophes for text already quoted, stops at a NUL, and
// refuses anything longer than 4096 bytes. So each string goes into the storage as an empty
// string, and its own literal takes that empty string's place once the storage's text is done.
class JsonText {
public:
    // For numbers and collections, written as to any storage.
    cv::FileStorage storage{
        "", cv::FileStorage::WRITE | cv::FileStorage::MEMORY | cv::FileStorage::FORMAT_JSON, ""};

    void string(const std::string& key, std::string_view value) {
        storage << key << "";
        strings_.emplace_back(key, jsonString(value));
    }

    // The finished text; the storage is released.
    std::string text();

private:
    std::vector<std::pair<std::string, std::string>> strings_; // key, JSON literal
};

// The project text with every \uXXXX escape inside a string (surrogate pairs included) replaced
// by the UTF-8 bytes it stands for, since cv::FileStorage's JSON reader refuses them. Escapes
// that stand for a quote, a backslash or a control character become the short escapes that
// reader knows, or the raw byte where it has none. A lone \udc80 to \udcff becomes the byte 80
// to ff (jsonString's escape of a byte that is no UTF-8). A broken escape (fewer than four hex
// digits, any other lone surrogate, \u0000) throws std::runtime_error "(line L, column C): <what is
// wrong>", where line and column (from 1, the column in characters) are those of its backslash.
std::string unescapeJson(const std::string& text);

} // namespace analysis::detail
