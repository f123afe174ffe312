// Morphology: the "Mask refinement" workspace panel.
#include "ui/panels/morphology.h"

#include "state/project_state.h"
#include "ui/ui.h"
#include "video/video_engine.h"

void Morphology::drawUI(ProjectState& state, VideoEngine& video) {
    (void)state;
    (void)video;
    ui::heading(name(), "");
}
