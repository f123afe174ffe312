// The four CSV exports of a run: detections, regions, sampled frames and trajectories.
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <string>

#include "analysis/analysis.h"
#include "analysis/internal.h"

namespace fs = std::filesystem;

namespace analysis {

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

} // namespace analysis
