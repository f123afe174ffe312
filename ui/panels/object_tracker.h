// ObjectTracker: the "Object tracking" workspace panel. Its controls edit the tracking and
// sampling settings and start a tracking run; its preview tracks the frames the user views with
// an Associator of its own and shows each object's recent trail and its id. Nothing of the
// preview is saved or reaches a batch run, which builds its own tracker.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include <opencv2/core.hpp>

#include "analysis/analysis.h"
#include "ui/module.h"

class ObjectTracker final : public IModule {
public:
    // Frames the preview may jump forward and keep its tracks; a longer jump restarts it.
    static constexpr int kMaxJump = 30;

    const char* name() const override { return "Object tracking"; }
    int category() const override { return 2; }
    void init(ProjectState&, VideoEngine&) override {}
    void drawUI(ProjectState& state, VideoEngine& video) override;
    void cleanup() override {}

    bool showTrails = true; // draw each object's recent trail
    int trailFrames = 30;   // trail window in frames, 5 to 200
    int previewFrame = -1;  // last frame fed to the preview tracker; -1 = none since a restart
    std::uint64_t seenRevision = 0;                          // previewRevision at the last restart
    analysis::Associator tracker;                            // the live preview's own identities
    std::map<int, std::vector<analysis::Trajectory>> trails; // object id -> points in the window

private:
    // The picture drawn on, kept between frames so that a full-HD copy does not allocate (and
    // fault in) fresh pages on every drawn frame; its content is rewritten each time.
    cv::Mat canvas;

    void drawControls(ProjectState& state);
    void drawPreview(ProjectState& state, VideoEngine& video);
    // Feeds frame `f` to the tracker unless it is tracked already; a failure is shown as a hint.
    void track(ProjectState& state, const cv::Mat& frame, int f);
    // Prunes every trail to the window ending at `f` and draws trails, circles and ids on canvas.
    void drawTrails(int f);
};
