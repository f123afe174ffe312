// The application shell: App owns the open document, the display video and the six panels; it
// turns SDL3 events into actions, opens and saves files (directly or through the desktop's file
// dialogs), collects the background job's outcome once per frame and routes every error text
// into one modal dialog. It also lays out the window: sidebar, work area and playback bar.
// Interface thread only; file-dialog callbacks touch nothing but App::Mailbox. Never starts or
// stops SDL3, OpenGL or Dear ImGui: main does that around it.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <SDL3/SDL_events.h>
#include <SDL3/SDL_video.h>

#include "analysis/terminal_text.h"
#include "state/project_state.h"
#include "ui/module.h"
#include "video/video_engine.h"

class App {
public:
    // What a file dialog is for; stored as int.
    enum DialogKind : int {
        OpenVideo = 0,   // open one file with the video filters; the result opens a video
        OpenProject = 1, // open one file with the project filter; the result opens a project
        SaveProject = 2, // save one file beside the open video (or over the project's own
                         // file); the result saves the project
        ExportVideo = 3, // save one file, overlay.mp4 in the latest run's folder proposed; the
                         // result starts the export of that run's annotated video
    };

    // One finished file dialog, waiting in the mailbox for the next App::update.
    struct Selection {
        DialogKind kind = OpenVideo;
        std::string path;  // the chosen file; empty when cancelled or failed
        std::string error; // "File dialog failed: " and SDL3's text when it failed; else empty
    };

    // Hand-over point between dialog callbacks (any thread) and the interface thread. Shared by
    // App and every pending dialog, so a late callback still finds it after App is gone.
    struct Mailbox {
        std::mutex mutex;                    // guards selections and nothing else
        std::vector<Selection> selections;   // finished dialogs in the order they finished
        std::atomic<bool> dialogOpen{false}; // a dialog was requested and has not reported yet
        std::vector<std::string> failures;   // texts for the error dialog from other threads
    };

    // What the question about unsaved changes or a running job stands between.
    enum class Next { Quit, OpenVideo, OpenProject };

    explicit App(SDL_Window* window);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // The index of "Results" among the panels of makePanels().
    static constexpr int kResultsPanel = 5;

    // Panels, in registration order (the order of the sidebar and of --view).
    void registerModule(std::unique_ptr<IModule> module);
    void init();
    // Selects panel `index`; an index outside the registered panels changes nothing.
    void selectModule(int index);

    // Dropped files and keyboard shortcuts; every other event passes through.
    void handleEvent(const SDL_Event& event);
    // Whether Dear ImGui's platform backend is to see `event` too. The presses of a playback
    // key the program takes (Space, Left, Right with a video open and no text field active),
    // repeats included, are kept from it, so that keyboard navigation neither moves its focus
    // nor presses the focused widget with them. Releases always pass: Dear ImGui must never
    // think a key it saw go down is still held.
    bool passesToInterface(const SDL_Event& event) const;
    // Once per frame before the new interface frame: dialog results, the job's outcome,
    // playback, then a new error text into the error dialog.
    void update();
    // Ends an open file dialog, stops a running job, releases the panels, closes the video and
    // its texture; once.
    void cleanup();
    // When a stop signal ends the program: stops a running job as "Stop" does and takes its
    // outcome. A run that ends by itself (echoErrors) then leaves one line on standard error with
    // the signal, where its run ended and the run folder, when a run was going or had ended; and
    // a failed run's message, as every error. Before cleanup().
    void stopForSignal(int signal);

    // Each returns false with the message in state.error, leaving everything as it was.
    // A project opened from a file has that file as its own, except a run folder's
    // "project.json", which records a run and is never written over.
    bool loadVideo(const std::string& path);
    bool loadProject(const std::string& path);
    bool saveProject(const std::string& path);

    // Ctrl+S: to the project's own file without a dialog when it has one, else through the save
    // dialog. Ctrl+Shift+S, "Save project as...": always the dialog. Both need a video open.
    void save();
    void saveAs();
    // Whether settings, regions or scale differ from what was last opened or saved.
    bool unsaved() const;
    // "*clip.pellorin.json - Pellorin": the project's file, else its video, marked when unsaved;
    // "Pellorin" before a video is open. Shown as the terminal printer shows names (valid UTF-8).
    std::string windowTitle() const;

    // Closing the window (true: it may close now) and opening another file: when unsaved changes
    // would be lost or a job would stop, the user is asked first (Save, Don't save, Cancel) and
    // the action waits for the answer. Unattended runs never ask. A request while a question is
    // on screen or a save it asked for is going on is dropped.
    bool requestQuit();
    void requestOpen(Next next, const std::string& path);
    // Whether a question is waiting for the user's answer or for the save dialog it opened.
    bool asking() const { return next_.has_value(); }
    // The project's own file; empty when it has none.
    const std::string& projectFile() const { return projectPath; }
    // The frame loop ends after the frame once this is set: the user agreed to close.
    bool quitRequested = false;
    // A run that ends by itself (--frames, --screenshot): nobody is there to answer questions.
    bool unattended = false;

    // The folder of the run that ended last in this window, for "Copy path" and "Open folder";
    // empty while a job runs, after another video opened, and before any run.
    std::string finishedRunFolder;
    std::string copiedFolder; // the folder whose path "Copy path" put on the clipboard last
    void copyRunFolder();
    // Starts the desktop's file manager on finishedRunFolder (xdg-open); says so when none.
    void openRunFolder();

    // Requests one native file dialog unless one is open; returns at once.
    void dialog(DialogKind kind);

    // The whole frame's layout (layout.cpp).
    void drawUI();
    // False while an error is still on its way onto the screen: taken but not yet drawn, or its
    // dialog just opened and not yet visible. A run that ends by itself waits for it, so that its
    // last picture shows the message.
    bool settled() const;
    // Whether a run that ends by itself may end with the frame just rendered as its last picture:
    // at least `exitAfterFrames` frames rendered, no job running (its outcome taken), settled(),
    // and that frame shows whole whatever appeared before it: it draws exactly what the frame
    // before it drew. Dear ImGui lays much out in the first frame in which it appears and draws it
    // only from the next (a tab bar; a newly sized window), so the frame in which a result, a
    // panel or a dialog first shows is never the picture, nor is the very first frame. A picture
    // that keeps changing (playback) holds the end for 30 frames at most. Called once per frame
    // after ImGui::Render, in every frame of a run that ends by itself; looks at the frame's draw
    // data only from the frame before the count's last on, and only while no job runs.
    bool readyToEnd(int renderedFrames, int exitAfterFrames);

    std::shared_ptr<Mailbox> mailbox;
    SDL_Window* window; // parent of the file dialogs; not owned
    ProjectState state;
    VideoEngine video;
    std::vector<std::unique_ptr<IModule>> modules;
    int selected = 0;          // index into modules of the panel in the "Analysis" window
    std::string popupMessage;  // text of "Unable to complete action"
    bool popupPending = false; // the next drawUI opens the error dialog
    bool cleanedUp = false;
    // Every text the error dialog takes is also printed on standard error as one logLine, and so
    // is a line for each published run that was cut short (stopped, or its video ended early),
    // with the frame and the run folder. main sets it for runs that end by themselves, whose
    // window nobody may be watching.
    bool echoErrors = false;
    int dialogFrames = 0; // frames the error dialog has been drawn since it opened; 0 = closed
    // readyToEnd's memory: the picture of frame endPictureFrame of the loop (0: none), and the
    // frames in a row past the count whose picture still changed.
    std::string endPicture;
    int endPictureFrame = 0;
    int changingFrames = 0;

private:
    // A press (or repeat) of Space, Left or Right that the program acts on rather than the
    // interface.
    bool playbackKey(const SDL_Event& event) const;
    // The project as its file would hold it now; empty when the settings cannot be saved.
    std::string currentText() const;
    void markSaved();
    // Carries out the action the question stood before.
    void proceed();
    void question();
    void jobRow();
    void runFolderRow();

    std::string projectPath; // the project's own file; empty when it has none
    std::string savedText;   // the project as last opened or saved
    struct Pending {
        Next next = Next::Quit;
        std::string path;
    };
    std::optional<Pending> next_;
    bool saveThenProceed_ = false; // the save dialog was opened by the question's "Save"
    std::string shownTitle_;
    void sidebar();
    void welcome();
    void transport();
    // Space: pause while playing; otherwise play, from frame 0 when on the last frame.
    void togglePlayback();
};

// The six panels in the order of the sidebar and of --view: "Color detection", "Background
// model", "Mask refinement", "Regions", "Object tracking", "Results". The one list of them, for
// the program, its tests and its benchmark.
std::vector<std::unique_ptr<IModule>> makePanels();

// The completion callback of every file dialog: queues one App::Selection and clears the
// open-dialog flag. May run on any thread, also inside the call that showed the dialog.
void dialogCallback(void* userdata, const char* const* filelist, int filter);

// What the status row says while an export runs: "Exporting video: 120 of 300 frames, about 8 s
// left" (the time left at the pace so far, in whole seconds rounded up, over a minute as "2 min
// 05 s"), "Exporting video: starting..." before the first frame is written.
std::string exportProgressText(int done, int total, double elapsedSeconds);

// --- The terminal (console.cpp) ------------------------------------------------------------------

// Every line the program prints goes through the engine's escaping printer.
using analysis::logLine;
using analysis::printLine;

// How a run that did not walk to the end of its video ended, for the log of a run that ends by
// itself; empty for a run that did. A stopped run names the last frame it analysed ("The run was
// stopped after frame 41."), a run whose video ended early says so in the words of its status
// file ("The video ended or could not be decoded at frame 68."); both add a line with the run
// folder, as the message of a failed run does.
std::string cutShortMessage(const analysis::Result& result);

// The line that a run ending by itself leaves in its log when a stop signal ends the program
// during or right after its run: the signal, the frame the run ended after and the run folder.
// `stopped`: the signal stopped the run, which then reads "The run was stopped by SIGTERM after
// frame 57." (or "before its first frame."); a run that had ended before says how, as
// cutShortMessage does ("The run had finished after frame 2999." for a whole run), followed by
// "; SIGTERM then ended the program.". Both add a line with the run folder.
std::string stoppedBySignalMessage(const analysis::Result& result, int signal, bool stopped);

// The line that a run ending by itself leaves in its log when a stop signal ends the program during
// an export: "The export was stopped by SIGTERM." (or, when it had just finished, "The export had
// finished; SIGTERM then ended the program.") and a line with what the export kept, in its own
// words ("Stopped at frame 120: /r/overlay.mp4 holds frames 0 to 120.").
std::string exportStoppedBySignalMessage(const analysis::OverlayOutcome& outcome, int signal);

// Keeps the libraries' own messages off the terminal, so that it shows only the program's:
// OpenCV's log, FFmpeg's, and GLib's, as analysis::quietLibraries does for both programs. SDL3's
// log, which tells of real faults of the window system, stays on and goes out through printLine.
// Call it before SDL3 starts and the first video is opened (FFmpeg's level is read then); later
// calls do nothing.
void quietLibraries();
