// Morphology: the "Mask refinement" workspace panel.
#pragma once

#include "ui/module.h"

class Morphology final : public IModule {
public:
    const char* name() const override { return "Mask refinement"; }
    // Category 1, mask refinement, the group numbered after detection.
    int category() const override { return 1; }
    void init(ProjectState&, VideoEngine&) override {}
    void drawUI(ProjectState& state, VideoEngine& video) override;
    void cleanup() override {}

    // Starts at 2 rather than the detection panels' 1; edited by ui::previewModeCombo and kept per
    // panel.
    int previewMode = 2; // PreviewMode
};
