// The open document and its one background job.
// ProjectState holds the open video's properties, the current frame, the settings and regions
// being edited, the trained preview model, the latest published run with the series derived
// from it, status and error texts, the preview-mask cache and two revision counters. It runs at
// most one batch analysis or background training at a time on a worker thread.
// Everything here runs on the interface thread except the job functions, which share only
// `cancel` and `progress` with it. Never touches the interface or OpenGL.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "analysis/analysis.h"

// JobKind: what ProjectState::job holds.
constexpr int Idle = 0;
constexpr int BatchAnalysis = 1;
constexpr int BackgroundTraining = 2;

class ProjectState {
public:
    // The value a job's future delivers.
    struct Outcome {
        std::optional<analysis::Result> result;  // analysis job only
        cv::Ptr<cv::BackgroundSubtractor> model; // training job only; empty when stopped
        std::string error;                       // failure text; empty when it returned normally
        bool cancelled = false;                  // training job only: cancel as read afterwards
    };

    ProjectState() = default;
    ProjectState(const ProjectState&) = delete;
    ProjectState& operator=(const ProjectState&) = delete;
    ~ProjectState();

    // Makes the document that of a newly opened video; stops and discards any job first.
    void resetForVideo(const std::string& path, int frameCount, float fps, int width, int height);
    // Called after every edit of settings or regions; true also drops the trained model.
    void changed(bool dropModel);
    // The preview mask of a decoded frame, built at most once per frame index and revision.
    // Returns a view of the cached pixels; callers only read it.
    cv::Mat maskFor(const cv::Mat& frame, int frameIndex);
    // Installs a run result and derives the chart series and lookups. Called by poll().
    void publish(analysis::Result result);

    // Background jobs. All run on the interface thread; only cancelAndWait blocks.
    void startAnalysis(bool tracking, bool saveMasks);
    void startTraining();
    void poll();
    void requestStop();
    void cancelAndWait();

    std::string videoPath;  // the open video's analysis::absolutePath
    int currentFrame = 0;   // the frame the panels show
    int frameCount = 0;
    cv::Size frameSize{0, 0};
    float fps = 0.0f;
    analysis::Settings settings;
    std::vector<analysis::Region> regions;
    cv::Ptr<cv::BackgroundSubtractor> model; // trained preview model; empty = none
    std::optional<analysis::Result> result;  // latest published run
    // Run and preview choices the panels share; never saved with the project, kept across videos.
    bool saveMasks = false; // "Save binary masks": runs started in "Regions" and "Object tracking"
    int overlayTint = 0;    // colour of the detection overlay: ui's OverlayTint (0 green, 1 magenta)
    std::string status = "Open a video to begin";
    std::string error; // waiting to be shown; the shell moves it into its dialog
    std::uint64_t previewRevision = 0; // grows by one whenever previews go stale
    std::uint64_t resultRevision = 0;  // grows by one per published result

    // Derived from result by publish() only.
    std::vector<double> frameAxis;                        // processed frame numbers
    std::map<int, std::vector<double>> countsByRegion;    // region id -> detections per frame
    std::map<int, std::vector<float>> areasByRegion;      // region id -> every detection's area
    std::map<int, std::vector<analysis::Blob>> blobsByFrame;
    std::map<int, std::vector<analysis::Trajectory>> pointsByFrame;
    std::map<int, std::vector<analysis::Trajectory>> pointsByObject;

    int job = Idle; // JobKind
    std::future<Outcome> pending;
    std::atomic<bool> cancel{false};  // stop request to the worker
    std::atomic<float> progress{0.0f}; // fraction done, 0..1, stored by the worker

    cv::Mat maskCache;
    int maskFrame = -1;               // frame index of maskCache; -1 = none
    std::uint64_t maskRevision = 0;   // previewRevision at which maskCache was built
};
