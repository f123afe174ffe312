// The program's entry point: reads the command line, starts SDL3, OpenGL and Dear ImGui, builds
// the one App with its six panels, applies the start-up options, runs the frame loop (ending by
// itself in unattended runs, with an optional screenshot), shuts down in order and returns the
// exit code. Everything here runs on the thread that entered main.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <SDL3/SDL.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl3.h>

#include "app/app.h"
#include "app/frame_loop.h"
#include "app/interruptions.h"
#include "ui/chart.h"
#include "ui/ui.h"

namespace {

const char* const kUsage[] = {
    "pellorin [--video FILE | --project FILE] [--view 0..5] [--frame N]",
    "         [--run-tracking] [--play]",
    "         [--screenshot FILE.png --frames N]",
};

// The interface font: the one the layout was drawn for, else its metric twin on Linux, else
// Dear ImGui's built-in font. Both files are loaded at the same size.
const char* const kFonts[] = {
    "/System/Library/Fonts/Supplemental/Arial.ttf",
    "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
};

struct Options {
    std::string video;      // empty = none
    std::string project;    // empty = none
    int view = 0;           // panel index, 0..5
    bool viewGiven = false; // --view was given: it wins over the panel a project opens on
    int frame = 0;          // frame shown at start-up
    int frames = 0;         // rendered frames after which the program ends; 0 = no limit
    std::string screenshot; // picture of the window at the unattended end; empty = none
    bool runTracking = false;
    bool play = false;
    bool help = false;
};

// Reads the arguments in order; throws the message to print. Stops at --help.
Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A value option takes the next argument as it stands, even one beginning with "--".
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                throw std::runtime_error("Missing value for " + arg);
            return argv[++i];
        };
        if (arg == "--help") {
            options.help = true;
            return options;
        } else if (arg == "--video") {
            options.video = value();
        } else if (arg == "--project") {
            options.project = value();
        } else if (arg == "--view") {
            options.view = std::stoi(value());
            options.viewGiven = true;
        } else if (arg == "--frame") {
            options.frame = std::stoi(value());
        } else if (arg == "--frames") {
            options.frames = std::stoi(value());
        } else if (arg == "--screenshot") {
            options.screenshot = value();
        } else if (arg == "--run-tracking") {
            options.runTracking = true;
        } else if (arg == "--play") {
            options.play = true;
        } else {
            throw std::runtime_error("Unknown option: " + arg);
        }
    }
    if (options.view < 0 || options.view > 5 || options.frame < 0 || options.frames < 0)
        throw std::runtime_error("View must be 0..5; frame values must be nonnegative.");
    if (!options.video.empty() && !options.project.empty())
        throw std::runtime_error("Choose --video or --project.");
    if (options.runTracking && options.video.empty() && options.project.empty())
        throw std::runtime_error("--run-tracking requires a video or project.");
    return options;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = parse(argc, argv);
    } catch (const std::exception& failure) {
        printLine(stderr, failure.what()); // quotes the user's argument, whatever it holds
        return 1;
    }
    if (options.help) {
        for (const char* line : kUsage)
            printLine(stdout, line);
        return 0;
    }
    // The program prints only its own messages: the libraries' chatter about a file that is no
    // video would bury them. OPENCV_LOG_LEVEL still brings it back for a developer.
    quietLibraries();
    // A limit on threads slows the program down, or fails a run with a message, rather than
    // ending it.
    analysis::runLoopsOnOwnThreads();
    // --frames alone ends without a picture; --screenshot alone after 8 frames.
    const int exitAfterFrames = options.frames != 0           ? options.frames
                                : !options.screenshot.empty() ? 8
                                                              : 0;

    // --- Start-up --------------------------------------------------------------------------------
    // Before SDL3 starts: it would otherwise turn SIGINT and SIGTERM into a plain quit, and its
    // display connections must find the program's handler of a lost server in place.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    analysis::catchStopSignals();
    handleDisplayLoss();
    if (!SDL_Init(SDL_INIT_VIDEO)) {
        printLine(stdout, std::string("SDL_Init error: ") + SDL_GetError());
        return 1;
    }
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, SDL_GL_CONTEXT_FORWARD_COMPATIBLE_FLAG);
    SDL_Window* window =
        SDL_CreateWindow("Pellorin", 1440, 900,
                         SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_HIGH_PIXEL_DENSITY);
    if (window == nullptr) {
        printLine(stdout, std::string("Window creation error: ") + SDL_GetError());
        SDL_Quit();
        return 1;
    }
    SDL_SetWindowMinimumSize(window, 1060, 720);
    SDL_GLContext context = SDL_GL_CreateContext(window);
    if (context == nullptr) {
        printLine(stderr, std::string("OpenGL context error: ") + SDL_GetError());
        SDL_DestroyWindow(window);
        SDL_Quit();
        return 1;
    }
    SDL_GL_MakeCurrent(window, context);
    // Vertical sync paces the loop where it works; elsewhere the loop keeps to the refresh rate
    // itself, and it waits for events whenever nothing on screen would change.
    SDL_GL_SetSwapInterval(1);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    chart::createContext();
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    ui::theme();
    io.IniFilename = nullptr; // no saved window layout
    bool fontLoaded = false;
    for (const char* font : kFonts) {
        if (!fontLoaded && std::filesystem::exists(font)) {
            io.Fonts->AddFontFromFileTTF(font, 16.0f);
            fontLoaded = true;
        }
    }
    if (!fontLoaded)
        io.Fonts->AddFontDefault();
    ImGui_ImplSDL3_InitForOpenGL(window, context);
    ImGui_ImplOpenGL3_Init("#version 330");

    int exitCode = 0;
    {
        App app(window);
        stopOnDisplayLoss(&app.state);
        for (std::unique_ptr<IModule>& panel : makePanels())
            app.registerModule(std::move(panel));
        app.init();

        bool ok = true;
        if (!options.project.empty())
            ok = app.loadProject(options.project);
        else if (!options.video.empty())
            ok = app.loadVideo(options.video);
        // Without --view, a run folder's project.json opens on "Results", other files on 0.
        if (options.viewGiven || !app.video.isLoaded())
            app.selectModule(options.view);
        if (app.video.isLoaded()) {
            app.state.currentFrame = std::min(app.state.frameCount - 1, options.frame);
            if (options.runTracking && ok)
                app.state.startAnalysis(true, true);
            if (options.play)
                app.video.play();
        }
        exitCode = ok ? 0 : 1;
        // Nobody may see the window of a run that ends by itself: its log must say why it failed.
        app.echoErrors = exitAfterFrames != 0;
        // Nor anybody to answer a question before the window closes.
        app.unattended = exitAfterFrames != 0;

        // --- Frame loop
        // ----------------------------------------------------------------------------
        FrameLoop loop;
        loop.exitAfterFrames = exitAfterFrames;
        loop.screenshot = options.screenshot;
        loop.runTracking = options.runTracking;
        exitCode = runFrameLoop(app, window, loop, exitCode);

        // --- Shut-down
        // -----------------------------------------------------------------------------
        // A run that a signal stopped tells the log where its results are.
        if (const int signal = analysis::stopSignal(); signal != 0)
            app.stopForSignal(signal);
        app.cleanup(); // waits for a job and deletes the texture while the context exists
        ImGui_ImplOpenGL3_Shutdown();
        ImGui_ImplSDL3_Shutdown();
        chart::destroyContext();
        ImGui::DestroyContext();
        SDL_GL_DestroyContext(context);
        SDL_DestroyWindow(window);
        SDL_Quit();
        stopOnDisplayLoss(nullptr);
    } // App goes last; its destructor finds the clean-up done
    // Stopped by a signal: everything is cleaned up and the run's files are written; the shell
    // now learns of the signal as if its default action had ended the program.
    if (const int signal = analysis::stopSignal(); signal != 0)
        endBySignal(signal);
    return exitCode;
}
