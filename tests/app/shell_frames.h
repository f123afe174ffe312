// Renders App for real, as the program's frame loop does: a visible 1440 by 900 SDL3 window
// with an OpenGL 3.3 core context, Dear ImGui with the theme, the interface font and both
// backends, App::update and App::drawUI once per frame, and the last frame read back upright.
// Run under Xvfb. Each frame is 1/60 s of Dear ImGui's time, however long it takes, so that
// injected input means the same on a loaded machine (the program's own clocks, playback's among
// them, still go by the wall clock). When PELLORIN_TEST_SCREENSHOT names a folder, every picture is
// also written there under the name the test gives, for looking at.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl3.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/app.h"
#include "tests/support/gl_window.h"
#include "ui/ui.h"

namespace apptest {

class ShellFrames {
public:
    ShellFrames() : gl_(1440, 900, true) {
        if (!gl_.ok())
            return;
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
        ui::theme();
        io.IniFilename = nullptr;
        const char* font = "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf";
        if (std::filesystem::exists(font))
            io.Fonts->AddFontFromFileTTF(font, 16.0f);
        ready_ = ImGui_ImplSDL3_InitForOpenGL(gl_.window(), gl_.context()) &&
                 ImGui_ImplOpenGL3_Init("#version 330");
        app = std::make_unique<App>(gl_.window());
    }
    ~ShellFrames() {
        if (!gl_.ok())
            return;
        app->cleanup();
        ImGui_ImplOpenGL3_Shutdown();
        ImGui_ImplSDL3_Shutdown();
        ImGui::DestroyContext();
        app.reset();
    }
    ShellFrames(const ShellFrames&) = delete;
    ShellFrames& operator=(const ShellFrames&) = delete;

    bool ready() const { return ready_; }
    const std::string& error() const { return gl_.error(); }
    SDL_Window* window() const { return gl_.window(); }

    // `count` frames; returns the last one as 8-bit BGR, top row first.
    cv::Mat render(int count, const std::string& name = "") {
        int width = 0, height = 0;
        cv::Mat rgba;
        for (int i = 0; i < count; ++i) {
            SDL_Event event;
            while (SDL_PollEvent(&event)) {
                if (app->passesToInterface(event))
                    ImGui_ImplSDL3_ProcessEvent(&event);
                app->handleEvent(event);
            }
            app->update();
            ImGui_ImplOpenGL3_NewFrame();
            ImGui_ImplSDL3_NewFrame();
            // In place of the time the backend measured since the last frame, by which Dear ImGui's
            // double clicks, key repeats and hover delays go.
            ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
            ImGui::NewFrame();
            app->drawUI();
            ImGui::Render();
            SDL_GetWindowSizeInPixels(gl_.window(), &width, &height);
            glViewport(0, 0, width, height);
            glClearColor(0.1f, 0.1f, 0.1f, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
            ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
            if (i + 1 == count) {
                rgba.create(height, width, CV_8UC4);
                glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data);
            }
            SDL_GL_SwapWindow(gl_.window());
        }
        cv::Mat shot;
        cv::cvtColor(rgba, shot, cv::COLOR_RGBA2BGR);
        cv::flip(shot, shot, 0);
        if (const char* folder = std::getenv("PELLORIN_TEST_SCREENSHOT"); folder && !name.empty())
            cv::imwrite((std::filesystem::path(folder) / (name + ".png")).string(), shot);
        return shot;
    }

    std::unique_ptr<App> app;

private:
    fixtures::GlWindow gl_;
    bool ready_ = false;
};

} // namespace apptest
