// HSVCalibrator: the "Color detection" workspace panel.
#pragma once

#include "ui/module.h"

class HSVCalibrator final : public IModule {
public:
    const char* name() const override { return "Color detection"; }
    // Also category 0, so both detection sources share one group.
    int category() const override { return 0; }
    void init(ProjectState&, VideoEngine&) override {}
    void drawUI(ProjectState& state, VideoEngine& video) override;
    void cleanup() override {}

    // Held per panel, so changing this preview leaves the other panels' previews as they are.
    int previewMode = 1; // PreviewMode
};
