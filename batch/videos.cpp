// The list of videos a batch runs: named videos, the video files of named folders and the lines
// of list files, as the absolute paths the window would pass to its run, sorted, each file once,
// and the share of it that one of several machines runs.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "batch/batch.h"

namespace fs = std::filesystem;

namespace batch {

namespace {

// As App::loadVideo makes the path of a video it opens.
std::string windowPath(const std::string& named) {
    return analysis::absolutePath(named);
}

std::string listFailure(const std::string& list, int error) {
    return "Cannot read the list of videos: " + list + ": " +
           std::generic_category().message(error);
}

// One path a line, read from `fd` to its end; a carriage return before the line break is dropped
// (a list written on Windows), and empty lines are passed over. Nothing else is taken away: a
// name may begin with "#" or a space. Read with the system's calls, not a stdio stream, whose lock
// a read that waits would hold while the program ends on a signal.
void readList(int fd, const std::string& list, std::vector<Item>& items) {
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Standard input shared with a program that made it non-blocking: its flags are
            // that program's too, so they stay, and the read waits here.
            pollfd ready = {fd, POLLIN, 0};
            ::poll(&ready, 1, -1);
            continue;
        }
        throw std::runtime_error(listFailure(list, errno));
    }
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            items.push_back({windowPath(line), ""});
    }
}

// The extensions of the window's open dialog ("Video files"), in any case.
bool hasVideoExtension(const std::string& name) {
    std::string extension = fs::path(name).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static const std::set<std::string> kVideo = {".mp4", ".avi", ".mkv", ".mov", ".wmv", ".m4v"};
    return kVideo.count(extension) != 0;
}

} // namespace

std::vector<Item> collectVideos(const std::vector<std::string>& inputs,
                                const std::vector<std::string>& lists,
                                std::vector<std::string>& notes) {
    std::vector<Item> items;
    for (const std::string& named : inputs) {
        std::error_code error;
        if (!fs::is_directory(named, error)) {
            // A file, or anything else: the run says what is wrong with it.
            items.push_back({windowPath(named), ""});
            continue;
        }
        const std::string folder = windowPath(named);
        std::vector<Item> found;
        fs::directory_iterator entries(folder, error);
        for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
            // Regular files (through a link too) with a video's extension; sub-folders stay out.
            std::error_code ignored;
            if (hasVideoExtension(entries->path().filename().string()) &&
                entries->is_regular_file(ignored))
                found.push_back({(fs::path(folder) / entries->path().filename()).string(), ""});
        }
        if (error) {
            items.push_back({folder, "Cannot read folder: " + folder + ": " + error.message()});
            continue;
        }
        if (found.empty())
            notes.push_back("No video files in " + folder);
        items.insert(items.end(), found.begin(), found.end());
    }
    for (const std::string& list : lists) {
        if (list == "-") {
            readList(STDIN_FILENO, "standard input", items);
            continue;
        }
        // A pipe is welcome here (a shell's <(find ...)); a folder is not. A named pipe's open
        // waits for its writer.
        std::error_code error;
        if (fs::is_directory(list, error))
            throw std::runtime_error("Cannot read the list of videos: " + list + " is a folder");
        const int fd = ::open(list.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            throw std::runtime_error(listFailure(list, errno));
        try {
            readList(fd, list, items);
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
    }

    // Sorted by the paths' bytes, so that every machine that names the same files in the same way
    // sees the same list, whatever order it was given in; the first name of each file stays.
    std::sort(items.begin(), items.end(),
              [](const Item& a, const Item& b) { return a.video < b.video; });
    std::vector<Item> unique;
    std::set<std::pair<dev_t, ino_t>> seen;
    for (Item& item : items) {
        if (!unique.empty() && unique.back().video == item.video)
            continue;
        struct stat info {};
        if (item.error.empty() && ::stat(item.video.c_str(), &info) == 0 &&
            !seen.insert({info.st_dev, info.st_ino}).second)
            continue;
        unique.push_back(std::move(item));
    }
    return unique;
}

std::vector<Item> shareOf(const std::vector<Item>& items, int shard, int shards) {
    std::vector<Item> share;
    for (std::size_t i = static_cast<std::size_t>(shard - 1); i < items.size();
         i += static_cast<std::size_t>(shards))
        share.push_back(items[i]);
    return share;
}

} // namespace batch
