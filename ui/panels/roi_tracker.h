// ROITracker: the "Regions" workspace panel. The user drags out up to four rectangular analysis
// regions on the video preview, lists and removes them, sets the project's scale (from a line
// drawn over something of known length, or typed as pixels per unit), sets the sampling of a
// batch run and starts a region analysis. The regions and the scale belong to the project; the
// panel keeps only the drags, the scale line and the texts being typed.
#pragma once

#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

#include "analysis/analysis.h"
#include "ui/module.h"

class ROITracker final : public IModule {
public:
    // The units a scale may name, in the order of the unit combo box.
    static constexpr const char* kUnits[] = {"mm", "cm", "m", "in"};

    const char* name() const override { return "Regions"; }
    int category() const override { return 2; }
    void init(ProjectState&, VideoEngine&) override {}
    void drawUI(ProjectState& state, VideoEngine& video) override;
    void cleanup() override {}

    // The length of the scale line in full-frame pixels, between the centres of its end pixels.
    double lineLength() const;

    bool dragging = false;          // a new region is being dragged out on the preview
    cv::Point dragStart{0, 0};      // image pixel where the drag began
    cv::Point dragEnd{0, 0};        // image pixel under the mouse during the drag
    std::uint64_t seenRevision = 0; // previewRevision seen last; a change cancels a drag

    // The scale tool. While drawScale is on ("Draw scale line"), a drag on the preview draws the
    // scale line and never a region.
    bool drawScale = false;
    bool lineDragging = false; // the scale line is being dragged out
    bool hasLine = false;      // a scale line was drawn on this video (it may have no length)
    cv::Point lineStart{0, 0}; // its end pixels, full frame
    cv::Point lineEnd{0, 0};
    std::string lineVideo;     // the video it was drawn on; another video drops it
    analysis::Scale lineScale; // the scale it set last; none when it set none
    char lengthText[32] = "";  // "Known length" as typed
    char pixelsText[32] = "";  // "Pixels per <unit>" as typed
    int unit = 1;              // index into kUnits of the unit combo box: cm at first
    std::string seenUnit;      // the project scale's unit when the panel was drawn last
    std::string scaleMessage;  // why the last attempt to set a scale was refused; "" when none

private:
    void drawControls(ProjectState& state);
    void drawScaleControls(ProjectState& state);
    void drawPreview(ProjectState& state, VideoEngine& video);
    // Makes `pixelsPerUnit` of kUnits[unit] the project's scale, or refuses it with a message
    // and keeps the old one. True when it was set.
    bool setScale(ProjectState& state, double pixelsPerUnit);
};
