// The frame loop shared by the program and its interface benchmark (see frame_loop.h).
#include "app/frame_loop.h"

#include <cstdio>
#include <exception>

#include <GL/gl.h>
#include <SDL3/SDL.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl3.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "analysis/analysis.h"
#include "app/app.h"

namespace {

// Reads back the frame just rendered (the back buffer) as an upright BGRA picture and writes
// it; throws the sentence to print when it cannot be written.
void writeScreenshot(const std::string& path, int width, int height) {
    cv::Mat image(height, width, CV_8UC4);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, image.data);
    cv::flip(image, image, 0); // OpenGL's first row is the bottom one
    cv::cvtColor(image, image, cv::COLOR_RGBA2BGRA);
    analysis::writeImage(path, image, "Failed to save screenshot");
}

} // namespace

int runFrameLoop(App& app, SDL_Window* window, const FrameLoop& loop, int exitCode) {
    int renderedFrames = 0;
    bool running = true;
    while (running) {
        SDL_Event event;
        while (SDL_PollEvent(&event)) {
            if (app.passesToInterface(event))
                ImGui_ImplSDL3_ProcessEvent(&event);
            if (event.type == SDL_EVENT_QUIT || event.type == SDL_EVENT_WINDOW_CLOSE_REQUESTED)
                running = false;
            app.handleEvent(event);
        }
        app.update();

        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplSDL3_NewFrame();
        ImGui::NewFrame();
        app.drawUI();
        ImGui::Render();

        int width = 0, height = 0;
        SDL_GetWindowSizeInPixels(window, &width, &height);
        glViewport(0, 0, width, height);
        glClearColor(0.1f, 0.1f, 0.1f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        ++renderedFrames;

        // Unattended end: enough frames, no job left running (its outcome taken), any error it
        // brought on screen, and whatever appeared last drawn whole.
        if (loop.exitAfterFrames != 0 && app.readyToEnd(renderedFrames, loop.exitAfterFrames)) {
            if (!loop.screenshot.empty()) {
                try {
                    writeScreenshot(loop.screenshot, width, height);
                } catch (const std::exception& failure) {
                    printLine(stderr, failure.what());
                    exitCode = 1;
                }
            }
            if (loop.runTracking && !app.state.result)
                exitCode = 1;
            running = false;
        }
        SDL_GL_SwapWindow(window);
        if (loop.afterFrame)
            loop.afterFrame(renderedFrames);
    }
    return exitCode;
}
