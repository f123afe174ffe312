// Proves on every run that the GUI stack works on this machine: an SDL3 window with an OpenGL 3.3
// core, forward-compatible context, one Dear ImGui frame drawn through the SDL3 and OpenGL 3
// backends, read back with glReadPixels. Needs a display (Xvfb in the test script).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <SDL3/SDL.h>
#include <SDL3/SDL_opengl.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl3.h>

namespace {

TEST(Platform, ImGuiFrameReachesTheFramebuffer) {
    ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
    // These attributes are set before the context is created because SDL applies them only at
    // SDL_GL_CreateContext; the GLSL "#version 330" passed to the renderer backend below relies on
    // this 3.3 core context.
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, SDL_GL_CONTEXT_FORWARD_COMPATIBLE_FLAG);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);

    SDL_Window* window = SDL_CreateWindow("Pellorin smoke test", 320, 240,
                                          SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    SDL_GLContext context = SDL_GL_CreateContext(window);
    ASSERT_NE(context, nullptr) << SDL_GetError();
    SDL_GL_MakeCurrent(window, context);

    // The attributes are read after the context exists, so they report what the driver actually
    // gave. A version such as 3.3 becomes 33 and 4.6 becomes 46, which lets one comparison cover
    // both numbers.
    int major = 0, minor = 0, profile = 0;
    SDL_GL_GetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, &major);
    SDL_GL_GetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, &minor);
    SDL_GL_GetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, &profile);
    EXPECT_GE(major * 10 + minor, 33);
    EXPECT_EQ(profile, SDL_GL_CONTEXT_PROFILE_CORE);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    // A null ini filename keeps Dear ImGui from writing a settings file during the test.
    ImGui::GetIO().IniFilename = nullptr;
    ImGui::StyleColorsDark();
    ASSERT_TRUE(ImGui_ImplSDL3_InitForOpenGL(window, context));
    ASSERT_TRUE(ImGui_ImplOpenGL3_Init("#version 330"));

    int width = 0, height = 0;
    // The size is taken in pixels rather than window units, so the viewport and the read-back
    // cover the whole framebuffer.
    SDL_GetWindowSizeInPixels(window, &width, &height);
    ASSERT_GT(width, 0);
    ASSERT_GT(height, 0);

    // The frame starts with the renderer backend, then the platform backend, then ImGui itself. A
    // fixed 200 x 120 window with a button should colour far more than 1000 pixels.
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplSDL3_NewFrame();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(10, 10));
    ImGui::SetNextWindowSize(ImVec2(200, 120));
    ImGui::Begin("Smoke");
    ImGui::TextUnformatted("Pellorin");
    ImGui::Button("A button", ImVec2(120, 40));
    ImGui::End();
    ImGui::Render();

    glViewport(0, 0, width, height);
    glClearColor(0.1f, 0.1f, 0.1f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glFinish();

    std::vector<std::uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // The back buffer is read because nothing is swapped, so the frame is still there.
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

    // The clear colour 0.1 reads back as 25 or 26 depending on rounding.
    size_t drawn = 0;
    // The loop steps 4 bytes per RGBA pixel and ignores alpha. A pixel counts as background only
    // when red, green and blue each lie within 25 to 27.
    for (size_t i = 0; i < pixels.size(); i += 4) {
        const bool clear = std::abs(pixels[i] - 26) <= 1 && std::abs(pixels[i + 1] - 26) <= 1 &&
                           std::abs(pixels[i + 2] - 26) <= 1;
        drawn += clear ? 0 : 1;
    }
    EXPECT_GT(drawn, 1000u) << "the Dear ImGui window did not reach the framebuffer";

    // Teardown runs in reverse order of setup: backends, then ImGui, then the GL context, the
    // window and SDL.
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplSDL3_Shutdown();
    ImGui::DestroyContext();
    SDL_GL_DestroyContext(context);
    SDL_DestroyWindow(window);
    SDL_Quit();
}

} // namespace
