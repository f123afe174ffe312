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
            requestOpen(Next::OpenProject, path);
        else
            requestOpen(Next::OpenVideo, path);
        return;
    }
    if (event.type != SDL_EVENT_KEY_DOWN || event.key.repeat)
        return;

    const SDL_Keymod mod = event.key.mod;
    const SDL_Keycode key = event.key.key;
    const bool command = (mod & (SDL_KMOD_LCTRL | SDL_KMOD_RCTRL | SDL_KMOD_LGUI | SDL_KMOD_RGUI));
    const bool shift = (mod & (SDL_KMOD_LSHIFT | SDL_KMOD_RSHIFT));
    // While the question about unsaved changes is up, only its own buttons act.
    if (command && key == SDLK_O) {
        if (!asking())
            dialog(shift ? OpenProject : OpenVideo);
        return;
    }
    if (command && key == SDLK_S) {
        if (!asking()) {
            if (shift)
                saveAs();
            else
                save();
        }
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
        projectPath.clear();
        finishedRunFolder.clear();
        markSaved();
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
        // A run folder's project.json is the record of that run: saving goes elsewhere, and its
        // run is what the user came for, so "Results" shows it, read back on a worker while the
        // window goes on.
        const std::filesystem::path file(analysis::absolutePath(path));
        std::error_code ignored;
        const bool runRecord =
            file.filename() == "project.json" &&
            std::filesystem::is_regular_file(file.parent_path() / "run_status.json", ignored);
        projectPath = runRecord ? std::string() : file.string();
        markSaved();
        if (runRecord) {
            state.openRun(file.parent_path().string());
            selected = kResultsPanel;
        }
        return true;
    } catch (const std::exception& failure) {
        state.error = failure.what();
        return false;
    }
}

bool App::saveProject(const std::string& path) {
    try {
        analysis::validate(state.settings, state.regions, state.frameCount, state.frameSize);
        // The path exactly as the user confirmed it: no extension is added.
        analysis::saveProject(path, state.videoPath, state.settings, state.regions);
        state.status = "Project saved";
        projectPath = analysis::absolutePath(path);
        markSaved();
        return true;
    } catch (const std::exception& failure) {
        state.error = failure.what();
        return false;
    }
}

void App::save() {
    if (!video.isLoaded())
        return;
    if (projectPath.empty())
        dialog(SaveProject);
    else
        saveProject(projectPath);
}

void App::saveAs() {
    if (video.isLoaded())
        dialog(SaveProject);
}

std::string App::currentText() const {
    try {
        return analysis::projectText(state.videoPath, state.settings, state.regions);
    } catch (const std::exception&) {
        return {}; // settings that cannot be saved are no saved ones
    }
}

void App::markSaved() {
    savedText = currentText();
}

bool App::unsaved() const {
    return video.isLoaded() && currentText() != savedText;
}

std::string App::windowTitle() const {
    if (!video.isLoaded())
        return "Pellorin";
    const std::string& file = projectPath.empty() ? state.videoPath : projectPath;
    return (unsaved() ? "*" : "") +
           analysis::logLine(std::filesystem::path(file).filename().string()) + " - Pellorin";
}

// --- Questions before a document is closed -----------------------------------------------------

bool App::requestQuit() {
    if (unattended || (!unsaved() && state.job == Idle))
        return true;
    // Closing wins over an open-file question still on screen, but not over a save it started.
    if (!saveThenProceed_)
        next_ = Pending{Next::Quit, {}};
    return false;
}

void App::requestOpen(Next next, const std::string& path) {
    if (asking())
        return;
    if (unattended || (!unsaved() && state.job == Idle)) {
        next_ = Pending{next, path};
        proceed();
        return;
    }
    next_ = Pending{next, path};
}

void App::proceed() {
    if (!next_)
        return;
    const Pending pending = std::move(*next_);
    next_.reset();
    saveThenProceed_ = false;
    switch (pending.next) {
    case Next::Quit:
        quitRequested = true;
        break;
    case Next::OpenVideo:
        loadVideo(pending.path);
        break;
    case Next::OpenProject:
        loadProject(pending.path);
        break;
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
        // The save that the question's "Save" asked for: only once it succeeded does the closing
        // or opening go on; a cancelled or failed save leaves everything as it was.
        const bool thenProceed = selection.kind == SaveProject && saveThenProceed_;
        if (thenProceed) {
            saveThenProceed_ = false;
            if (selection.error.empty() && !selection.path.empty() &&
                saveProject(selection.path))
                proceed();
            else
                next_.reset();
        }
        if (!selection.error.empty()) {
            state.error = selection.error;
            continue;
        }
        if (selection.path.empty() || thenProceed)
            continue; // cancelled, or done above
        switch (selection.kind) {
        case OpenVideo:
            requestOpen(Next::OpenVideo, selection.path);
            break;
        case OpenProject:
            requestOpen(Next::OpenProject, selection.path);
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
    {
        std::vector<std::string> failures;
        {
            std::lock_guard<std::mutex> lock(mailbox->mutex);
            failures.swap(mailbox->failures);
        }
        for (std::string& failure : failures)
            state.error = std::move(failure);
    }
    const std::uint64_t published = state.runRevision;
    const bool exporting = state.job == OverlayExport;
    const int jobBefore = state.job;
    state.poll();
    // A run that just ended in this window: the status says where its folder is.
    if (jobBefore == BatchAnalysis && state.job == Idle && state.runRevision != published &&
        state.result)
        finishedRunFolder = state.result->runFolder;
    if (state.job != Idle)
        finishedRunFolder.clear();
    if (echoErrors && state.runRevision != published && state.result) {
        if (const std::string note = cutShortMessage(*state.result); !note.empty())
            printLine(stderr, note);
    }
    // A stopped export says what it kept; a failed one's error follows as every error does.
    if (echoErrors && exporting && state.job == Idle && state.exported && state.exported->stopped)
        printLine(stderr, state.exportMessage);
    video.tick(state.currentFrame, state.frameCount);
    if (window != nullptr) {
        std::string title = windowTitle();
        if (title != shownTitle_) {
            SDL_SetWindowTitle(window, title.c_str());
            shownTitle_ = std::move(title);
        }
    }
    // Last, so a failure of a dialog result or of the job shows in this very frame.
    if (!state.error.empty()) {
        popupMessage = std::move(state.error);
        state.error.clear();
        popupPending = true;
        if (echoErrors)
            printLine(stderr, popupMessage);
    }
}
