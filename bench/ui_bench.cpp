// Interface speed: frames rendered per second while a 1920x1080 clip plays on the "Object
// tracking" panel, and that panel's own share of each frame. Run under a display, for example
//   xvfb-run -a -s "-screen 0 1920x1200x24" build/bench/ui_bench [frames]
// Two figures: the pellorin program itself (`--video clip --view 4 --play --frames N`, timed
// for two frame counts so that start-up and shut-down cancel out), and the program's own frame
// loop (app/frame_loop.h) in-process, with the panel wrapped in a stopwatch. The loop keeps to the
// display's refresh rate, by vertical sync or by itself where there is none (Xvfb, which reports
// no rate: 60 per second), so frames per second below that rate, and the panel's share of each
// frame, are the figures to watch.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <SDL3/SDL.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl3.h>
#include <opencv2/videoio.hpp>

#include "app/app.h"
#include "app/frame_loop.h"
#include "bench/bench.h"
#include "ui/chart.h"
#include "ui/ui.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Runs the program and returns its wall-clock time in seconds, or -1 when it failed.
double timeProgram(const std::string& clip, int frames) {
    const std::string command = std::string("'") + PELLORIN_PROGRAM + "' --video '" + clip +
                                "' --view 4 --play --frames " + std::to_string(frames);
    const auto start = Clock::now();
    const int status = std::system(command.c_str());
    const double elapsed = seconds(Clock::now() - start);
    return status == 0 ? elapsed : -1.0;
}

// Forwards to a panel and adds up the time spent in its drawUI.
class Stopwatch final : public IModule {
public:
    explicit Stopwatch(std::unique_ptr<IModule> inner) : inner_(std::move(inner)) {}
    const char* name() const override { return inner_->name(); }
    int category() const override { return inner_->category(); }
    void init(ProjectState& s, VideoEngine& v) override { inner_->init(s, v); }
    void drawUI(ProjectState& s, VideoEngine& v) override {
        const auto start = Clock::now();
        inner_->drawUI(s, v);
        spent += seconds(Clock::now() - start);
    }
    void cleanup() override { inner_->cleanup(); }
    double spent = 0.0;

private:
    std::unique_ptr<IModule> inner_;
};

// The program's start-up and shut-down in-process (as app/main.cpp does them) around its frame
// loop, with the "Object tracking" panel behind a stopwatch. Returns false when no window could
// be made.
bool inProcess(const std::string& clip, int frames) {
    if (!SDL_Init(SDL_INIT_VIDEO)) {
        std::printf("SDL_Init error: %s\n", SDL_GetError());
        return false;
    }
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, SDL_GL_CONTEXT_FORWARD_COMPATIBLE_FLAG);
    SDL_Window* window =
        SDL_CreateWindow("Pellorin", 1440, 900,
                         SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_HIGH_PIXEL_DENSITY);
    SDL_GLContext context = window ? SDL_GL_CreateContext(window) : nullptr;
    if (context == nullptr) {
        std::printf("window error: %s\n", SDL_GetError());
        SDL_Quit();
        return false;
    }
    SDL_GL_MakeCurrent(window, context);
    SDL_GL_SetSwapInterval(1);
    ImGui::CreateContext();
    chart::createContext();
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    ui::theme();
    io.IniFilename = nullptr;
    const char* font = "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf";
    if (std::filesystem::exists(font))
        io.Fonts->AddFontFromFileTTF(font, 16.0f);
    ImGui_ImplSDL3_InitForOpenGL(window, context);
    ImGui_ImplOpenGL3_Init("#version 330");
    {
        App app(window);
        // The program's own panels, the "Object tracking" one (index 4) inside a stopwatch.
        std::vector<std::unique_ptr<IModule>> panels = makePanels();
        auto timed = std::make_unique<Stopwatch>(std::move(panels[4]));
        Stopwatch* watch = timed.get();
        panels[4] = std::move(timed);
        for (std::unique_ptr<IModule>& panel : panels)
            app.registerModule(std::move(panel));
        app.init();
        if (!app.loadVideo(clip)) {
            std::printf("cannot open %s\n", clip.c_str());
            return false;
        }
        app.selectModule(4);
        app.video.play();
        // The program's own loop; a few frames settle (font atlas, first decode) before the
        // clocks start, and it ends by itself after the timed frames.
        const int warmup = 10;
        Clock::time_point start;
        int shownAtStart = 0;
        int timedFrames = 0; // fewer than `frames` when the window was closed
        FrameLoop loop;
        loop.exitAfterFrames = warmup + frames;
        loop.afterFrame = [&](int rendered) {
            if (rendered == warmup) {
                start = Clock::now();
                watch->spent = 0.0;
                shownAtStart = app.state.currentFrame;
            }
            timedFrames = rendered - warmup;
        };
        runFrameLoop(app, window, loop, 0);
        const double total = seconds(Clock::now() - start);
        if (timedFrames <= 0) {
            std::printf("the window was closed before the timed frames\n");
            app.cleanup();
            return false;
        }
        std::printf("in-process: %d frames in %.2f s = %.1f frames/s; video advanced %d frames\n",
                    timedFrames, total, timedFrames / total, app.state.currentFrame - shownAtStart);
        std::printf("  \"Object tracking\" drawUI: %.2f ms per frame, %.1f%% of the frame time\n",
                    1000.0 * watch->spent / timedFrames, 100.0 * watch->spent / total);
        app.cleanup();
    }
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplSDL3_Shutdown();
    chart::destroyContext();
    ImGui::DestroyContext();
    SDL_GL_DestroyContext(context);
    SDL_DestroyWindow(window);
    SDL_Quit();
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(30, std::atoi(argv[1])) : 240;
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / "pellorin-ui-bench";
    std::filesystem::create_directories(folder);
    const std::string clip = (folder / "clip1080.avi").string();
    if (!std::filesystem::exists(clip) &&
        !bench::writeMovingDiscs(clip, 300, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'))) {
        std::printf("cannot write %s\n", clip.c_str());
        return 1;
    }

    // The program itself: the difference of two runs leaves the frames alone.
    const double shortRun = timeProgram(clip, 10);
    const double longRun = timeProgram(clip, 10 + frames);
    if (shortRun < 0 || longRun < 0) {
        std::printf("the pellorin program failed to run (is there a display?)\n");
        return 1;
    }
    std::printf("pellorin --view 4 --play: %d frames in %.2f s = %.1f frames/s\n", frames,
                longRun - shortRun, frames / (longRun - shortRun));
    return inProcess(clip, frames) ? 0 : 1;
}
