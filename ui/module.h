// IModule: the interface that each of the six workspace panels implements. Panels keep only
// their own view state; the project state and the video engine reach them by reference.
#pragma once

#include <SDL3/SDL_events.h>

class ProjectState;
class VideoEngine;

class IModule {
public:
    virtual ~IModule() = default;
    // Display name in the sidebar; a static string.
    virtual const char* name() const = 0;
    // Grouping number (0 detection, 1 mask refinement, 2 regions and tracking, 3 results).
    virtual int category() const = 0;
    // Once at start-up, in registration order.
    virtual void init(ProjectState& state, VideoEngine& video) = 0;
    // Every frame while the panel is selected and a video is open.
    virtual void drawUI(ProjectState& state, VideoEngine& video) = 0;
    // Once at shut-down, while the OpenGL context still exists.
    virtual void cleanup() = 0;
    // Never called; kept for panels that might take raw events.
    virtual void handleInput(const SDL_Event& event, ProjectState& state) {
        (void)event;
        (void)state;
    }
};
