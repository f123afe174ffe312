// Renders interface frames for real: a Dear ImGui context with the program's theme and both of
// its backends (SDL3 platform, OpenGL 3 renderer) on a GlWindow, and the rendered picture read
// back from the back buffer, as the program's own screenshot does. Each frame is 1/60 s of Dear
// ImGui's time, however long it takes, so that injected input means the same on a loaded machine.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl3.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/support/gl_window.h"
#include "ui/chart.h"
#include "ui/ui.h"

namespace uitest {

class RealFrames {
public:
    // `gl` must be visible (its back buffer is read) and outlive this object.
    explicit RealFrames(fixtures::GlWindow& gl) : gl_(gl) {
        IMGUI_CHECKVERSION();
        ImGui::CreateContext();
        ImGui::GetIO().IniFilename = nullptr;
        ui::theme();
        // The program's interface font on Linux, when installed; else Dear ImGui's own.
        const char* font = "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf";
        if (std::FILE* probe = std::fopen(font, "rb")) {
            std::fclose(probe);
            ImGui::GetIO().Fonts->AddFontFromFileTTF(font, 16.0f);
        }
        ready_ = ImGui_ImplSDL3_InitForOpenGL(gl.window(), gl.context()) &&
                 ImGui_ImplOpenGL3_Init("#version 330");
    }
    ~RealFrames() {
        ImGui_ImplOpenGL3_Shutdown();
        ImGui_ImplSDL3_Shutdown();
        ImGui::DestroyContext();
    }
    RealFrames(const RealFrames&) = delete;
    RealFrames& operator=(const RealFrames&) = delete;

    bool ready() const { return ready_; }

    // Dear ImGui's time between two frames, in seconds: the program's refresh rate under Xvfb.
    static constexpr float kFrameSeconds = 1.0f / 60.0f;

    // Pixels a point, as on a high-density display where it is above 1 (0: the window's own).
    // The pointer's position is not scaled.
    float scale = 0.0f;

    // Draws `body` in a full-window, undecorated window `count` times (so child sizes settle)
    // and returns the last rendered picture as 8-bit BGR, top row first. When the environment
    // variable PELLORIN_TEST_SCREENSHOT names a file, the picture is also written there.
    cv::Mat render(const std::function<void()>& body, int count = 3) {
        int width = 0, height = 0;
        for (int i = 0; i < count; ++i) {
            ImGui_ImplOpenGL3_NewFrame();
            ImGui_ImplSDL3_NewFrame();
            // The backend measures the time since the last frame. Dear ImGui's double clicks, key
            // repeats and hover delays go by it, and a sanitizer build beside other programs made
            // a test's two clicks a few frames apart slower than the double-click time.
            ImGui::GetIO().DeltaTime = kFrameSeconds;
            if (scale > 0.0f) {
                ImGuiIO& io = ImGui::GetIO();
                int w = 0, h = 0;
                SDL_GetWindowSizeInPixels(gl_.window(), &w, &h);
                io.DisplaySize = ImVec2(w / scale, h / scale);
                io.DisplayFramebufferScale = ImVec2(scale, scale);
            }
            ImGui::NewFrame();
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::Begin("Analysis", nullptr, ImGuiWindowFlags_NoDecoration);
            body();
            ImGui::End();
            ImGui::Render();
            SDL_GetWindowSizeInPixels(gl_.window(), &width, &height);
            glViewport(0, 0, width, height);
            glClearColor(0.1f, 0.1f, 0.1f, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
            ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
            if (i + 1 < count)
                SDL_GL_SwapWindow(gl_.window());
        }
        cv::Mat rgba(height, width, CV_8UC4);
        glReadBuffer(GL_BACK);
        glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data);
        SDL_GL_SwapWindow(gl_.window());
        cv::Mat shot;
        cv::cvtColor(rgba, shot, cv::COLOR_RGBA2BGR);
        cv::flip(shot, shot, 0); // OpenGL's rows run bottom to top
        if (const char* keep = std::getenv("PELLORIN_TEST_SCREENSHOT"))
            cv::imwrite(keep, shot);
        return shot;
    }

private:
    fixtures::GlWindow& gl_;
    bool ready_ = false;
};

// A plot context for frames rendered for real, gone at the end of its scope however the test
// ends: declared after the RealFrames, it goes while their OpenGL context, which holds the plots'
// pictures, is still there.
class RealCharts {
public:
    RealCharts() { chart::createContext(); }
    ~RealCharts() { chart::destroyContext(); }
    RealCharts(const RealCharts&) = delete;
    RealCharts& operator=(const RealCharts&) = delete;
};

// Whether every channel of `pixel` lies within `tolerance` of `bgr`.
inline bool near(const cv::Vec3b& pixel, const cv::Scalar& bgr, int tolerance) {
    for (int c = 0; c < 3; ++c)
        if (std::abs(pixel[c] - bgr[c]) > tolerance)
            return false;
    return true;
}

// How far apart two pictures of the same window are, as blending in 8-bit steps leaves them. A
// chart drawn through the picture of its data area is rendered onto transparent black and then
// blended over the window with premultiplied alpha; drawn directly, each translucent layer (the
// area's background, a grid line, a bar's fill, the soft edge of a line or a dot) is blended onto
// the window's pixels at once. Every blending step rounds, each way on its own, by up to a level
// (of 255), so a pixel may end a level apart per translucent layer over it: almost all lie under
// one or two such layers, a few under several where soft edges cross. Anything drawn in another
// place, size or state differs by tens of levels along every edge that moved.
struct Blending {
    int most = 0;           // the largest difference of any channel of any pixel
    int beyondOneLevel = 0; // pixels more than one level apart
    int pixels = 0;
    bool alike() const { return most <= 4 && beyondOneLevel * 1000 <= pixels; }
};
inline Blending blendingApart(const cv::Mat& a, const cv::Mat& b) {
    Blending d;
    if (a.size() != b.size() || a.type() != b.type()) {
        d.most = 255;
        return d;
    }
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    d.pixels = static_cast<int>(diff.total());
    for (int y = 0; y < diff.rows; ++y)
        for (int x = 0; x < diff.cols; ++x) {
            const cv::Vec3b p = diff.at<cv::Vec3b>(y, x);
            const int m = std::max({p[0], p[1], p[2]});
            d.most = std::max(d.most, m);
            d.beyondOneLevel += m > 1;
        }
    return d;
}

} // namespace uitest
