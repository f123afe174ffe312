// HSVCalibrator: the "Color detection" workspace panel.
#include "ui/panels/hsv_calibrator.h"

#include "state/project_state.h"
#include "ui/ui.h"
#include "video/video_engine.h"

void HSVCalibrator::drawUI(ProjectState& state, VideoEngine& video) {
    (void)state;
    (void)video;
    ui::heading(name(), "");
}
