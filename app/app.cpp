// App: the panels, events and shortcuts, opening and saving files, the once-per-frame update
// and the routing of every error text into the dialog "Unable to complete action".
#include "app/app.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <imgui.h>
#include <opencv2/videoio.hpp>

#include "analysis/analysis.h"
#include "app/zenity.h"
#include "ui/panels/bg_calibrator.h"
#include "ui/panels/hsv_calibrator.h"
#include "ui/panels/morphology.h"
#include "ui/panels/object_tracker.h"
#include "ui/panels/results_viewer.h"
#include "ui/panels/roi_tracker.h"

App::App(SDL_Window* window) : mailbox(std::make_shared<Mailbox>()), window(window) {}

App::~App() {
    // The members then go in reverse order: the panels before the video and the state, and
    // the mailbox last, which a dialog still on screen may keep alive past this point.
    cleanup();
}

// --- Panels ------------------------------------------------------------------------------------

std::vector<std::unique_ptr<IModule>> makePanels() {
    std::vector<std::unique_ptr<IModule>> panels;
    panels.push_back(std::make_unique<HSVCalibrator>());
    panels.push_back(std::make_unique<BgCalibrator>());
    panels.push_back(std::make_unique<Morphology>());
    panels.push_back(std::make_unique<ROITracker>());
    panels.push_back(std::make_unique<ObjectTracker>());
    panels.push_back(std::make_unique<ResultsViewer>());
    return panels;
}

void App::registerModule(std::unique_ptr<IModule> module) {
    modules.push_back(std::move(module));
}

void App::init() {
    for (auto& module : modules)
        module->init(state, video);
}

void App::selectModule(int index) {
    if (index >= 0 && index < static_cast<int>(modules.size()))
        selected = index;
}

void App::cleanup() {
    if (cleanedUp)
        return;
    // A file dialog goes with the program's window; its answer, if any, is no longer taken.
    endFileDialogs();
    state.cancelAndWait();
    state.stopReading();
    for (auto& module : modules)
        module->cleanup();
    // Deletes the display texture, so it must run while the OpenGL context exists.
    video.unload();
    cleanedUp = true;
}

void App::stopForSignal(int signal) {
    const bool running = state.job != Idle && state.pending.valid();
    const bool exporting = running && state.job == OverlayExport;
    const std::uint64_t revision = state.runRevision;
    if (running) {
        // As "Stop" does: a run writes its exports and the status "cancelled" before it ends.
        state.cancel = true;
        state.pending.wait();
        state.poll();
    }
    if (!echoErrors)
        return;
    if (!state.error.empty()) {
        printLine(stderr, state.error);
        state.error.clear();
    }
    if (exporting) {
        // What the export kept, in the engine's words; the run it was made of ended long before.
        if (state.exported)
            printLine(stderr, exportStoppedBySignalMessage(*state.exported, signal));
        return;
    }
    // The run just stopped, or else the last one, which ended before the signal came. A stopped
    // training or a failed run publishes none, and an earlier run's result is no news then.
    const bool published = state.runRevision != revision;
    // A past run read back is no run of this program's, whatever it shows.
    if (state.result && state.resultFromRun && (published || !running))
        printLine(stderr, stoppedBySignalMessage(*state.result, signal, published));
}

// --- Events ------------------------------------------------------------------------------------

void App::handleEvent(const SDL_Event& event) {
    if (event.type == SDL_EVENT_DROP_FILE) {
        // Ignored, not queued, while a dialog is open: its answer would race the drop.
        if (event.drop.data == nullptr || mailbox->dialogOpen.load())
            return;
        const std::string path = event.drop.data;
        // Exactly ".json": capitals, no extension and a bare ".json" name all open as videos.
        if (std::filesystem::path(path).extension() == std::filesystem::path(".json"))
            loadProject(path);
        else
            loadVideo(path);
        return;
    }
    if (event.type != SDL_EVENT_KEY_DOWN || event.key.repeat)
        return;

    const SDL_Keymod mod = event.key.mod;
    const SDL_Keycode key = event.key.key;
    const bool command = (mod & (SDL_KMOD_LCTRL | SDL_KMOD_RCTRL | SDL_KMOD_LGUI | SDL_KMOD_RGUI));
    if (command && key == SDLK_O) {
        dialog((mod & (SDL_KMOD_LSHIFT | SDL_KMOD_RSHIFT)) ? OpenProject : OpenVideo);
        return;
    }
    if (command && key == SDLK_S) {
        if (video.isLoaded())
            dialog(SaveProject);
        return;
    }
    if (!playbackKey(event))
        return;
    if (key == SDLK_SPACE) {
        togglePlayback();
    } else if (key == SDLK_LEFT) {
        video.pause();
        video.stepBackward(state.currentFrame);
    } else if (key == SDLK_RIGHT) {
        video.pause();
        video.stepForward(state.currentFrame, state.frameCount);
    }
}

bool App::passesToInterface(const SDL_Event& event) const {
    return !playbackKey(event);
}

bool App::playbackKey(const SDL_Event& event) const {
    if (event.type != SDL_EVENT_KEY_DOWN)
        return false;
    const SDL_Keycode key = event.key.key;
    if (key != SDLK_SPACE && key != SDLK_LEFT && key != SDLK_RIGHT)
        return false;
    // The file shortcuts act while a text field is active; the playback keys would otherwise
    // steal spaces and cursor movement from it.
    return video.isLoaded() && !ImGui::GetIO().WantTextInput;
}

void App::togglePlayback() {
    if (video.isPlaying()) {
        video.pause();
        return;
    }
    if (state.currentFrame == state.frameCount - 1)
        state.currentFrame = 0;
    video.play();
}

// --- Opening and saving ------------------------------------------------------------------------

bool App::loadVideo(const std::string& path) {
    try {
        if (path.empty())
            throw std::runtime_error("Choose a video file.");
        const std::string absolute = analysis::absolutePath(path);
        // A missing or unreadable file is named with the system's reason, and a named pipe or
        // device is refused before the display engine's open could wait on it for good.
        if (const std::string reason = analysis::unreadableFileReason(absolute); !reason.empty())
            throw std::runtime_error("Could not read this video: " + reason + ".");
        // The engine keeps the previous video when this one cannot be read, and nothing else
        // has been touched yet, so a failure leaves the whole document as it was.
        if (!video.loadVideo(absolute))
            throw std::runtime_error("Could not read this video. Check the file and its codec.");
        state.resetForVideo(absolute, video.getTotalFrames(), video.getFPS(), video.getWidth(),
                            video.getHeight());
        selected = 0;
        return true;
    } catch (const std::exception& failure) {
        state.error = failure.what();
        return false;
    }
}

bool App::loadProject(const std::string& path) {
    try {
        analysis::Settings settings;
        std::string videoPath;
        std::vector<analysis::Region> regions;
        analysis::loadProject(path, videoPath, settings, regions);

        // Checked against a fresh reading of the video before the display engine opens it, so
        // a project that does not fit its video changes nothing at all.
        if (const std::string reason = analysis::unreadableFileReason(videoPath); !reason.empty())
            throw std::runtime_error("The project's video could not be opened: " + reason);
        std::error_code starved;
        cv::VideoCapture capture = analysis::openVideo(videoPath, starved);
        if (starved)
            throw std::system_error(starved,
                                    "The project's video could not be opened: " + videoPath);
        if (!capture.isOpened())
            throw std::runtime_error("The project's video could not be opened: " + videoPath);
        const int frameCount = analysis::toInt(capture.get(cv::CAP_PROP_FRAME_COUNT));
        const cv::Size frameSize(analysis::toInt(capture.get(cv::CAP_PROP_FRAME_WIDTH)),
                                 analysis::toInt(capture.get(cv::CAP_PROP_FRAME_HEIGHT)));
        analysis::validate(settings, regions, frameCount, frameSize);
        capture.release();

        if (!loadVideo(videoPath))
            return false;
        state.settings = settings;
        state.regions = regions;
        state.changed(true);
        state.status = "Project loaded";
        // A run folder's project.json: its run is what the user came for, so "Results" shows
        // it, read back on a worker while the window goes on.
        const std::filesystem::path file(path);
        std::error_code ignored;
        if (file.filename() == "project.json" &&
            std::filesystem::is_regular_file(file.parent_path() / "run_status.json", ignored)) {
            state.openRun(file.parent_path().string());
            selected = kResultsPanel;
        }
        return true;
    } catch (const std::exception& failure) {
        state.error = failure.what();
        return false;
    }
}

void App::saveProject(const std::string& path) {
    try {
        analysis::validate(state.settings, state.regions, state.frameCount, state.frameSize);
        // The path exactly as the user confirmed it: no extension is added.
        analysis::saveProject(path, state.videoPath, state.settings, state.regions);
        state.status = "Project saved";
    } catch (const std::exception& failure) {
        state.error = failure.what();
    }
}

// --- Once per frame ----------------------------------------------------------------------------

void App::update() {
    std::vector<Selection> selections;
    {
        // Only the swap happens under the lock; files are loaded and saved after it.
        std::lock_guard<std::mutex> lock(mailbox->mutex);
        selections.swap(mailbox->selections);
    }
    for (const Selection& selection : selections) {
        if (!selection.error.empty()) {
            state.error = selection.error;
            continue;
        }
        if (selection.path.empty())
            continue; // cancelled
        switch (selection.kind) {
        case OpenVideo:
            loadVideo(selection.path);
            break;
        case OpenProject:
            loadProject(selection.path);
            break;
        case SaveProject:
            saveProject(selection.path);
            break;
        case ExportVideo:
            // A job that started while the dialog was open keeps the one-job rule: nothing starts.
            if (state.job != Idle)
                state.error = "The video was not exported: another job is running. Export again "
                              "when it has finished.";
            else
                state.startExport(selection.path);
            break;
        }
    }
    // "Export video" in Results asks for the file here, where the dialogs are.
    if (state.exportRequested) {
        state.exportRequested = false;
        if (state.result && state.job == Idle)
            dialog(ExportVideo);
    }
    const std::uint64_t published = state.runRevision;
    const bool exporting = state.job == OverlayExport;
    state.poll();
    if (echoErrors && state.runRevision != published && state.result) {
        if (const std::string note = cutShortMessage(*state.result); !note.empty())
            printLine(stderr, note);
    }
    // A stopped export says what it kept; a failed one's error follows as every error does.
    if (echoErrors && exporting && state.job == Idle && state.exported && state.exported->stopped)
        printLine(stderr, state.exportMessage);
    video.tick(state.currentFrame, state.frameCount);
    // Last, so a failure of a dialog result or of the job shows in this very frame.
    if (!state.error.empty()) {
        popupMessage = std::move(state.error);
        state.error.clear();
        popupPending = true;
        if (echoErrors)
            printLine(stderr, popupMessage);
    }
}
