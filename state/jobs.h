// The two job function objects that run on a ProjectState's worker thread. Internal to the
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

} // namespace jobs
