// The project file: the settings and regions with the video's path, written as strict JSON and
// read back through cv::FileStorage after checks that keep OpenCV's readers away from what they
// cannot survive.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <opencv2/core/persistence.hpp>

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

} // namespace

std::string projectText(const std::string& videoPath, const Settings& settings,
                        const std::vector<Region>& regions) {
    detail::validateSettings(settings);
    // OpenCV's JSON reader refuses strings of kMaxStoredString bytes or more (counted after the
    // loader has turned \u escapes back into bytes), so such a path would make a file that never
    // loads again.
    if (videoPath.size() >= kMaxStoredString)
        throw std::runtime_error("Video path is too long for a project file.");

    detail::JsonText json;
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

    // Only when set: a project without a scale keeps the bytes it had before scales existed.
    // validateSettings made it none or whole.
    if (settings.scale.pixelsPerUnit != 0) {
        storage << "scale"
                << "{";
        storage << "pixels_per_unit" << settings.scale.pixelsPerUnit;
        json.string("unit", settings.scale.unit);
        storage << "}";
    }

    return json.text();
}

void saveProject(const std::string& path, const std::string& videoPath, const Settings& settings,
                 const std::vector<Region>& regions) {
    // The whole text exists before the disk is touched.
    const std::string text = projectText(videoPath, settings, regions);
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
        throw std::runtime_error("Unsupported project version: " + path);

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

    // Optional; when there, a whole scale: both keys, a number and a text, and never "none"
    // spelt out (a present member that says 0 is a mistake, not a choice).
    const cv::FileNode scale = root["scale"];
    if (!scale.isNone()) {
        const std::string wrong =
            "Project entry \"scale\" must be an object with \"pixels_per_unit\" and \"unit\".";
        if (!scale.isMap() || scale["pixels_per_unit"].isNone() || scale["unit"].isNone())
            throw std::runtime_error(wrong);
        loaded.scale.pixelsPerUnit = readReal(scale, "pixels_per_unit", "scale.pixels_per_unit");
        if (!scale["unit"].isString())
            throw std::runtime_error("Project entry \"scale.unit\" must be a text.");
        cv::read(scale["unit"], loaded.scale.unit, std::string());
        if (loaded.scale.pixelsPerUnit == 0)
            throw std::runtime_error("Scale must be a positive number of pixels per unit.");
    }

    detail::validateSettings(loaded);
    if (loadedRegions.size() > static_cast<size_t>(kMaxRegions))
        throw std::runtime_error("This project has more than " + std::to_string(kMaxRegions) +
                                 " regions.");

    std::string absoluteVideo = absolutePath(videoFile.string());

    // Nothing above touched the out-parameters.
    videoPath = std::move(absoluteVideo);
    settings = std::move(loaded);
    regions = std::move(loadedRegions);
}

} // namespace analysis
