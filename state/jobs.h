// The three job function objects that run on a ProjectState's worker thread. Internal to the
// state library and its tests: the operation each one calls is a member, so a test can hand in
// one that fails in ways the real engine cannot be made to.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "state/project_state.h"

namespace jobs {

using RunOperation = std::function<analysis::Result(
    const std::string&, const analysis::Settings&, const std::vector<analysis::Region>&, bool, bool,
    const std::atomic<bool>&, const std::function<void(float)>&)>;

using TrainOperation = std::function<cv::Ptr<cv::BackgroundSubtractor>(
    const std::string&, const analysis::BackgroundSettings&, const std::atomic<bool>&,
    const std::function<void(float)>&)>;

using ExportOperation = std::function<analysis::OverlayOutcome(
    const analysis::Result&, const std::string&, const analysis::OverlayOptions&,
    const std::atomic<bool>&, const std::function<void(int, int)>&)>;

// A batch analysis over copies taken on the interface thread. `state` is used only to reach
// `cancel` and `progress`; nothing else of it is touched on the worker. Never throws.
struct AnalysisJob {
    ProjectState* state = nullptr;
    std::string videoPath;
    analysis::Settings settings;
    std::vector<analysis::Region> regions;
    bool tracking = false;
    bool saveMasks = false;
    RunOperation operation = analysis::run;

    ProjectState::Outcome operator()() const;
};

// A background training over copies taken on the interface thread; `state` as above. The
// outcome's `cancelled` is `cancel` as read right after the training returned. Never throws.
struct TrainingJob {
    ProjectState* state = nullptr;
    std::string videoPath;
    analysis::BackgroundSettings background;
    TrainOperation operation = analysis::trainBackground;

    ProjectState::Outcome operator()() const;
};

// The annotated video of a run, over a copy of the published result taken on the interface thread
// (a run that publishes meanwhile cannot, by the one-job rule, but the copy makes that plain);
// `state` as above, its framesDone and framesTotal too. Never throws.
struct ExportJob {
    ProjectState* state = nullptr;
    analysis::Result result;
    std::string path;
    analysis::OverlayOptions options;
    ExportOperation operation = analysis::exportOverlay;

    ProjectState::Outcome operator()() const;
};

} // namespace jobs
