// The batch run: walks a video from the start frame, builds the mask, finds the blobs and (for
// tracking runs) links them into identities for every sampled frame, and writes everything into a
// new run folder beside the video. Preparation failures reach the caller as they are; a failure
// once "running" is written still leaves exports and a "failed" status behind.
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "analysis/analysis.h"
#include "analysis/internal.h"

namespace fs = std::filesystem;

namespace analysis {

namespace {

constexpr int kRunFolderCandidates = 10000;
constexpr int kVerificationEvery = 100; // the 1st, 101st, 201st ... processed frame

// Capture properties are doubles; a broken container can report NaN or values beyond int, where a
// plain cast would be undefined. Those read as 0 (no frames) or as the int limit.
int toInt(double value) {
    if (std::isnan(value))
        return 0;
    if (value >= 2147483647.0)
        return INT_MAX;
    if (value <= -2147483648.0)
        return INT_MIN;
    return static_cast<int>(value); // truncates toward zero
}

// "mask_frame_00042.png": at least five digits, longer numbers whole.
std::string frameFileName(const char* prefix, int frame) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%05d", frame);
    return std::string(prefix) + digits + ".png";
}

// A path field of "mask_metadata.csv": quoted, with inner quotes doubled, only when it holds a
// comma, a double quote, a carriage return or a line feed.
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

// The first of run-<ms>-0 ... run-<ms>-9999 that create_directory makes anew. An existing folder
// is passed over; anything else in the way (a file, no permission) throws the file system's error.
fs::path makeRunFolder(const fs::path& analysisFolder) {
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    for (int n = 0; n < kRunFolderCandidates; ++n) {
        const fs::path candidate =
            analysisFolder / ("run-" + std::to_string(ms) + "-" + std::to_string(n));
        if (fs::create_directory(candidate))
            return candidate;
    }
    throw std::runtime_error("Cannot allocate a new analysis directory.");
}

// The mask image of one region: the region's external contours above minArea, filled, so that it
// shows exactly the region's blobs (detect() uses the same search and the same area test).
cv::Mat regionMask(const cv::Mat& mask, const Region& region, double minArea) {
    cv::Mat out = cv::Mat::zeros(region.height, region.width, CV_8U);
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(mask(cv::Rect(region.x, region.y, region.width, region.height)), contours,
                     cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    std::vector<std::vector<cv::Point>> one(1);
    for (std::vector<cv::Point>& contour : contours) {
        if (!(cv::contourArea(contour) > minArea))
            continue;
        // Drawn one at a time: index -1 on a one-contour list fills this outline alone, holes
        // included, and no hierarchy links it to others.
        one[0] = std::move(contour);
        cv::drawContours(out, one, -1, cv::Scalar(255), cv::FILLED, cv::LINE_8, cv::noArray(),
                         INT_MAX, cv::Point());
    }
    return out;
}

// Steps 9 to 17 of a run: everything after "running" was written. Its objects (the metadata
// stream, mask folders, associator, model) are gone when it leaves, also by an exception.
void process(cv::VideoCapture& capture, const std::string& videoPath, Result& result,
             bool saveMasks, int frameCount, const std::atomic<bool>& cancel,
             const std::function<void(float)>& progress) {
    const Settings& settings = result.settings;
    const std::vector<Region>& regions = result.regions;
    const fs::path runFolder(result.runFolder);

    const float trainingShare = settings.source == BackgroundModel ? 0.2f : 0.0f;
    cv::Ptr<cv::BackgroundSubtractor> model;
    if (settings.source == BackgroundModel) {
        // Training opens its own capture, so ours stays where it is.
        const std::function<void(float)> trainingProgress = [&](float p) {
            if (progress)
                progress(p * trainingShare);
        };
        model = trainBackground(videoPath, settings.background, cancel, trainingProgress);
    }

    Associator associator;
    // Made for frame 0 too, so the walk starts from a known position whatever the backend did
    // while opening.
    if (!capture.set(cv::CAP_PROP_POS_FRAMES, settings.startFrame))
        throw std::runtime_error("Cannot seek to analysis start.");

    std::map<int, fs::path> maskFolders;
    if (saveMasks) {
        std::vector<int> ids;
        for (const Region& r : regions)
            ids.push_back(r.id);
        if (ids.empty())
            ids.push_back(0);
        for (int id : ids) {
            const fs::path folder = runFolder / ("roi_" + std::to_string(id)) / "masks";
            fs::create_directories(folder);
            maskFolders[id] = folder;
        }
    }
    const fs::path screenshots = runFolder / "screenshots";
    fs::create_directories(screenshots);

    // Written directly, not through the temporary-file writer: lines reach the file as the run
    // goes on.
    const fs::path metadataPath = runFolder / "mask_metadata.csv";
    std::ofstream metadata(metadataPath, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!metadata.is_open())
        throw std::runtime_error("Cannot write " + metadataPath.string());
    metadata << "roi_index,frame_number,mask_path\n";

    const int startFrame = settings.startFrame;
    const int step = settings.frameStep;
    const int sampleCount = (frameCount - 1 - startFrame) / step + 1;
    int badFrame = -1;

    // The walk goes on past the last sample to the last frame, so that a frame there that cannot
    // be passed over still marks the run truncated.
    for (int f = startFrame; f < frameCount; ++f) {
        if (cancel.load()) {
            result.cancelled = true;
            break;
        }
        if ((f - startFrame) % step != 0) {
            // Passed over without decoding.
            if (!capture.grab()) {
                result.truncated = true;
                badFrame = f;
                break;
            }
            continue;
        }
        cv::Mat image;
        if (!capture.read(image) || image.empty()) {
            result.truncated = true;
            badFrame = f;
            break;
        }

        const cv::Mat mask = makeMask(image, settings, model);
        std::vector<Blob> frameBlobs = detect(mask, f, regions, settings.minArea);
        result.processedFrames.push_back(f);
        result.blobs.insert(result.blobs.end(), frameBlobs.begin(), frameBlobs.end());
        if (result.tracking) {
            // Absolute frame numbers, strictly increasing.
            std::vector<Trajectory> points =
                associator.update(frameBlobs, f, settings.matchDistance, settings.maxLostFrames);
            result.trajectories.insert(result.trajectories.end(), points.begin(), points.end());
        }

        if (saveMasks) {
            std::vector<Region> maskRegions = regions;
            if (maskRegions.empty())
                maskRegions.push_back(Region{0, 0, 0, mask.cols, mask.rows});
            for (const Region& region : maskRegions) {
                const fs::path path = maskFolders.at(region.id) / frameFileName("mask_frame_", f);
                if (!cv::imwrite(path.string(), regionMask(mask, region, settings.minArea)))
                    throw std::runtime_error("Failed to save mask.");
                metadata << region.id << ',' << f << ','
                         << csvField(fs::relative(path, runFolder).string()) << '\n';
            }
        }

        const size_t processed = result.processedFrames.size();
        if ((processed - 1) % kVerificationEvery == 0) {
            // Drawn only now: the mask and the blobs came from the untouched image.
            for (const Blob& blob : frameBlobs)
                cv::rectangle(image, blob.bbox, cv::Scalar(70, 220, 170), 2, cv::LINE_8, 0);
            if (!cv::imwrite((screenshots / frameFileName("verification_frame_", f)).string(),
                             image))
                throw std::runtime_error("Failed to save verification frame.");
        }

        if (progress) {
            // Single precision, in this order; 0.2 + 0.8 * 13 / 13 gives 1.0000001.
            const float k = static_cast<float>(processed);
            const float value =
                trainingShare + ((1.0f - trainingShare) * k) / static_cast<float>(sampleCount);
            progress(value);
        }
    }

    metadata.flush();
    if (!metadata.good())
        throw std::runtime_error("Write failed: " + metadataPath.string());
    metadata.close(); // a failure here is not reported: everything was flushed above

    exportResult(result);

    if (result.cancelled)
        detail::statusFile(result, "cancelled", "");
    else if (!result.truncated)
        detail::statusFile(result, "complete", "");
    else
        detail::statusFile(result, "truncated",
                           "The video ended or could not be decoded at frame " +
                               std::to_string(badFrame) + ".");
}

} // namespace

Result run(const std::string& videoPath, const Settings& settings,
           const std::vector<Region>& regions, bool tracking, bool saveMasks,
           const std::atomic<bool>& cancel, const std::function<void(float)>& progress) {
    // Preparation: every failure here reaches the caller unchanged and writes no status.
    cv::VideoCapture capture(videoPath, cv::CAP_ANY);
    if (!capture.isOpened())
        throw std::runtime_error("Cannot open video: " + videoPath);

    // The run's own reading of the video bounds the walk, whatever the caller believed.
    const int frameCount = toInt(capture.get(cv::CAP_PROP_FRAME_COUNT));
    const int width = toInt(capture.get(cv::CAP_PROP_FRAME_WIDTH));
    const int height = toInt(capture.get(cv::CAP_PROP_FRAME_HEIGHT));
    validate(settings, regions, frameCount, cv::Size(width, height));

    Result result;
    const fs::path absoluteVideo = fs::absolute(videoPath);
    result.videoPath = absoluteVideo.string();
    result.settings = settings;
    result.regions = regions;
    result.tracking = tracking;
    result.fps = capture.get(cv::CAP_PROP_FPS);

    const fs::path analysisFolder =
        absoluteVideo.parent_path() / (absoluteVideo.stem().string() + "_analysis");
    fs::create_directories(analysisFolder);
    const fs::path runFolder = makeRunFolder(analysisFolder);
    result.runFolder = runFolder.string();

    saveProject((runFolder / "project.json").string(), result.videoPath, settings, regions);
    detail::statusFile(result, "running", "");

    // Processing.
    try {
        process(capture, videoPath, result, saveMasks, frameCount, cancel, progress);
    } catch (const std::exception& e) {
        // Whatever was gathered is still exported, and the folder is marked failed; neither may
        // hide the error that got us here.
        try {
            exportResult(result);
        } catch (...) {
        }
        try {
            detail::statusFile(result, "failed", e.what());
        } catch (...) {
        }
        throw std::runtime_error(std::string(e.what()) + "\nRun folder: " + result.runFolder);
    }
    return result;
}

} // namespace analysis
