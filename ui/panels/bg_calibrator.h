// BgCalibrator: the "Background model" workspace panel.
#pragma once

#include "ui/module.h"

class BgCalibrator final : public IModule {
public:
    const char* name() const override { return "Background model"; }
    // Category 0 groups it with the detection panels.
    int category() const override { return 0; }
    void init(ProjectState&, VideoEngine&) override {}
    void drawUI(ProjectState& state, VideoEngine& video) override;
    void cleanup() override {}

    // Preview choice owned by this panel alone, edited by ui::previewModeCombo and read by
    // ui::detectionPreview on each draw.
    int previewMode = 1; // PreviewMode
};
