// "run_status.json": how far a run came, as one small JSON object.
#include <filesystem>
#include <ostream>
#include <string>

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
