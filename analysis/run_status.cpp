// "run_status.json": how far a run came, as one small JSON object, and the frames it records.
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

#include <opencv2/core/persistence.hpp>

#include "analysis/analysis.h"
#include "analysis/internal.h"

namespace fs = std::filesystem;

namespace analysis::detail {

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

} // namespace analysis::detail

namespace analysis {

int recordedFrames(const std::string& runFolder) {
    try {
        // Through the same translation as a project file: a video path that is no UTF-8 is
        // written with \udcXX escapes, which OpenCV's reader refuses.
        std::ifstream in(fs::path(runFolder) / "run_status.json", std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>()};
        if (!in.good() && !in.eof())
            return -1;
        cv::FileStorage status(detail::unescapeJson(text),
                               cv::FileStorage::READ | cv::FileStorage::MEMORY);
        if (status.isOpened() && status["processed_frames"].isInt())
            return static_cast<int>(status["processed_frames"]);
    } catch (const std::exception&) {
    }
    return -1;
}

} // namespace analysis
