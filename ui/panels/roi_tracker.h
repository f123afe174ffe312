// ROITracker: the "Regions" workspace panel. The user drags out up to four rectangular analysis
// regions on the video preview, lists and removes them, sets the sampling of a batch run and
// starts a region analysis. The regions belong to the project; the panel keeps only the drag.
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

#include "ui/module.h"

class ROITracker final : public IModule {
public:
    const char* name() const override { return "Regions"; }
    int category() const override { return 2; }
    void init(ProjectState&, VideoEngine&) override {}
    void drawUI(ProjectState& state, VideoEngine& video) override;
    void cleanup() override {}

    bool dragging = false;          // a new region is being dragged out on the preview
    bool saveMasks = true;          // "Save binary masks" for region analysis
    cv::Point dragStart{0, 0};      // image pixel where the drag began
    cv::Point dragEnd{0, 0};        // image pixel under the mouse during the drag
    std::uint64_t seenRevision = 0; // previewRevision seen last; a change cancels a drag

private:
    void drawControls(ProjectState& state);
    void drawPreview(ProjectState& state, VideoEngine& video);
};
