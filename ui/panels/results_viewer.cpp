// ResultsViewer: the "Results" workspace panel.
#include "ui/panels/results_viewer.h"

#include "state/project_state.h"
#include "ui/ui.h"
#include "video/video_engine.h"

void ResultsViewer::drawUI(ProjectState& state, VideoEngine& video) {
    (void)state;
    (void)video;
    ui::heading(name(), "");
}

void ResultsViewer::cleanup() {
    savedMask.release();
}
