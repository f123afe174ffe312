// A run's summaries: per region (time with objects, entries, latency, counts) and per object
// (path, displacement, speeds, area), their two CSV files with the scale's unit beside the pixels,
// and a run folder read back from its own files so that they can be written again without the
// video. Pure functions of the result; they keep nothing between calls.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <set>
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

// The run's frame rate when it can turn frames into seconds.
std::optional<double> usableFps(const Result& result) {
    if (std::isfinite(result.fps) && result.fps > 0)
        return result.fps;
    return std::nullopt;
}

double distance(float x0, float y0, float x1, float y1) {
    // In double from the floats the run recorded (and that its CSV gives back exactly).
    const double dx = static_cast<double>(x1) - static_cast<double>(x0);
    const double dy = static_cast<double>(y1) - static_cast<double>(y0);
    return std::sqrt(dx * dx + dy * dy);
}

} // namespace

std::vector<ObjectSummary> summarizeObjects(const Result& result) {
    std::vector<ObjectSummary> rows;
    if (!result.tracking)
        return rows;
    const std::vector<Trajectory>& points = result.trajectories;
    // Each object's observations by frame: the run's order is by frame already, and the sort
    // keeps that for whoever hands in rows in another order.
    std::vector<std::size_t> order(points.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (points[a].id != points[b].id)
            return points[a].id < points[b].id;
        return points[a].frame < points[b].frame;
    });

    const std::optional<double> fps = usableFps(result);
    for (std::size_t begin = 0; begin < order.size();) {
        std::size_t end = begin;
        while (end < order.size() && points[order[end]].id == points[order[begin]].id)
            ++end;
        const Trajectory& first = points[order[begin]];
        const Trajectory& last = points[order[end - 1]];
        ObjectSummary row;
        row.objectId = first.id;
        row.roiIndex = first.regionId;
        row.firstFrame = first.frame;
        row.lastFrame = last.frame;
        row.observations = static_cast<int>(end - begin);
        double area = 0;
        for (std::size_t k = begin; k < end; ++k)
            area += static_cast<double>(points[order[k]].area);
        row.meanAreaPx2 = area / row.observations;
        for (std::size_t k = begin + 1; k < end; ++k) {
            const Trajectory& a = points[order[k - 1]];
            const Trajectory& b = points[order[k]];
            const double step = distance(a.x, a.y, b.x, b.y);
            row.pathLengthPx += step;
            if (fps) {
                const double speed = step / (static_cast<double>(b.frame - a.frame) / *fps);
                row.maxSpeedPxPerS = std::max(row.maxSpeedPxPerS.value_or(speed), speed);
            }
        }
        row.netDisplacementPx = distance(first.x, first.y, last.x, last.y);
        if (fps) {
            row.durationSeconds = static_cast<double>(row.lastFrame - row.firstFrame) / *fps;
            if (*row.durationSeconds > 0)
                row.meanSpeedPxPerS = row.pathLengthPx / *row.durationSeconds;
        }
        rows.push_back(row);
        begin = end;
    }
    return rows;
}

std::vector<RegionSummary> summarizeRegions(const Result& result) {
    std::vector<int> ids;
    for (const Region& r : result.regions)
        ids.push_back(r.id);
    if (ids.empty())
        ids.push_back(0);
    const std::vector<int>& frames = result.processedFrames;
    const int n = static_cast<int>(frames.size());

    // Blobs per region and sampled frame; the frames ascend, so each blob's is found by search.
    std::map<int, std::vector<int>> counts;
    for (int id : ids)
        counts[id].assign(frames.size(), 0);
    for (const Blob& blob : result.blobs) {
        const auto region = counts.find(blob.regionId);
        const auto at = std::lower_bound(frames.begin(), frames.end(), blob.frame);
        if (region != counts.end() && at != frames.end() && *at == blob.frame)
            ++region->second[static_cast<std::size_t>(at - frames.begin())];
    }

    std::map<int, std::vector<const ObjectSummary*>> objectsOf;
    const std::vector<ObjectSummary> objects = summarizeObjects(result);
    for (const ObjectSummary& object : objects)
        objectsOf[object.roiIndex].push_back(&object);

    const std::optional<double> fps = usableFps(result);
    const int step = result.settings.frameStep;
    std::vector<RegionSummary> rows;
    for (int id : ids) {
        const std::vector<int>& perFrame = counts[id];
        RegionSummary row;
        row.roiIndex = id;
        row.sampledFrames = n;
        long long blobs = 0;
        for (int i = 0; i < n; ++i) {
            const int count = perFrame[static_cast<std::size_t>(i)];
            blobs += count;
            row.maxCount = std::max(row.maxCount, count);
            if (count == 0)
                continue;
            ++row.framesWithObjects;
            if (i == 0 || perFrame[static_cast<std::size_t>(i) - 1] == 0)
                ++row.entries;
            if (!row.firstFrame)
                row.firstFrame = frames[static_cast<std::size_t>(i)];
        }
        if (n > 0) {
            row.fractionWithObjects = static_cast<double>(row.framesWithObjects) / n;
            row.meanCount = static_cast<double>(blobs) / n;
        }
        if (fps) {
            // A sampled frame stands for frameStep frames.
            const double dt = static_cast<double>(step) / *fps;
            row.secondsWithObjects = row.framesWithObjects * dt;
            if (row.firstFrame)
                row.latencySeconds =
                    static_cast<double>(*row.firstFrame - result.settings.startFrame) / *fps;
        }
        for (const ObjectSummary* object : objectsOf[id]) {
            ++row.objects;
            row.pathLengthPx += object->pathLengthPx;
        }
        rows.push_back(row);
    }
    return rows;
}

namespace {

// A value of a summary file: integers as integers, reals at 12 significant digits, none empty.
struct Field {
    const std::optional<double>& value;
};
std::ostream& operator<<(std::ostream& out, const Field& field) {
    if (field.value)
        out << *field.value;
    return out;
}
std::ostream& operator<<(std::ostream& out, const std::optional<int>& value) {
    if (value)
        out << *value;
    return out;
}

// A length (power 1) or area (power 2) in pixels turned into the scale's unit.
std::optional<double> inUnit(const std::optional<double>& px, const Scale& scale, int power) {
    if (!px)
        return std::nullopt;
    return power == 1 ? *px / scale.pixelsPerUnit
                      : *px / (scale.pixelsPerUnit * scale.pixelsPerUnit);
}

using WriteOne = std::function<void(const fs::path&, const std::function<void(std::ostream&)>&)>;

void writeBoth(const Result& result, const Scale& scale, const WriteOne& write) {
    if (result.runFolder.empty())
        throw std::runtime_error("No output directory selected.");
    const fs::path folder(result.runFolder);
    const bool scaled = scale.pixelsPerUnit != 0;

    const std::vector<RegionSummary> regions = summarizeRegions(result);
    write(folder / "region_summary.csv", [&](std::ostream& out) {
        out << std::setprecision(12);
        out << regionSummaryHeader(result.tracking, scale) << '\n';
        for (const RegionSummary& r : regions) {
            out << r.roiIndex << ',' << r.sampledFrames << ',' << r.framesWithObjects << ','
                << Field{r.fractionWithObjects} << ',' << Field{r.secondsWithObjects} << ','
                << r.entries << ',' << r.firstFrame << ',' << Field{r.latencySeconds} << ','
                << Field{r.meanCount} << ',' << r.maxCount;
            if (result.tracking)
                out << ',' << r.objects << ',' << r.pathLengthPx;
            if (result.tracking && scaled)
                out << ',' << Field{inUnit(r.pathLengthPx, scale, 1)};
            out << '\n';
        }
    });
    if (!result.tracking)
        return;

    const std::vector<ObjectSummary> objects = summarizeObjects(result);
    write(folder / "object_summary.csv", [&](std::ostream& out) {
        out << std::setprecision(12);
        out << objectSummaryHeader(scale) << '\n';
        for (const ObjectSummary& o : objects) {
            out << o.objectId << ',' << o.roiIndex << ',' << o.firstFrame << ',' << o.lastFrame
                << ',' << o.observations << ',' << Field{o.durationSeconds} << ',' << o.pathLengthPx
                << ',' << o.netDisplacementPx << ',' << Field{o.meanSpeedPxPerS} << ','
                << Field{o.maxSpeedPxPerS} << ',' << o.meanAreaPx2;
            if (scaled)
                out << ',' << Field{inUnit(o.pathLengthPx, scale, 1)} << ','
                    << Field{inUnit(o.netDisplacementPx, scale, 1)} << ','
                    << Field{inUnit(o.meanSpeedPxPerS, scale, 1)} << ','
                    << Field{inUnit(o.maxSpeedPxPerS, scale, 1)} << ','
                    << Field{inUnit(o.meanAreaPx2, scale, 2)};
            out << '\n';
        }
    });
}

// The scale checked as a project's would be, so that no file gets a column named after a unit
// that is none of ours or a division by a scale of 0.
void checkScale(const Scale& scale) {
    Settings settings;
    settings.scale = scale;
    detail::validateSettings(settings);
}

} // namespace

std::string regionSummaryHeader(bool tracking, const Scale& scale) {
    std::string header = "roi_index,sampled_frames,frames_with_objects,fraction_with_objects,"
                         "seconds_with_objects,entries,first_frame,latency_s,mean_count,max_count";
    if (tracking)
        header += ",objects,path_length_px";
    if (tracking && scale.pixelsPerUnit != 0)
        header += ",path_length_" + scale.unit;
    return header;
}

std::string objectSummaryHeader(const Scale& scale) {
    std::string header = "object_id,roi_index,first_frame,last_frame,observations,duration_s,"
                         "path_length_px,net_displacement_px,mean_speed_px_per_s,"
                         "max_speed_px_per_s,mean_area_px2";
    if (scale.pixelsPerUnit != 0) {
        const std::string& u = scale.unit;
        header += ",path_length_" + u + ",net_displacement_" + u + ",mean_speed_" + u +
                  "_per_s,max_speed_" + u + "_per_s,mean_area_" + u + "2";
    }
    return header;
}

void writeSummaries(const Result& result, const Scale& scale) {
    checkScale(scale);
    writeBoth(result, scale,
              [](const fs::path& target, const auto& body) { detail::writeFile(target, body); });
}

void detail::writeSummaries(const Result& result, const Scale& scale, FileSyncer& syncer) {
    checkScale(scale);
    writeBoth(result, scale, [&](const fs::path& target, const auto& body) {
        detail::writeFile(target, body, syncer);
    });
}

// ---------------------------------------------------------------------------------------------
// A run folder read back
// ---------------------------------------------------------------------------------------------

namespace {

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

// The rows of one of the run's CSV tables, each field handed to `row` as text, after checking
// the header and the number of fields. Lines end with "\n" (a "\r" before it is allowed, as a
// spreadsheet may save them).
void readTable(const fs::path& path, std::string_view header, std::size_t fields,
               const std::function<void(const std::vector<std::string_view>&,
                                        const std::function<void()>&)>& row) {
    const std::string text = readRunFile(path);
    std::size_t at = 0;
    int line = 0;
    std::vector<std::string_view> parts;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string_view content(text.data() + at, end - at);
        at = end + 1;
        ++line;
        if (!content.empty() && content.back() == '\r')
            content.remove_suffix(1);
        const auto damaged = [&] {
            throw std::runtime_error("Cannot read run file " + path.string() + ": line " +
                                     std::to_string(line) + " is damaged.");
        };
        if (line == 1) {
            if (content != header)
                damaged();
            continue;
        }
        parts.clear();
        for (std::size_t from = 0;;) {
            const std::size_t comma = content.find(',', from);
            parts.push_back(content.substr(
                from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
            if (comma == std::string_view::npos)
                break;
            from = comma + 1;
        }
        if (parts.size() != fields)
            damaged();
        row(parts, damaged);
    }
    if (line == 0)
        throw std::runtime_error("Cannot read run file " + path.string() + ": it is empty.");
}

// One whole field as a number of its type; false when it is not exactly one.
template <typename T> bool parse(std::string_view text, T& value) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end && !text.empty();
}

} // namespace

Result readRunFolder(const std::string& runFolder) {
    const fs::path folder(runFolder);
    Result result;
    result.runFolder = runFolder;

    const fs::path project = folder / "project.json";
    readRunFile(project); // a missing file is said as the other files' are
    try {
        loadProject(project.string(), result.videoPath, result.settings, result.regions);
    } catch (const std::exception& e) {
        throw std::runtime_error("Cannot read run file " + project.string() + ": " + e.what());
    }

    // The status file: through the same translation as a project file, since a video path that
    // is no UTF-8 is written with \udcXX escapes that OpenCV's reader refuses.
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
        if (result.truncated) {
            // truncationMessage's frame, the only place the status keeps it.
            const std::string error =
                root["error"].isString() ? static_cast<std::string>(root["error"]) : "";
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
        badStatus(); // a broken \u escape
    }

    const auto integer = [](std::string_view text, int& value,
                            const std::function<void()>& damaged) {
        if (!parse(text, value))
            damaged();
    };
    const auto real = [](std::string_view text, float& value,
                         const std::function<void()>& damaged) {
        if (!parse(text, value))
            damaged();
    };

    readTable(folder / "processed_frames.csv", "frame_number", 1,
              [&](const std::vector<std::string_view>& f, const auto& damaged) {
                  int frame = 0;
                  integer(f[0], frame, damaged);
                  // Strictly ascending, as the run walks; the summaries rely on it.
                  if (!result.processedFrames.empty() && frame <= result.processedFrames.back())
                      damaged();
                  result.processedFrames.push_back(frame);
              });

    readTable(folder / "blob_properties.csv",
              "frame_number,roi_index,blob_index,area,x,y,width,height", 8,
              [&](const std::vector<std::string_view>& f, const auto& damaged) {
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

    if (result.tracking) {
        readTable(folder / "trajectories.csv", "object_id,frame,x,y,area,roi_index", 6,
                  [&](const std::vector<std::string_view>& f, const auto& damaged) {
                      Trajectory t;
                      integer(f[0], t.id, damaged);
                      integer(f[1], t.frame, damaged);
                      real(f[2], t.x, damaged);
                      real(f[3], t.y, damaged);
                      real(f[4], t.area, damaged);
                      integer(f[5], t.regionId, damaged);
                      result.trajectories.push_back(t);
                  });
    }
    return result;
}

} // namespace analysis
