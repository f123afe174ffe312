// A benchmark's window: SDL3 with an OpenGL 3.3 core context and Dear ImGui with the program's
// theme on it, the size of the program's "Analysis" window in a 1600 x 1000 main window, and one
// interface frame built and drawn there the way the program lays out a panel. Header-only, for
// the benchmarks that link Dear ImGui; run them under a display (Xvfb).
#pragma once

#include <cstdio>
#include <filesystem>

#include <GL/gl.h>
#include <SDL3/SDL.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl3.h>

#include "tests/support/gl_window.h"
#include "ui/ui.h"

namespace bench {

class BenchWindow {
public:
    // `font`: a TrueType file for the interface at 16 pixels, used when it exists; null keeps
    // Dear ImGui's own. Says on standard error why, when no window could be made (see ok()).
    explicit BenchWindow(const char* font = nullptr) {
        if (!gl_.ok()) {
            std::fprintf(stderr, "no OpenGL context: %s (run under xvfb-run)\n",
                         gl_.error().c_str());
            return;
        }
        // Frames as fast as they can be drawn: the figures are the work, not the display's rate.
        SDL_GL_SetSwapInterval(0);
        ImGui::CreateContext();
        ImGui::GetIO().IniFilename = nullptr;
        ui::theme();
        if (font != nullptr && std::filesystem::exists(font))
            ImGui::GetIO().Fonts->AddFontFromFileTTF(font, 16.0f);
        ImGui_ImplSDL3_InitForOpenGL(gl_.window(), gl_.context());
        ImGui_ImplOpenGL3_Init("#version 330");
    }
    ~BenchWindow() {
        if (gl_.ok()) {
            ImGui_ImplOpenGL3_Shutdown();
            ImGui_ImplSDL3_Shutdown();
            ImGui::DestroyContext();
        }
    }
    BenchWindow(const BenchWindow&) = delete;
    BenchWindow& operator=(const BenchWindow&) = delete;

    bool ok() const { return gl_.ok(); }
    SDL_Window* window() const { return gl_.window(); }

    // Builds one frame of the interface: the pending events handled, then `body` in a
    // full-window, undecorated "Analysis" window, up to Dear ImGui's draw data.
    template <typename Body> void build(Body&& body) {
        SDL_Event event;
        while (SDL_PollEvent(&event))
            ImGui_ImplSDL3_ProcessEvent(&event);
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplSDL3_NewFrame();
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("Analysis", nullptr, ImGuiWindowFlags_NoDecoration);
        body();
        ImGui::End();
        ImGui::Render();
    }

    // Draws the frame built last into the back buffer over the current clear colour and waits
    // until OpenGL has finished it (the uploads and the drawing done, not just queued). Its size
    // in pixels goes to `width` and `height`; showing it is present()'s.
    void draw(int& width, int& height) {
        SDL_GetWindowSizeInPixels(gl_.window(), &width, &height);
        glViewport(0, 0, width, height);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glFinish();
    }

    void present() { SDL_GL_SwapWindow(gl_.window()); }

private:
    // Shown, as the program's window is: each swap then costs what it costs there.
    fixtures::GlWindow gl_{1364, 906, true};
};

} // namespace bench
