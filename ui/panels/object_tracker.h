// ObjectTracker: the "Object tracking" workspace panel.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "analysis/analysis.h"
#include "ui/module.h"

class ObjectTracker final : public IModule {
public:
    const char* name() const override { return "Object tracking"; }
    int category() const override { return 2; }
    void init(ProjectState&, VideoEngine&) override {}
    void drawUI(ProjectState& state, VideoEngine& video) override;
    void cleanup() override;

    bool saveMasks = false;  // "Save binary masks" for tracking runs
    bool showTrails = true;  // draw each object's recent trail
    int trailFrames = 30;    // trail window in frames, 5 to 200
    int previewFrame = -1;   // last frame fed to the preview tracker; -1 = none since a restart
    std::uint64_t seenRevision = 0; // previewRevision at the last restart
    analysis::Associator tracker;   // the live preview's own identities
    std::map<int, std::vector<analysis::Trajectory>> trails; // object id -> points in the window
};
