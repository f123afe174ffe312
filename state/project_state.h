// The open document and its one background job.
// ProjectState holds the open video's properties, the current frame, the settings and regions
// being edited, the trained preview model, the latest published run with the series derived
// from it, status and error texts, the preview-mask cache and two revision counters. It runs at
// most one job at a time on a worker thread: a batch analysis, a background training or the
// export of the latest run's annotated video. Beside that job, it lists the open video's past runs
// and reads one of them back on a worker of its own, which a run never waits for.
// Everything here runs on the interface thread except the job functions and the reading, which
// share only their cancel flags and progress with it. Never touches the interface or OpenGL.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "state/progress_meter.h"

// JobKind: what ProjectState::job holds.
constexpr int Idle = 0;
constexpr int BatchAnalysis = 1;
constexpr int BackgroundTraining = 2;
constexpr int OverlayExport = 3; // the annotated video of the published run

class ProjectState {
public:
    // What publish() derives from a result for the charts and overlays: series and lookups.
    struct Derived {
        std::vector<double> frameAxis;
        std::map<int, std::vector<double>> countsByRegion;
        std::map<int, std::vector<float>> areasByRegion;
        analysis::RunLookups lookups;
        // What the "Summary" tab shows first, made beforehand on a worker for a run read back
        // (summarize); a run of this window leaves it unmade and the tab makes it when shown.
        bool summarized = false;
        std::vector<analysis::RegionSummary> regionSummaries;
        std::vector<analysis::ObjectSummary> objectSummaries;
        // A tracking run folder's "heatmap.png" and "trajectories.png" as decoded (BGR); empty
        // when the folder has none or it cannot be decoded.
        cv::Mat heatmap, trajectoriesPicture;
    };
    // Works on any thread: it reads the result alone.
    static Derived derive(const analysis::Result& result);
    // Adds the summaries and the decoded pictures to `derived`. Works on any thread; reads the
    // result and its run folder's pictures.
    static void summarize(const analysis::Result& result, Derived& derived);

    // What reading a past run delivers: the folder as read, and its series derived on the worker
    // too, so that the interface thread only moves them into place.
    struct Loaded {
        analysis::RunReading reading;
        Derived derived;
    };

    // The value a job's future delivers.
    struct Outcome {
        std::optional<analysis::Result> result;  // analysis job only
        cv::Ptr<cv::BackgroundSubtractor> model; // training job only; empty when stopped
        std::string error;                       // failure text; empty when it returned normally
        bool cancelled = false;                  // training job only: cancel as read afterwards
        std::optional<analysis::OverlayOutcome> overlay; // export job only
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
    // Puts a result and its derived series in place: resultRevision grows by one.
    void install(analysis::Result result, Derived derived);

    // --- Past runs (run_reading.cpp) ---
    // Lists the open video's run folders again into `runs`. Reads one small file per run.
    void listRuns();
    // Starts reading a run folder back on a worker of its own; a reading under way is stopped
    // first. A batch analysis or training may run meanwhile; when a run of this window publishes
    // its result, a reading still under way is dropped, since the newest run is what is shown.
    void openRun(const std::string& runFolder);
    bool readingRun() const { return reading.valid(); }
    // Whether the reading has its outcome ready for the next poll().
    bool readingDone() const;
    // Stops a reading under way and drops it; blocks until its worker has returned.
    void stopReading();
    // Takes a finished reading and shows its run (poll() calls it).
    void takeReading();

    // Background jobs. All run on the interface thread; only cancelAndWait blocks.
    void startAnalysis(bool tracking, bool saveMasks);
    void startTraining();
    // Writes the published run's annotated video to `path` (its extension made that of the codec)
    // with overlayOptions as they are now. Needs a published run and no job; a failure to start
    // goes to `error` as the others do.
    void startExport(const std::string& path);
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
    std::uint64_t runRevision = 0;     // grows by one per result that a run of this window published

    // The shown result's own account of itself, as its folder says it (for a run of this window:
    // its outcome): run_status.json's "status" and "error", whether its settings are its own,
    // and a sentence for each part of its folder that could not be read.
    std::string resultStatus;
    std::string resultError;
    bool resultSettingsRead = true;
    std::vector<std::string> resultProblems;
    bool resultFromRun = false; // published by a run of this window, not read back

    std::uint64_t openCount = 0; // grows by one per video opened (resetForVideo)
    // The open video's run folders, newest first, as listRuns() last found them.
    std::vector<analysis::RunEntry> runs;
    std::uint64_t runsRevision = 0; // grows by one whenever listRuns() lists them again
    // The reading of a past run: its folder (absolute), future, cancel flag and progress (0..1).
    std::string readingFolder;
    std::future<Loaded> reading;
    std::atomic<bool> readCancel{false};
    std::atomic<float> readProgress{0.0f};

    // Derived from result by publish() only.
    std::vector<double> frameAxis;                        // processed frame numbers
    std::map<int, std::vector<double>> countsByRegion;    // region id -> detections per frame
    std::map<int, std::vector<float>> areasByRegion;      // region id -> every detection's area
    analysis::RunLookups lookups; // what the overlay draws a frame from
    // Made on the reading's worker for a run read back (Derived::summarized); else unmade.
    bool summarized = false;
    std::vector<analysis::RegionSummary> regionSummaries;
    std::vector<analysis::ObjectSummary> objectSummaries;
    cv::Mat heatmap, trajectoriesPicture;

    int job = Idle; // JobKind
    std::future<Outcome> pending;
    std::atomic<bool> cancel{false};  // stop request to the worker
    std::atomic<float> progress{0.0f}; // fraction done, 0..1, stored by the worker
    // An export's progress in frames, stored by the worker (the fraction above follows them), and
    // when the job started, on the interface thread's clock, for the time left.
    std::atomic<int> framesDone{0};
    std::atomic<int> framesTotal{0};
    std::chrono::steady_clock::time_point jobStarted;

    // The annotated video as the window makes it: the "Overlay playback" tab draws its trails with
    // trailSeconds too, so that the tab shows what the video will. Kept across runs.
    analysis::OverlayOptions overlayOptions;
    // Set by "Export video" in Results; the shell takes it (App::update), asks where to save and
    // then calls startExport. Cleared when taken.
    bool exportRequested = false;
    // How the last export ended (none yet, or it failed), and what it said: the outcome's message,
    // or "The video was not exported: " and the error.
    std::optional<analysis::OverlayOutcome> exported;
    std::string exportMessage;
    ProgressMeter meter; // the running job's frames, rate and time left; read by poll()

    cv::Mat maskCache;
    int maskFrame = -1;               // frame index of maskCache; -1 = none
    std::uint64_t maskRevision = 0;   // previewRevision at which maskCache was built
};
