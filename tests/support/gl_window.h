// A real SDL3 window with an OpenGL 3.3 core, forward-compatible context for the tests that need
// OpenGL (run them under Xvfb), and a read-back of a texture's pixels for comparing uploads.
// Header-only, so only the GUI tests, which link SDL3 through Dear ImGui, pull it in.
#pragma once

#include <string>

#include <GL/gl.h>
#include <SDL3/SDL.h>
#include <opencv2/core.hpp>

namespace fixtures {

class GlWindow {
public:
    explicit GlWindow(int width = 320, int height = 240, bool visible = false) {
        if (!SDL_Init(SDL_INIT_VIDEO)) {
            error_ = std::string("SDL_Init: ") + SDL_GetError();
            return;
        }
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, SDL_GL_CONTEXT_FORWARD_COMPATIBLE_FLAG);
        SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
        const SDL_WindowFlags flags = SDL_WINDOW_OPENGL | (visible ? 0 : SDL_WINDOW_HIDDEN);
        window_ = SDL_CreateWindow("pellorin-test", width, height, flags);
        if (window_ == nullptr) {
            error_ = std::string("SDL_CreateWindow: ") + SDL_GetError();
            return;
        }
        context_ = SDL_GL_CreateContext(window_);
        if (context_ == nullptr) {
            error_ = std::string("SDL_GL_CreateContext: ") + SDL_GetError();
            return;
        }
        SDL_GL_MakeCurrent(window_, context_);
    }
    ~GlWindow() {
        if (context_ != nullptr)
            SDL_GL_DestroyContext(context_);
        if (window_ != nullptr)
            SDL_DestroyWindow(window_);
        SDL_Quit();
    }
    GlWindow(const GlWindow&) = delete;
    GlWindow& operator=(const GlWindow&) = delete;

    bool ok() const { return context_ != nullptr; }
    // Why the window or context could not be made (run the test under xvfb-run).
    const std::string& error() const { return error_; }
    SDL_Window* window() const { return window_; }
    SDL_GLContext context() const { return context_; }

private:
    SDL_Window* window_ = nullptr;
    SDL_GLContext context_ = nullptr;
    std::string error_;
};

// Level 0 of a 2D texture as an 8-bit RGBA image; glGetTexImage is part of the core profile.
// Rows of four-byte pixels always meet the default pack alignment of 4.
inline cv::Mat readTexture(GLuint texture) {
    GLint width = 0, height = 0;
    glBindTexture(GL_TEXTURE_2D, texture);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
    cv::Mat rgba(height, width, CV_8UC4);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data);
    glBindTexture(GL_TEXTURE_2D, 0);
    return rgba;
}

} // namespace fixtures
