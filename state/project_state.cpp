// The document half of ProjectState: opening a video, edits that make previews stale, the
// preview-mask cache and publishing a finished run into the series and lookups that the charts
// and overlays read. Interface thread only, but for derive and summarize, which the workers call;
// the job half lives in jobs.cpp.
#include "state/project_state.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include <opencv2/imgcodecs.hpp>

ProjectState::~ProjectState() {
    // No worker may outlive the document it holds a pointer to.
    cancelAndWait();
    stopReading();
}

void ProjectState::resetForVideo(const std::string& path, int frameCount, float fps, int width,
                                 int height) {
    // First, so that a job started for the previous video never publishes into this one, nor
    // a reading of one of its runs.
    cancelAndWait();
    stopReading();

    videoPath = path;
    currentFrame = 0;
    this->frameCount = frameCount;
    this->fps = fps;
    frameSize = cv::Size(width, height);

    // The default training range covers the first 100 frames; shorter videos train on all of
    // theirs, so that a fresh document passes validation.
    settings = analysis::Settings{};
    settings.background.toFrame = std::min(frameCount, 100) - 1;

    regions.clear();
    model.reset();
    result.reset();

    frameAxis.clear();
    countsByRegion.clear();
    areasByRegion.clear();
    lookups = analysis::RunLookups{};
    summarized = false;
    regionSummaries.clear();
    objectSummaries.clear();
    heatmap.release();
    trajectoriesPicture.release();
    resultStatus.clear();
    resultError.clear();
    resultSettingsRead = true;
    resultProblems.clear();
    resultFromRun = false;
    listRuns();
    ++openCount;

    status = "Ready";
    error.clear();
    progress = 0.0f;

    ++previewRevision;
    maskFrame = -1;
    maskCache.release();
}

void ProjectState::changed(bool dropModel) {
    ++previewRevision;
    maskFrame = -1;
    maskCache.release();
    if (dropModel)
        model.reset();
}

cv::Mat ProjectState::maskFor(const cv::Mat& frame, int frameIndex) {
    if (frameIndex != maskFrame || maskRevision != previewRevision || maskCache.empty()) {
        // makeMask throws before anything here changes, so a failed build leaves the old cache
        // (and its keys) in place and the next call simply tries again.
        cv::Mat mask = analysis::makeMask(frame, settings, model);
        maskCache = mask;
        maskFrame = frameIndex;
        maskRevision = previewRevision;
    }
    // A header on the cached pixels: the panels redraw every frame and must not copy a mask.
    return maskCache;
}

void ProjectState::publish(analysis::Result published) {
    Derived derived = derive(published);
    install(std::move(published), std::move(derived));
    resultFromRun = true;
    resultSettingsRead = true;
    resultProblems.clear();
    resultError.clear();
    resultStatus = result->cancelled ? "cancelled" : result->truncated ? "truncated" : "complete";
}

void ProjectState::install(analysis::Result published, Derived derived) {
    result = std::move(published);
    ++resultRevision;
    frameAxis = std::move(derived.frameAxis);
    countsByRegion = std::move(derived.countsByRegion);
    areasByRegion = std::move(derived.areasByRegion);
    lookups = std::move(derived.lookups);
    // What the last export said was of another run.
    exported.reset();
    exportMessage.clear();
    summarized = derived.summarized;
    regionSummaries = std::move(derived.regionSummaries);
    objectSummaries = std::move(derived.objectSummaries);
    heatmap = std::move(derived.heatmap);
    trajectoriesPicture = std::move(derived.trajectoriesPicture);
}

void ProjectState::summarize(const analysis::Result& run, Derived& d) {
    d.regionSummaries = analysis::summarizeRegions(run);
    d.objectSummaries = analysis::summarizeObjects(run);
    // A region analysis draws no pictures; a decoding failure leaves the picture empty, and the
    // tab says so.
    if (run.tracking) {
        const std::filesystem::path folder(run.runFolder);
        std::error_code error;
        if (std::filesystem::is_regular_file(folder / "heatmap.png", error))
            d.heatmap = cv::imread((folder / "heatmap.png").string(), cv::IMREAD_COLOR);
        if (std::filesystem::is_regular_file(folder / "trajectories.png", error))
            d.trajectoriesPicture =
                cv::imread((folder / "trajectories.png").string(), cv::IMREAD_COLOR);
    }
    d.summarized = true;
}

ProjectState::Derived ProjectState::derive(const analysis::Result& run) {
    Derived d;
    d.frameAxis.assign(run.processedFrames.begin(), run.processedFrames.end());
    d.lookups = analysis::lookupsOf(run);

    // One series per region of the run (region 0 stands for the whole frame), one value per
    // processed frame, so every series lines up with frameAxis.
    const std::vector<double> zeros(d.frameAxis.size(), 0.0);
    if (run.regions.empty()) {
        d.countsByRegion[0] = zeros;
    } else {
        for (const analysis::Region& region : run.regions)
            d.countsByRegion[region.id] = zeros;
    }

    // Frame number -> position in processedFrames; a frame listed twice keeps its later one.
    std::map<int, std::size_t> position;
    for (std::size_t i = 0; i < run.processedFrames.size(); ++i)
        position[run.processedFrames[i]] = i;

    int countedFrame = 0;
    const std::size_t* counted = nullptr;
    bool looked = false;
    for (const analysis::Blob& blob : run.blobs) {
        d.areasByRegion[blob.regionId].push_back(blob.area);
        // Blobs of a frame that was not processed, or of a region the run did not have, are
        // listed in the lookups but counted nowhere: a count key exists only for the run's
        // regions. Looked up once per frame, not once per blob.
        if (!looked || countedFrame != blob.frame) {
            const auto at = position.find(blob.frame);
            counted = at != position.end() ? &at->second : nullptr;
            countedFrame = blob.frame;
            looked = true;
        }
        auto series = d.countsByRegion.find(blob.regionId);
        if (counted != nullptr && series != d.countsByRegion.end())
            series->second[*counted] += 1.0;
    }
    return d;
}
