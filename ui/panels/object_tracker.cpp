// ObjectTracker: the "Object tracking" workspace panel.
#include "ui/panels/object_tracker.h"

#include "state/project_state.h"
#include "ui/ui.h"
#include "video/video_engine.h"

void ObjectTracker::drawUI(ProjectState& state, VideoEngine& video) {
    (void)state;
    (void)video;
    ui::heading(name(), "");
}

void ObjectTracker::cleanup() {
    trails.clear();
    tracker.reset();
}
