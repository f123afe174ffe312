// Run folders read back from their own files: strictly, for summaries written again without the
// video (readRunFolder), or for display, saying what cannot be read and showing the rest
// (readRunForDisplay); and the list of a video's run folders with their status files.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <opencv2/core/persistence.hpp>

#include "analysis/analysis.h"
#include "analysis/internal.h"

namespace fs = std::filesystem;

namespace analysis {

namespace {

// Thrown through the table readers when the cancel flag stops a reading for display.
struct Stopped {};

// How a folder is read: strictly (the first failure throws) or for display (each failure becomes
// a sentence of `reading` and the next file is read), with the cancel flag and the progress of
// the tables' bytes.
struct Reader {
    RunReading* reading = nullptr; // null: strict
    const std::atomic<bool>* cancel = nullptr;
    std::function<void(float)> progress;
    std::uintmax_t total = 0; // the tables' bytes together
    std::uintmax_t done = 0;  // bytes of the tables already read whole

    bool lenient() const { return reading != nullptr; }

    // Runs one part of the reading; for display, its failure is noted and the reading goes on.
    template <typename F> void part(F&& body) {
        if (!lenient()) {
            body();
            return;
        }
        try {
            body();
        } catch (const Stopped&) {
            throw;
        } catch (const std::exception& failure) {
            reading->problems.emplace_back(failure.what());
        }
    }

    // Between lines: the cancel flag, and the progress now and then.
    void at(std::size_t bytes) const {
        if (cancel != nullptr && cancel->load())
            throw Stopped{};
        if (progress && total > 0)
            progress(static_cast<float>(static_cast<double>(done + bytes) /
                                        static_cast<double>(total)));
    }
};

// The whole of one file of the run folder: "Cannot read run file <path>: <reason>" when it is
// missing, no regular file or unreadable.
std::string readRunFile(const fs::path& path) {
    if (const std::string reason = unreadableFileReason(path.string()); !reason.empty())
        throw std::runtime_error("Cannot read run file " + reason);
    std::ifstream in(path, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.good() && !in.eof())
        throw std::runtime_error("Cannot read run file " + path.string());
    return text;
}

using Fields = std::vector<std::string_view>;
using Damaged = std::function<void()>;

// The rows of one of the run's CSV tables, each field handed to `row` as text, after checking
// the header and the number of fields. Lines end with "\n" (a "\r" before it is allowed, as a
// spreadsheet may save them). Rows before a damaged line have been handed over when it throws.
// For display, a header that goes on after `header` with columns of a newer version is taken,
// and each row's first `fields` fields are handed over.
void readTable(Reader& reader, const fs::path& path, std::string_view header, std::size_t fields,
               const std::function<void(const Fields&, const Damaged&)>& row) {
    const std::string text = readRunFile(path);
    std::size_t at = 0;
    int line = 0;
    std::size_t lineFields = fields; // what every line must hold: the header's columns
    Fields parts;
    const auto damagedAt = [&](int number) {
        throw std::runtime_error("Cannot read run file " + path.string() + ": line " +
                                 std::to_string(number) + " is damaged.");
    };
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string_view content(text.data() + at, end - at);
        at = end + 1;
        ++line;
        if (!content.empty() && content.back() == '\r')
            content.remove_suffix(1);
        const Damaged damaged = [&] { damagedAt(line); };
        if (line == 1) {
            if (content == header)
                continue;
            const bool newer = reader.lenient() && content.size() > header.size() &&
                               content.substr(0, header.size()) == header &&
                               content[header.size()] == ',';
            if (!newer)
                damaged();
            lineFields = fields + static_cast<std::size_t>(std::count(
                                      content.begin() + header.size(), content.end(), ','));
            reader.reading->problems.push_back(
                path.string() + " has columns that this version of Pellorin does not know; "
                                "they are not shown.");
            continue;
        }
        if (line % 4096 == 0)
            reader.at(at);
        parts.clear();
        for (std::size_t from = 0;;) {
            const std::size_t comma = content.find(',', from);
            parts.push_back(content.substr(
                from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
            if (comma == std::string_view::npos)
                break;
            from = comma + 1;
        }
        if (parts.size() != lineFields)
            damaged();
        parts.resize(fields);
        row(parts, damaged);
    }
    reader.done += text.size();
    reader.at(0);
    if (line == 0)
        throw std::runtime_error("Cannot read run file " + path.string() + ": it is empty.");
}

// One whole field as a number of its type; false when it is not exactly one.
template <typename T> bool parse(std::string_view text, T& value) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end && !text.empty();
}

void integer(std::string_view text, int& value, const Damaged& damaged) {
    if (!parse(text, value))
        damaged();
}
void real(std::string_view text, float& value, const Damaged& damaged) {
    if (!parse(text, value))
        damaged();
}

// run_status.json into `result` (and, for display, its status and error into the reading).
void readStatus(Reader& reader, const fs::path& folder, Result& result) {
    // Through the same translation as a project file, since a video path that is no UTF-8 is
    // written with \udcXX escapes that OpenCV's reader refuses.
    const fs::path statusPath = folder / "run_status.json";
    const std::string statusText = readRunFile(statusPath);
    const auto badStatus = [&] {
        throw std::runtime_error("Cannot read run file " + statusPath.string() +
                                 ": it is not a run status.");
    };
    // Only JSON reaches OpenCV's reader: it would take anything else for YAML or XML, whose
    // readers do not survive every damaged file (see the project file's checks).
    if (statusText.empty() || statusText[0] != '{' || statusText.find('\0') != std::string::npos)
        badStatus();
    try {
        cv::FileStorage status(detail::unescapeJson(statusText),
                               cv::FileStorage::READ | cv::FileStorage::MEMORY);
        const cv::FileNode root = status.root();
        if (!status.isOpened() || !root.isMap() || !root["status"].isString() ||
            !root["tracking"].isInt() || !(root["fps"].isReal() || root["fps"].isInt()))
            badStatus();
        const std::string state = static_cast<std::string>(root["status"]);
        result.tracking = static_cast<int>(root["tracking"]) != 0;
        result.fps = static_cast<double>(root["fps"]);
        result.cancelled = state == "cancelled";
        result.truncated = state == "truncated";
        const std::string error =
            root["error"].isString() ? static_cast<std::string>(root["error"]) : "";
        if (reader.lenient()) {
            reader.reading->status = state;
            reader.reading->error = error;
        }
        if (result.truncated) {
            // truncationMessage's frame, the only place the status keeps it.
            const std::string before = "at frame ";
            const std::size_t at = error.rfind(before);
            if (at != std::string::npos) {
                std::string_view digits(error);
                digits.remove_prefix(at + before.size());
                if (!digits.empty() && digits.back() == '.')
                    digits.remove_suffix(1);
                int frame = -1;
                if (parse(digits, frame))
                    result.badFrame = frame;
            }
        }
    } catch (const cv::Exception&) {
        badStatus();
    } catch (const std::runtime_error&) {
        badStatus(); // a broken \u escape, or one of the checks above
    }
}

// The whole folder, strictly or for display as `reader` says.
void readFolder(Reader& reader, const std::string& runFolder, Result& result) {
    const fs::path folder(runFolder);
    result.runFolder = runFolder;

    const fs::path tables[] = {folder / "processed_frames.csv", folder / "blob_properties.csv",
                               folder / "trajectories.csv"};
    for (const fs::path& table : tables) {
        std::error_code error;
        const std::uintmax_t size = fs::file_size(table, error);
        if (!error)
            reader.total += size;
    }

    bool settingsRead = false;
    reader.part([&] {
        const fs::path project = folder / "project.json";
        readRunFile(project); // a missing file is said as the other files' are
        try {
            loadProject(project.string(), result.videoPath, result.settings, result.regions);
        } catch (const std::exception& e) {
            throw std::runtime_error("Cannot read run file " + project.string() + ": " + e.what());
        }
        settingsRead = true;
    });
    if (reader.lenient()) {
        reader.reading->settingsRead = settingsRead;
        if (!settingsRead) {
            // The regions are also in rois_metadata.csv; the settings are nowhere else.
            reader.part([&] {
                std::vector<Region> regions;
                readTable(reader, folder / "rois_metadata.csv", "ROI_Index,x,y,width,height", 5,
                          [&](const Fields& f, const Damaged& damaged) {
                              Region r;
                              integer(f[0], r.id, damaged);
                              integer(f[1], r.x, damaged);
                              integer(f[2], r.y, damaged);
                              integer(f[3], r.width, damaged);
                              integer(f[4], r.height, damaged);
                              regions.push_back(r);
                          });
                result.regions = std::move(regions);
            });
        }
    }

    bool statusRead = false;
    reader.part([&] {
        readStatus(reader, folder, result);
        statusRead = true;
    });
    if (!statusRead) {
        // Only for display: a tracking run is the one that leaves trajectories.
        std::error_code error;
        result.tracking = fs::exists(folder / "trajectories.csv", error);
    }

    reader.part([&] {
        readTable(reader, folder / "processed_frames.csv", "frame_number", 1,
                  [&](const Fields& f, const Damaged& damaged) {
                      int frame = 0;
                      integer(f[0], frame, damaged);
                      // Strictly ascending, as the run walks; the summaries rely on it.
                      if (!result.processedFrames.empty() &&
                          frame <= result.processedFrames.back())
                          damaged();
                      result.processedFrames.push_back(frame);
                  });
    });

    reader.part([&] {
        readTable(reader, folder / "blob_properties.csv",
                  "frame_number,roi_index,blob_index,area,x,y,width,height", 8,
                  [&](const Fields& f, const Damaged& damaged) {
                      Blob b;
                      integer(f[0], b.frame, damaged);
                      integer(f[1], b.regionId, damaged);
                      integer(f[2], b.index, damaged);
                      real(f[3], b.area, damaged);
                      integer(f[4], b.bbox.x, damaged);
                      integer(f[5], b.bbox.y, damaged);
                      integer(f[6], b.bbox.width, damaged);
                      integer(f[7], b.bbox.height, damaged);
                      result.blobs.push_back(b);
                  });
    });

    if (result.tracking) {
        reader.part([&] {
            readTable(reader, folder / "trajectories.csv", "object_id,frame,x,y,area,roi_index", 6,
                      [&](const Fields& f, const Damaged& damaged) {
                          Trajectory t;
                          integer(f[0], t.id, damaged);
                          integer(f[1], t.frame, damaged);
                          real(f[2], t.x, damaged);
                          real(f[3], t.y, damaged);
                          real(f[4], t.area, damaged);
                          integer(f[5], t.regionId, damaged);
                          result.trajectories.push_back(t);
                      });
        });
    }
}

// "run-<digits>-<digits>" into its time and counter; false for any other name.
bool runName(const std::string& name, long long& ms, int& counter) {
    const std::string_view text(name);
    if (text.substr(0, 4) != "run-")
        return false;
    const std::size_t dash = text.find('-', 4);
    if (dash == std::string_view::npos)
        return false;
    return parse(text.substr(4, dash - 4), ms) && parse(text.substr(dash + 1), counter) &&
           ms >= 0 && counter >= 0;
}

} // namespace

Result readRunFolder(const std::string& runFolder) {
    Reader strict;
    Result result;
    readFolder(strict, runFolder, result);
    return result;
}

RunReading readRunForDisplay(const std::string& runFolder, const std::atomic<bool>& cancel,
                             const std::function<void(float)>& progress) {
    RunReading reading;
    Reader reader;
    reader.reading = &reading;
    reader.cancel = &cancel;
    reader.progress = progress;
    try {
        readFolder(reader, runFolder, reading.result);
    } catch (const Stopped&) {
        reading.stopped = true;
    } catch (const std::exception& failure) {
        // Nothing above throws past its part but memory running out; the reading then says so.
        reading.problems.emplace_back(failure.what());
    }
    return reading;
}

std::string analysisFolderOf(const std::string& videoPath) {
    const fs::path video(videoPath);
    return (video.parent_path() / (video.stem().string() + "_analysis")).string();
}

std::vector<RunEntry> listRuns(const std::string& analysisFolder) {
    std::vector<RunEntry> runs;
    std::error_code error;
    fs::directory_iterator it(analysisFolder, error);
    if (error)
        return runs;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            break;
        RunEntry entry;
        entry.name = it->path().filename().string();
        std::error_code kind;
        if (!runName(entry.name, entry.startedMs, entry.counter) || !it->is_directory(kind))
            continue;
        entry.folder = it->path().string();
        try {
            // Through the same translation as a project file (a video path that is no UTF-8).
            const std::string text = readRunFile(it->path() / "run_status.json");
            if (!text.empty() && text[0] == '{' && text.find('\0') == std::string::npos) {
                cv::FileStorage status(detail::unescapeJson(text),
                                       cv::FileStorage::READ | cv::FileStorage::MEMORY);
                const cv::FileNode root = status.root();
                if (status.isOpened() && root.isMap()) {
                    if (root["status"].isString())
                        entry.status = static_cast<std::string>(root["status"]);
                    if (root["tracking"].isInt())
                        entry.tracking = static_cast<int>(root["tracking"]) != 0;
                    if (root["processed_frames"].isInt())
                        entry.frames = static_cast<int>(root["processed_frames"]);
                }
            }
        } catch (const std::exception&) {
            // Listed all the same, with its status unknown.
        }
        if (entry.status.empty()) {
            std::error_code exists;
            entry.tracking = fs::exists(it->path() / "trajectories.csv", exists);
        }
        runs.push_back(std::move(entry));
    }
    std::sort(runs.begin(), runs.end(), [](const RunEntry& a, const RunEntry& b) {
        return a.startedMs != b.startedMs ? a.startedMs > b.startedMs : a.counter > b.counter;
    });
    return runs;
}

} // namespace analysis
