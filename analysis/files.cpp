// The analysis engine's files: the checked writers every file goes through (a plain file
// descriptor that keeps the system's reason for a failure; a temporary of the writer's own beside
// the target, synced and renamed over it only when complete; a file whose space is held for
// later), pictures encoded in memory, the project file, "run_status.json" and the four CSV
// exports of a run. JSON is laid out and parsed by cv::FileStorage in memory; the strings in it
// are written here, since OpenCV's writer does not write them as JSON.
#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/core/persistence.hpp>
#include <opencv2/imgcodecs.hpp>

#include "analysis/analysis.h"
#include "analysis/internal.h"

namespace fs = std::filesystem;

namespace analysis {

namespace {

// A project file is a few kilobytes (the video path alone is capped at 4096 characters by
// cv::FileStorage). Anything far beyond that is not a project, and OpenCV's parsers would build
// the whole tree in memory before a single key could be checked.
constexpr std::uintmax_t kMaxProjectBytes = 4u << 20;

// Longest string cv::FileStorage reads back is one below this (CV_FS_MAX_LEN).
constexpr size_t kMaxStoredString = 4096;

// OpenCV's JSON parser recurses once per nesting level and overflows the stack some tens of
// thousands of levels deep. A project file nests three levels (root, list, element).
constexpr int kMaxProjectDepth = 64;

// Refuses, before any parser sees them, the files that OpenCV's readers could not survive.
// cv::FileStorage takes a file for JSON only when its first byte is "{" (leading white space or a
// byte order mark already failed); anything else would go to its YAML reader, which loops forever
// on some malformed input, or its XML reader, which dereferences a null pointer on some. Project
// files are always JSON, so the others are refused here.
void checkProjectText(const std::string& text) {
    if (text.empty() || text[0] != '{')
        throw std::runtime_error("Project file is not in JSON format.");
    if (text.find('\0') != std::string::npos)
        throw std::runtime_error("Project file is not a text file.");
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i; // the escaped character cannot end the string
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth; // never below 0, so stray closers cannot hide later openers
        }
    }
    if (deepest > kMaxProjectDepth)
        throw std::runtime_error("Project file is nested too deeply.");
}

bool isNumber(const cv::FileNode& node) {
    return node.isInt() || node.isReal();
}

// A number entry of a map; missing reads as 0. Anything but a number is refused, since OpenCV
// would silently read a string or a collection as INT_MAX or DBL_MAX.
int readInt(const cv::FileNode& map, const char* key, const std::string& label) {
    const cv::FileNode node = map[key];
    if (!node.isNone() && !isNumber(node))
        throw std::runtime_error("Project entry \"" + label + "\" must be a number.");
    int value = 0;
    cv::read(node, value, 0);
    return value;
}

double readReal(const cv::FileNode& map, const char* key, const std::string& label) {
    const cv::FileNode node = map[key];
    if (!node.isNone() && !isNumber(node))
        throw std::runtime_error("Project entry \"" + label + "\" must be a number.");
    double value = 0.0;
    cv::read(node, value, 0.0);
    return value;
}

// A list entry ("morphology", "rois"): missing is an empty list; otherwise a sequence of maps.
// Only the first `limit` elements are looked at: more than that is refused later anyway, in the
// same order of checks as if all had been read.
std::vector<cv::FileNode> readList(const cv::FileNode& root, const char* key, size_t limit) {
    const cv::FileNode node = root[key];
    std::vector<cv::FileNode> elements;
    if (node.isNone())
        return elements;
    const std::string wrong =
        std::string("Project entry \"") + key + "\" must be a list of objects.";
    if (!node.isSeq())
        throw std::runtime_error(wrong);
    const size_t count = std::min(node.size(), limit);
    for (size_t i = 0; i < count; ++i) {
        cv::FileNode element = node[static_cast<int>(i)];
        if (!element.isMap())
            throw std::runtime_error(wrong);
        elements.push_back(element);
    }
    return elements;
}

// The three values of a colour bound, or an empty vector when the entry is not a list of exactly
// three numbers (checked before anything is read, so a huge list costs nothing).
std::vector<double> readBound(const cv::FileNode& root, const char* key) {
    const cv::FileNode node = root[key];
    std::vector<double> values;
    if (!node.isSeq() || node.size() != 3)
        return values;
    for (int i = 0; i < 3; ++i) {
        const cv::FileNode element = node[i];
        if (!isNumber(element))
            return {};
        values.push_back(static_cast<double>(element));
    }
    return values;
}

// The file's bytes, for the size and nesting checks and then for the parser itself, so that what
// is parsed is exactly what was checked.
std::string readProjectText(const std::string& path) {
    std::error_code ec;
    const fs::path file(path);
    if (path.empty())
        throw std::runtime_error("Cannot open project: " + path);
    // Before the stream opens it: opening a named pipe would wait for a writer for good.
    if (const std::string reason = unreadableFileReason(path); !reason.empty())
        throw std::runtime_error("Cannot open project: " + reason);
    std::ifstream in(file, std::ios::in | std::ios::binary);
    if (!in.is_open())
        throw std::runtime_error("Cannot open project: " + path);
    const std::uintmax_t size = fs::file_size(file, ec);
    if (!ec && size > kMaxProjectBytes)
        throw std::runtime_error("Project file is too large.");
    std::string text;
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<size_t>(in.gcount()));
        if (text.size() > kMaxProjectBytes)
            throw std::runtime_error("Project file is too large.");
    }
    if (in.bad())
        throw std::runtime_error("Cannot open project: " + path);
    return text;
}

// The system's sentence for an errno value ("No space left on device"); thread-safe, unlike
// strerror.
std::string reasonOf(int error) {
    return std::generic_category().message(error);
}

// The longest part of OpenCV's own wording a parse error passes on.
constexpr size_t kMaxParseProblem = 160;

// The user's sentence for a cv::FileStorage parse error of the project at `path`, whose parsed
// text was `text`. OpenCV words these "<name>(<line>): <problem>", and the name of a storage read
// from memory is the whole text whenever it does not end in a line break (json.dump writes none),
// so its message can be megabytes long: only the line and the problem are kept. OpenCV 4.6 puts
// that sentence in the exception's function name and the function in its description, so both
// are looked at.
std::string parseFailure(const std::string& path, const std::string& text, const cv::Exception& e) {
    for (const std::string* field : {&e.err, &e.func}) {
        std::string_view m = *field;
        if (m.size() >= text.size() && m.compare(0, text.size(), text) == 0)
            m.remove_prefix(text.size());
        if (m.empty() || m[0] != '(')
            continue;
        const size_t close = m.find("): ");
        if (close == std::string_view::npos || close == 1 ||
            m.find_first_not_of("0123456789", 1) != close)
            continue;
        const std::string_view line = m.substr(1, close - 1);
        std::string_view problem = m.substr(close + 3);
        std::string ellipsis;
        if (problem.size() > kMaxParseProblem) {
            problem = problem.substr(0, kMaxParseProblem);
            ellipsis = "...";
        }
        return "Cannot read project: " + path + " (line " + std::string(line) +
               "): " + std::string(problem) + ellipsis;
    }
    return "Cannot read project: " + path + ": it is not valid JSON.";
}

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

// Waits until what was written to `descriptor` is on the disk: 0, or the system's reason.
// EINVAL: a file that cannot be synced (a device); nothing more can be done for it.
int syncDescriptor(int descriptor) {
    while (::fsync(descriptor) != 0) {
        if (errno != EINTR)
            return errno == EINVAL ? 0 : errno;
    }
    return 0;
}

// `text` as a JSON string (RFC 8259), quotes included. The short escapes are the ones OpenCV's
// writer has always used, so that ordinary text comes out byte for byte as before; every other
// control character, and DEL, becomes \u00XX; everything else (an apostrophe, UTF-8) stays as it
// is.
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
    for (const char c : text) {
        const auto* escape = std::find_if(std::begin(kShort), std::end(kShort),
                                          [c](const auto& e) { return e.c == c; });
        const auto byte = static_cast<unsigned char>(c);
        if (escape != std::end(kShort)) {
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
    std::string text() {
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

private:
    std::vector<std::pair<std::string, std::string>> strings_; // key, JSON literal
};

} // namespace

namespace detail {

WriteError::WriteError(const std::string& prefix, const fs::path& file, std::string reason)
    : std::runtime_error(prefix + file.string() + (reason.empty() ? "" : ": " + reason)),
      file_(file), reason_(std::move(reason)) {}

// The stream buffer of an OutputFile: 64 KiB in memory, handed to write(2) when full, on a flush
// and at the close. The first refusal is final and its errno kept; everything after it is
// dropped, and the stream reports it as badbit.
class OutputFile::Buffer : public std::streambuf {
public:
    Buffer(int descriptor, bool wholeLines) : descriptor_(descriptor), wholeLines_(wholeLines) {
        setp(space_, space_ + kSize);
    }
    // A file left by an exception keeps the lines written so far (the run's "mask_metadata.csv");
    // a failure here has nobody left to tell.
    ~Buffer() override {
        if (descriptor_ >= 0) {
            drain();
            ::close(descriptor_);
        }
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    int error() const { return error_; }

    // Waits until the file's bytes are on the disk: 0, or the system's reason.
    int syncToDisk() { return drain() ? syncDescriptor(descriptor_) : error_; }

    // Closes the descriptor: 0, or the system's reason for a failure (a file system may report a
    // failed write only here).
    int close() {
        const int descriptor = descriptor_;
        descriptor_ = -1;
        return ::close(descriptor) == 0 ? 0 : errno;
    }

protected:
    int_type overflow(int_type c) override {
        if (!drain())
            return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }

    // Large pieces (an encoded picture) go to the system directly instead of 64 KiB at a time.
    std::streamsize xsputn(const char* data, std::streamsize size) override {
        if (size < epptr() - pptr()) {
            std::memcpy(pptr(), data, static_cast<size_t>(size));
            pbump(static_cast<int>(size));
            return size;
        }
        if (!drain() || !writeAll(data, size))
            return 0;
        return size;
    }

    int sync() override { return drain() ? 0 : -1; }

private:
    static constexpr std::streamsize kSize = 65536;

    bool drain() {
        const bool written = writeAll(pbase(), pptr() - pbase());
        setp(space_, space_ + kSize);
        return written;
    }

    bool writeAll(const char* data, std::streamsize size) {
        if (error_ != 0)
            return false;
        while (size > 0) {
            const ssize_t n = ::write(descriptor_, data, static_cast<size_t>(size));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // write(2) returns 0 for a nonzero count only on devices that take nothing more.
                error_ = n < 0 ? errno : ENOSPC;
                cutToLastLine();
                return false;
            }
            if (wholeLines_) {
                if (const void* last = ::memrchr(data, '\n', static_cast<size_t>(n)))
                    lineEnd_ = written_ + (static_cast<const char*>(last) - data) + 1;
            }
            written_ += n;
            data += n;
            size -= n;
        }
        return true;
    }

    // A disk that fills up takes part of a write and refuses the rest, which would leave the
    // file ending in half a line. Whatever the cut cannot mend (a device) stays as it is.
    void cutToLastLine() {
        if (wholeLines_ && written_ != lineEnd_ && ::ftruncate(descriptor_, lineEnd_) == 0)
            written_ = lineEnd_;
    }

    int descriptor_;
    const bool wholeLines_;
    off_t written_ = 0; // bytes the system took, from the start of the file
    off_t lineEnd_ = 0; // where the last whole line of those ends
    int error_ = 0;
    char space_[kSize];
};

OutputFile::OutputFile(const fs::path& path, const fs::path& name) : name_(name) {
    // Permissions as std::ofstream creates files: 0666 less the umask.
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (descriptor < 0)
        throw WriteError("Cannot write ", name_, reasonOf(errno));
    buffer_ = std::make_unique<Buffer>(descriptor, true);
    stream_ = std::make_unique<std::ostream>(buffer_.get());
    // General notation, at most nine significant digits: 12.5, 100, 0.333333343.
    stream_->precision(9);
}

OutputFile::OutputFile(int descriptor, const fs::path& name) : name_(name) {
    buffer_ = std::make_unique<Buffer>(descriptor, false);
    stream_ = std::make_unique<std::ostream>(buffer_.get());
    stream_->precision(9);
}

OutputFile::~OutputFile() = default;

std::ostream& OutputFile::stream() {
    return *stream_;
}

void OutputFile::flush() {
    stream_->flush();
    if (!stream_->good())
        throw WriteError("Write failed: ", name_,
                         buffer_->error() != 0 ? reasonOf(buffer_->error()) : "");
}

void OutputFile::sync() {
    flush();
    if (const int error = buffer_->syncToDisk())
        throw WriteError("Write failed: ", name_, reasonOf(error));
}

void OutputFile::close() {
    flush();
    if (const int error = buffer_->close())
        throw WriteError("Close failed: ", name_, reasonOf(error));
}

} // namespace detail

namespace {

// 16 hexadecimal digits that no other writer, in this process or another, picks at the same
// time: from the system's random source, or, should it fail, from the process, the thread, the
// clock and a counter.
std::string uniqueTag() {
    std::uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        static std::atomic<std::uint64_t> counter{0};
        bits = (static_cast<std::uint64_t>(::getpid()) << 40) ^
               (static_cast<std::uint64_t>(::gettid()) << 20) ^
               static_cast<std::uint64_t>(
                   std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
    return text;
}

// The longest file name most file systems take (NAME_MAX).
constexpr size_t kMaxFileName = 255;

// Syncs a folder after a rename in it, so that the new name survives a crash: 0 or the reason.
int syncFolder(int folder) {
    const int error = syncDescriptor(folder);
    // Some file systems cannot sync a folder at all; there is nothing more to do there.
    return error == EOPNOTSUPP ? 0 : error;
}

} // namespace

namespace detail {

Temporary::Temporary(const fs::path& target) : target_(target) {
    name_ = target.filename().string();
    if (name_.empty() || name_ == "." || name_ == "..")
        throw WriteError("Cannot write ", target_, reasonOf(EISDIR));
    // A file that no other program could open by its path (readers of the run's tables join the
    // run folder and a mask's path) is not made, though it could be inside the open folder.
    if (target.native().size() >= PATH_MAX)
        throw WriteError("Cannot write ", target_, reasonOf(ENAMETOOLONG));
    // Everything below is relative to the open folder: only the file names have to fit the
    // system's limits, never the whole path of a temporary that is longer than its target's.
    const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
    folder_ = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0)
        throw WriteError("Cannot write ", target_, reasonOf(errno));
    try {
        // The rename would put a regular file in the place of a device or a FIFO (as root, even
        // of /dev/null), and fail only at the very end for a folder.
        struct stat info {};
        if (::fstatat(folder_, name_.c_str(), &info, 0) == 0 && !S_ISREG(info.st_mode))
            throw WriteError("Cannot write ", target_,
                             S_ISDIR(info.st_mode) ? reasonOf(EISDIR) : "not a regular file");
        // "<name>.<16 hex digits>.tmp", the name shortened when that would be too long.
        const size_t room = kMaxFileName - std::strlen(".0123456789abcdef.tmp");
        const std::string stem = name_.substr(0, room);
        // O_EXCL: a new file or nothing, never through a link, never over what is there (a
        // leftover of a crashed writer, a FIFO that would block the open, a folder). Another
        // name is tried when the one drawn is taken.
        for (int attempt = 0; file_ < 0; ++attempt) {
            temporary_ = stem + "." + uniqueTag() + ".tmp";
            // Permissions as std::ofstream creates files: 0666 less the umask.
            file_ = ::openat(folder_, temporary_.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (file_ < 0 && (errno != EEXIST || attempt == 99))
                throw WriteError("Cannot write ", target_, reasonOf(errno));
        }
    } catch (...) {
        ::close(folder_);
        throw;
    }
}

Temporary::~Temporary() {
    if (file_ >= 0)
        ::close(file_);
    // The name is ours alone until it was renamed: nothing else is ever removed.
    if (!placed_ && !temporary_.empty())
        ::unlinkat(folder_, temporary_.c_str(), 0);
    ::close(folder_);
}

int Temporary::release() {
    const int file = file_;
    file_ = -1;
    return file;
}

void Temporary::replaceTarget(Sync sync) {
    if (file_ >= 0) {
        if (sync == Sync::Now) {
            if (const int error = syncDescriptor(file_))
                throw WriteError("Write failed: ", target_, reasonOf(error));
        }
        const int error = ::close(release()) == 0 ? 0 : errno;
        if (error != 0)
            throw WriteError("Close failed: ", target_, reasonOf(error));
    }
    if (::renameat(folder_, temporary_.c_str(), folder_, name_.c_str()) != 0)
        throw WriteError("Cannot write ", target_, reasonOf(errno));
    placed_ = true;
    if (sync == Sync::Now) {
        if (const int error = syncFolder(folder_))
            throw WriteError("Write failed: ", target_, reasonOf(error));
    }
}

void writeFile(const fs::path& target, const std::function<void(std::ostream&)>& body, Sync sync) {
    Temporary temporary(target);
    // Declared after the temporary, so closed before the temporary's clean-up removes it.
    OutputFile file(temporary.release(), target);
    body(file.stream());
    // The bytes reach the disk before the name does: a crash never leaves the target empty.
    if (sync == Sync::Now)
        file.sync();
    file.close();
    temporary.replaceTarget(sync);
}

ReservedFile::ReservedFile(const fs::path& target, std::size_t bytes) : temporary_(target) {
    // Blocks allocated now, not merely promised: a file system that cannot allocate says so
    // here (glibc writes the blocks itself where fallocate(2) is not supported).
    if (const int error = ::posix_fallocate(temporary_.descriptor(), 0, static_cast<off_t>(bytes)))
        throw WriteError("Cannot write ", fs::path(target), reasonOf(error));
}

void ReservedFile::commit(const std::string& text) {
    const int file = temporary_.descriptor();
    // Written from the start into the held blocks, which the cut then frees past the text.
    const char* data = text.data();
    size_t left = text.size();
    off_t at = 0;
    while (left > 0) {
        const ssize_t n = ::pwrite(file, data, left, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw WriteError("Write failed: ", temporary_.target(),
                             reasonOf(n < 0 ? errno : ENOSPC));
        data += n;
        left -= static_cast<size_t>(n);
        at += n;
    }
    if (::ftruncate(file, static_cast<off_t>(text.size())) != 0)
        throw WriteError("Write failed: ", temporary_.target(), reasonOf(errno));
    temporary_.replaceTarget(Sync::Now);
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

std::string statusText(const Result& result, const std::string& status, const std::string& error) {
    JsonText json;
    json.string("status", status);
    json.string("video", result.videoPath);
    json.storage << "processed_frames" << static_cast<int>(result.processedFrames.size());
    json.storage << "tracking" << (result.tracking ? 1 : 0);
    json.storage << "fps" << result.fps;
    json.string("error", error);
    return json.text();
}

void statusFile(const Result& result, const std::string& status, const std::string& error) {
    const std::string text = statusText(result, status, error);
    writeFile(fs::path(result.runFolder) / "run_status.json",
              [&](std::ostream& out) { out << text; });
}

void syncFileSystems(const std::vector<fs::path>& folders) {
    std::vector<dev_t> synced;
    for (const fs::path& folder : folders) {
        const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (descriptor < 0) {
            if (errno == ENOENT)
                continue;
            throw WriteError("Write failed: ", folder, reasonOf(errno));
        }
        struct stat info {};
        int error = ::fstat(descriptor, &info) == 0 ? 0 : errno;
        if (error == 0 && std::find(synced.begin(), synced.end(), info.st_dev) == synced.end()) {
            error = ::syncfs(descriptor) == 0 ? 0 : errno;
            synced.push_back(info.st_dev);
        }
        ::close(descriptor);
        if (error != 0)
            throw WriteError("Write failed: ", folder, reasonOf(error));
    }
}

} // namespace detail

// ---------------------------------------------------------------------------------------------
// Project file
// ---------------------------------------------------------------------------------------------

void saveProject(const std::string& path, const std::string& videoPath, const Settings& settings,
                 const std::vector<Region>& regions) {
    detail::validateSettings(settings);
    // OpenCV's JSON reader refuses strings of kMaxStoredString bytes or more (counted after the
    // loader has turned \u escapes back into bytes), so such a path would make a file that never
    // loads again.
    if (videoPath.size() >= kMaxStoredString)
        throw std::runtime_error("Video path is too long for a project file.");

    JsonText json;
    cv::FileStorage& storage = json.storage;
    storage << "version" << 1;
    json.string("video", videoPath);
    storage << "detection" << settings.source;
    // Only hue, saturation and value are stored; the fourth element reads back as 0.
    storage << "hsv_lower"
            << std::vector<double>{settings.hsvLower[0], settings.hsvLower[1],
                                   settings.hsvLower[2]};
    storage << "hsv_upper"
            << std::vector<double>{settings.hsvUpper[0], settings.hsvUpper[1],
                                   settings.hsvUpper[2]};
    storage << "min_blob_area" << settings.minArea;
    storage << "start_frame" << settings.startFrame;
    storage << "frame_step" << settings.frameStep;
    storage << "match_distance" << settings.matchDistance;
    storage << "max_lost_frames" << settings.maxLostFrames;

    const BackgroundSettings& b = settings.background;
    storage << "background"
            << "{";
    storage << "algorithm" << b.algorithm;
    storage << "from_frame" << b.fromFrame;
    storage << "to_frame" << b.toFrame;
    storage << "history" << b.history;
    storage << "threshold" << b.threshold;
    storage << "shadows" << (b.shadows ? 1 : 0);
    storage << "}";

    storage << "morphology"
            << "[";
    for (const MorphStep& step : settings.morphology) {
        storage << "{";
        storage << "operation" << step.operation;
        storage << "shape" << step.shape;
        storage << "size" << step.size;
        storage << "iterations" << step.iterations;
        storage << "enabled" << (step.enabled ? 1 : 0);
        storage << "}";
    }
    storage << "]";

    storage << "rois"
            << "[";
    for (const Region& r : regions) {
        storage << "{";
        storage << "id" << r.id;
        storage << "x" << r.x;
        storage << "y" << r.y;
        storage << "width" << r.width;
        storage << "height" << r.height;
        storage << "}";
    }
    storage << "]";

    // The whole text exists before the disk is touched.
    const std::string text = json.text();
    detail::writeFile(path, [&](std::ostream& out) { out << text; });
}

void loadProject(const std::string& path, std::string& videoPath, Settings& settings,
                 std::vector<Region>& regions) {
    const std::string file = readProjectText(path);
    checkProjectText(file);
    // Other JSON writers (Python's json.dump among them) escape every non-ASCII character; the
    // translation keeps the line structure, so a parse error's line is the file's.
    std::string text;
    try {
        text = detail::unescapeJson(file);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error("Cannot read project: " + path + " " + e.what());
    }
    // Parsed from the bytes just checked; the storage still recognises the format by itself.
    cv::FileStorage storage;
    try {
        storage.open(text, cv::FileStorage::READ | cv::FileStorage::MEMORY, "");
    } catch (const cv::Exception& e) {
        throw std::runtime_error(parseFailure(path, text, e));
    }
    if (!storage.isOpened())
        throw std::runtime_error("Cannot open project: " + path);

    // A root that is not a map has no keys at all (and OpenCV asserts when asked for one).
    const cv::FileNode root = storage.root();
    const bool hasKeys = root.isMap();
    const int version = hasKeys ? static_cast<int>(root["version"]) : 0;
    if (version != 1)
        throw std::runtime_error("Unsupported project version.");

    Settings loaded;
    std::vector<Region> loadedRegions;
    std::string video;

    cv::read(root["video"], video, std::string());
    if (video.empty())
        throw std::runtime_error("Project has no video path.");
    fs::path videoFile(video);
    if (!videoFile.has_root_directory())
        videoFile = fs::path(path).parent_path() / videoFile;

    loaded.source = readInt(root, "detection", "detection");

    const std::vector<double> lower = readBound(root, "hsv_lower");
    const std::vector<double> upper = readBound(root, "hsv_upper");
    if (lower.size() != 3 || upper.size() != 3)
        throw std::runtime_error("Project must contain three HSV bounds per limit.");
    loaded.hsvLower = cv::Scalar(lower[0], lower[1], lower[2], 0);
    loaded.hsvUpper = cv::Scalar(upper[0], upper[1], upper[2], 0);

    // A missing key reads as 0, not as the record default, so validation catches it.
    loaded.minArea = readReal(root, "min_blob_area", "min_blob_area");
    loaded.startFrame = readInt(root, "start_frame", "start_frame");
    loaded.frameStep = readInt(root, "frame_step", "frame_step");
    loaded.matchDistance = readReal(root, "match_distance", "match_distance");
    loaded.maxLostFrames = readInt(root, "max_lost_frames", "max_lost_frames");

    const cv::FileNode background = root["background"];
    if (!background.isNone()) {
        if (!background.isMap())
            throw std::runtime_error("Project entry \"background\" must be an object.");
        BackgroundSettings& b = loaded.background;
        b.algorithm = readInt(background, "algorithm", "background.algorithm");
        b.fromFrame = readInt(background, "from_frame", "background.from_frame");
        b.toFrame = readInt(background, "to_frame", "background.to_frame");
        b.history = readInt(background, "history", "background.history");
        b.threshold = readReal(background, "threshold", "background.threshold");
        b.shadows = readInt(background, "shadows", "background.shadows") != 0;
    }

    // One step past the limit is enough for validateSettings to refuse the list.
    for (const cv::FileNode& element :
         readList(root, "morphology", static_cast<size_t>(kMaxMorphologySteps) + 1)) {
        MorphStep step;
        step.operation = readInt(element, "operation", "morphology.operation");
        step.shape = readInt(element, "shape", "morphology.shape");
        step.size = readInt(element, "size", "morphology.size");
        step.iterations = readInt(element, "iterations", "morphology.iterations");
        step.enabled = readInt(element, "enabled", "morphology.enabled") != 0;
        loaded.morphology.push_back(step);
    }

    for (const cv::FileNode& element :
         readList(root, "rois", static_cast<size_t>(kMaxRegions) + 1)) {
        Region r;
        r.id = readInt(element, "id", "rois.id");
        r.x = readInt(element, "x", "rois.x");
        r.y = readInt(element, "y", "rois.y");
        r.width = readInt(element, "width", "rois.width");
        r.height = readInt(element, "height", "rois.height");
        loadedRegions.push_back(r);
    }

    detail::validateSettings(loaded);
    if (loadedRegions.size() > static_cast<size_t>(kMaxRegions))
        throw std::runtime_error("This project has more than " + std::to_string(kMaxRegions) +
                                 " regions.");

    std::string absoluteVideo = fs::absolute(videoFile).lexically_normal().string();

    // Nothing above touched the out-parameters.
    videoPath = std::move(absoluteVideo);
    settings = std::move(loaded);
    regions = std::move(loadedRegions);
}

// ---------------------------------------------------------------------------------------------
// CSV exports
// ---------------------------------------------------------------------------------------------

void exportResult(const Result& result) {
    if (result.runFolder.empty())
        throw std::runtime_error("No output directory selected.");
    const fs::path folder(result.runFolder);
    fs::create_directories(folder);

    // Floats go through the stream at precision 9 (set by writeFile): 12.5, 100, 0.333333343.
    detail::writeFile(folder / "blob_properties.csv", [&](std::ostream& out) {
        out << "frame_number,roi_index,blob_index,area,x,y,width,height\n";
        for (const Blob& b : result.blobs)
            out << b.frame << ',' << b.regionId << ',' << b.index << ',' << b.area << ','
                << b.bbox.x << ',' << b.bbox.y << ',' << b.bbox.width << ',' << b.bbox.height
                << '\n';
    });
    detail::writeFile(folder / "rois_metadata.csv", [&](std::ostream& out) {
        out << "ROI_Index,x,y,width,height\n";
        for (const Region& r : result.regions)
            out << r.id << ',' << r.x << ',' << r.y << ',' << r.width << ',' << r.height << '\n';
    });
    detail::writeFile(folder / "processed_frames.csv", [&](std::ostream& out) {
        out << "frame_number\n";
        for (int frame : result.processedFrames)
            out << frame << '\n';
    });
    if (result.tracking) {
        detail::writeFile(folder / "trajectories.csv", [&](std::ostream& out) {
            out << "object_id,frame,x,y,area,roi_index\n";
            for (const Trajectory& t : result.trajectories)
                out << t.id << ',' << t.frame << ',' << t.x << ',' << t.y << ',' << t.area << ','
                    << t.regionId << '\n';
        });
    }
}

// ---------------------------------------------------------------------------------------------
// Pictures
// ---------------------------------------------------------------------------------------------

// cv::imwrite is not used: its PNG writer goes through stdio and ignores what fclose reports, so
// a small picture on a full disk, whose bytes all wait in stdio's buffer until the close, comes
// out as a 0-byte file and imwrite still returns true.
void writeImage(const std::string& path, const cv::Mat& image, const std::string& failure) {
    detail::writeImage(path, image, failure, detail::Sync::Now);
}

void detail::writeImage(const std::string& path, const cv::Mat& image, const std::string& failure,
                        Sync sync) {
    const std::string start = failure + ": " + path + ": ";
    if (!cv::haveImageWriter(path))
        throw std::runtime_error(start + "no picture format is known for this file name's " +
                                 "extension");
    std::vector<uchar> bytes;
    bool encoded = false;
    try {
        encoded = cv::imencode(fs::path(path).extension().string(), image, bytes);
    } catch (const cv::Exception&) {
        encoded = false; // a picture this format cannot hold: said below
    }
    if (!encoded)
        throw std::runtime_error(start + "the picture could not be encoded");
    try {
        writeFile(
            path,
            [&](std::ostream& out) {
                out.write(reinterpret_cast<const char*>(bytes.data()),
                          static_cast<std::streamsize>(bytes.size()));
            },
            sync);
    } catch (const WriteError& e) {
        throw std::runtime_error(start + (e.reason().empty() ? "write failed" : e.reason()));
    }
}

} // namespace analysis
