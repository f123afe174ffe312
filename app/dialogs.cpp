// The desktop's open and save panels through SDL3's asynchronous file dialogs. SDL3 returns at
// once and reports later, on any thread, to dialogCallback, which queues the answer in the
// shared mailbox for App::update to carry out on the interface thread.
#include <filesystem>
#include <memory>
#include <string>

#include <SDL3/SDL_dialog.h>
#include <SDL3/SDL_error.h>

#include "app/dialogs.h"
#include "app/interruptions.h"

namespace {

// Alive for the whole run: SDL3 reads them while its dialog is on screen.
const SDL_DialogFileFilter videos[] = {
    {"Video files", "mp4;avi;mkv;mov;wmv;m4v"},
    {"All files", "*"},
};
const SDL_DialogFileFilter projects[] = {
    {"Pellorin project", "json"},
};

} // namespace

void App::dialog(DialogKind kind) {
    // At most one dialog: a request while one is open is dropped, not queued.
    if (mailbox->dialogOpen.exchange(true))
        return;
    std::string location;
    if (kind == SaveProject) {
        // /videos/clip.mp4 suggests /videos/clip.pellorin.json.
        const std::filesystem::path video(state.videoPath);
        location = (video.parent_path() / (video.stem().string() + ".pellorin.json")).string();
    }
    auto* request = new Request{mailbox, kind, std::move(location)};
    // From here the request belongs to the callback, which may already have run on return.
    switch (kind) {
    case SaveProject:
        SDL_ShowSaveFileDialog(dialogCallback, request, window, projects, 1,
                               request->defaultLocation.c_str());
        break;
    case OpenVideo:
        SDL_ShowOpenFileDialog(dialogCallback, request, window, videos, 2, nullptr, false);
        break;
    case OpenProject:
        SDL_ShowOpenFileDialog(dialogCallback, request, window, projects, 1, nullptr, false);
        break;
    }
}

void dialogCallback(void* userdata, const char* const* filelist, int filter) {
    (void)filter;
    const std::unique_ptr<Request> request(static_cast<Request*>(userdata));
    App::Selection selection;
    selection.kind = request->kind;
    if (filelist == nullptr)
        selection.error = std::string("File dialog failed: ") + SDL_GetError();
    else if (filelist[0] != nullptr)
        selection.path = filelist[0]; // one file only; an empty list means cancelled
    {
        std::lock_guard<std::mutex> lock(request->mailbox->mutex);
        request->mailbox->selections.push_back(std::move(selection));
    }
    // After the unlock: whoever sees the flag clear also sees the queued selection.
    request->mailbox->dialogOpen.store(false);
    // The frame loop may be waiting for events with nothing else to wake it.
    wakeFrameLoop();
}
