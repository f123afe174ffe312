// The four CSV exports of a run: detections, regions, sampled frames and trajectories.
#include <filesystem>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "analysis/analysis.h"
#include "analysis/internal.h"

namespace fs = std::filesystem;

namespace analysis {

// Quotes a field only when it holds a comma, a double quote, a carriage return or a line feed,
// doubling each quote inside: a"b,c becomes "a""b,c", while text without these (the empty string
// too) comes back unchanged.
std::string csvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

namespace {

// The files of exportResult, each written by `write` (a writeFile).
void writeExports(
    const Result& result,
    const std::function<void(const fs::path&, const std::function<void(std::ostream&)>&)>& write) {
    // Checked before any folder is made or file written, so an empty run folder leaves the disk
    // untouched.
    if (result.runFolder.empty())
        throw std::runtime_error("No output directory selected.");
    const fs::path folder(result.runFolder);
    // Makes any missing parent folders as well; a folder that already exists is no error.
    fs::create_directories(folder);

    // Floats go through the stream at precision 9 (set by writeFile): 12.5, 100, 0.333333343.
    write(folder / "blob_properties.csv", [&](std::ostream& out) {
        out << "frame_number,roi_index,blob_index,area,x,y,width,height\n";
        for (const Blob& b : result.blobs)
            out << b.frame << ',' << b.regionId << ',' << b.index << ',' << b.area << ','
                << b.bbox.x << ',' << b.bbox.y << ',' << b.bbox.width << ',' << b.bbox.height
                << '\n';
    });
    write(folder / "rois_metadata.csv", [&](std::ostream& out) {
        out << "ROI_Index,x,y,width,height\n";
        for (const Region& r : result.regions)
            out << r.id << ',' << r.x << ',' << r.y << ',' << r.width << ',' << r.height << '\n';
    });
    write(folder / "processed_frames.csv", [&](std::ostream& out) {
        out << "frame_number\n";
        for (int frame : result.processedFrames)
            out << frame << '\n';
    });
    // Without tracking no trajectories file is written at all.
    if (result.tracking) {
        write(folder / "trajectories.csv", [&](std::ostream& out) {
            out << "object_id,frame,x,y,area,roi_index\n";
            for (const Trajectory& t : result.trajectories)
                out << t.id << ',' << t.frame << ',' << t.x << ',' << t.y << ',' << t.area << ','
                    << t.regionId << '\n';
        });
    }
}

} // namespace

void exportResult(const Result& result) {
    writeExports(result,
                 [](const fs::path& target, const auto& body) { detail::writeFile(target, body); });
}

// Each file is renamed into place unsynced and its descriptor handed to the syncer; a failed sync
// surfaces only when the syncer's finish() is called.
void detail::exportResult(const Result& result, FileSyncer& syncer) {
    writeExports(result, [&](const fs::path& target, const auto& body) {
        detail::writeFile(target, body, syncer);
    });
}

} // namespace analysis
