// ROITracker: the "Regions" workspace panel.
#include "ui/panels/roi_tracker.h"

#include "state/project_state.h"
#include "ui/ui.h"
#include "video/video_engine.h"

void ROITracker::drawUI(ProjectState& state, VideoEngine& video) {
    (void)state;
    (void)video;
    ui::heading(name(), "");
}
