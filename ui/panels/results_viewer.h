// ResultsViewer: the "Results" workspace panel.
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

#include "ui/module.h"

class ResultsViewer final : public IModule {
public:
    const char* name() const override { return "Results"; }
    int category() const override { return 3; }
    void init(ProjectState&, VideoEngine&) override {}
    void drawUI(ProjectState& state, VideoEngine& video) override;
    void cleanup() override;

    int selectedRegion = 0;   // region shown by the mask browser; 0 = the whole frame
    bool showTrails = true;   // overlay trails on or off
    std::uint64_t seenResultRevision = 0; // resultRevision seen last
    int savedMaskFrame = -1;  // key of the saved-mask cache: frame ...
    int savedMaskRegion = -1; // ... and region
    cv::Mat savedMask;        // the image read for that key; empty when missing or unreadable
};
