// Drives App in-process without a window: SDL3's event queue for real events (pushed with
// SDL_PushEvent and polled back, as the frame loop polls them), a Dear ImGui context for the
// layout (its text captured through Dear ImGui's log), and file dialogs pointed at a driver that
// does not exist, so a request fails at once instead of opening anything.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/app.h"
#include "ui/ui.h"

namespace apptest {

class AppHarness {
public:
    AppHarness() {
        SDL_SetHint(SDL_HINT_FILE_DIALOG_DRIVER, "unavailable");
        sdlReady_ = SDL_Init(SDL_INIT_EVENTS);
        context_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        // Claims a renderer that takes texture requests so NewFrame needs no backend.
        io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
        io.DisplaySize = ImVec2(1440.0f, 900.0f);
        io.DeltaTime = 1.0f / 60.0f;
        ui::theme();
        app.video.createsTexture = false; // no OpenGL context here
    }
    ~AppHarness() {
        app.cleanup();
        ImGui::DestroyContext(context_);
        SDL_Quit();
    }
    AppHarness(const AppHarness&) = delete;
    AppHarness& operator=(const AppHarness&) = delete;

    bool sdlReady() const { return sdlReady_; }

    // Pushes `event` into SDL3's queue, then polls the queue dry into App::handleEvent.
    void deliver(SDL_Event event) {
        ASSERT_TRUE(SDL_PushEvent(&event)) << SDL_GetError();
        SDL_Event polled;
        while (SDL_PollEvent(&polled))
            app.handleEvent(polled);
    }

    static SDL_Event key(SDL_Keycode key, SDL_Keymod mod = SDL_KMOD_NONE, bool repeat = false) {
        SDL_Event event{};
        event.type = SDL_EVENT_KEY_DOWN;
        event.key.key = key;
        event.key.mod = mod;
        event.key.repeat = repeat;
        event.key.down = true;
        return event;
    }

    static SDL_Event drop(const std::string& path) {
        static std::string kept; // lives until the event has been polled back
        kept = path;
        SDL_Event event{};
        event.type = SDL_EVENT_DROP_FILE;
        event.drop.data = kept.c_str();
        return event;
    }

    // Waits until no dialog is open (a failing dialog reports at once; a real one when the
    // user answers). False after `seconds`.
    bool waitForDialog(double seconds = 10.0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (app.mailbox->dialogOpen.load()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            SDL_PumpEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // One interface frame: App::update, then App::drawUI. Returns the text the frame drew.
    // `before`, when given, runs in the new frame before App::drawUI.
    std::string frame(const std::function<void()>& before = {}) {
        app.update();
        ImGui::NewFrame();
        if (before)
            before();
        ImGui::Begin("##capture", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::LogToBuffer();
        // Logging normally ends with the window that began it; keep it on for the windows of
        // App::drawUI that follow.
        GImGui->LogWindow = nullptr;
        ImGui::End();
        app.drawUI();
        std::string text = GImGui->LogBuffer.c_str();
        ImGui::LogFinish();
        ImGui::Render();
        return text;
    }

    App app{nullptr};

private:
    bool sdlReady_ = false;
    ImGuiContext* context_ = nullptr;
};

} // namespace apptest
