// BgCalibrator: the "Background model" workspace panel.
#include "ui/panels/bg_calibrator.h"

#include "state/project_state.h"
#include "ui/ui.h"
#include "video/video_engine.h"

void BgCalibrator::drawUI(ProjectState& state, VideoEngine& video) {
    (void)state;
    (void)video;
    ui::heading(name(), "");
}
