// The desktop's open and save panels: the desktop portal through SDL3's asynchronous file
// dialogs, else zenity run by the program itself (app/zenity.h). Either returns at once and
// reports later, on any thread, to dialogCallback, which queues the answer in the shared mailbox
// for App::update to carry out on the interface thread.
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <SDL3/SDL_dialog.h>
#include <SDL3/SDL_error.h>
#include <SDL3/SDL_hints.h>
#include <gio/gio.h>

#include "analysis/terminal_text.h"
#include "app/dialogs.h"
#include "app/interruptions.h"
#include "app/zenity.h"

namespace {

// Alive for the whole run: SDL3 reads them while its dialog is on screen.
const SDL_DialogFileFilter videos[] = {
    {"Video files", "mp4;avi;mkv;mov;wmv;m4v"},
    {"All files", "*"},
};
const SDL_DialogFileFilter projects[] = {
    {"Pellorin project", "json"},
};
const SDL_DialogFileFilter exportedVideos[] = {
    {"Video (MP4, AVI)", "mp4;avi"},
};

// Whether the desktop portal offers its file chooser on the session bus, asked as SDL3 asks it
// (the portal's own description lists the interface). Once per run, as SDL3 keeps its answer too.
bool portalPresent() {
    static const bool present = [] {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (bus == nullptr) {
            g_clear_error(&error);
            return false;
        }
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
            "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, G_VARIANT_TYPE("(s)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        bool found = false;
        if (reply != nullptr) {
            const gchar* description = nullptr;
            g_variant_get(reply, "(&s)", &description);
            found = std::strstr(description, "org.freedesktop.portal.FileChooser") != nullptr;
            g_variant_unref(reply);
        }
        g_clear_error(&error);
        g_object_unref(bus);
        return found;
    }();
    return present;
}

enum class Driver { Portal, Zenity, None };

// SDL3's choice of a dialog driver, by SDL_HINT_FILE_DIALOG_DRIVER ("portal", "zenity", or unset
// for the first of the two that is there); zenity is then run by the program, not by SDL3.
Driver chooseDriver() {
    const char* hint = SDL_GetHint(SDL_HINT_FILE_DIALOG_DRIVER);
    const std::string driver = hint != nullptr ? hint : "";
    if ((driver.empty() || driver == "portal") && portalPresent()) {
        // SDL3 then finds the portal too; named, so that it never falls back to its own zenity.
        if (driver.empty())
            SDL_SetHint(SDL_HINT_FILE_DIALOG_DRIVER, "portal");
        return Driver::Portal;
    }
    if ((driver.empty() || driver == "zenity") && zenityAvailable())
        return Driver::Zenity;
    return Driver::None;
}

} // namespace

void App::dialog(DialogKind kind) {
    // At most one dialog: a request while one is open is dropped, not queued.
    if (mailbox->dialogOpen.exchange(true))
        return;
    std::string location;
    if (kind == SaveProject) {
        // /videos/clip.mp4 suggests /videos/clip.pellorin.json. The folder goes as it is, but
        // the name must be UTF-8 for the dialog to take it: /videos/caf\xe9.avi suggests
        // café.pellorin.json there.
        const std::filesystem::path video(state.videoPath);
        location = (video.parent_path() /
                    analysis::suggestedFileName(video.stem().string() + ".pellorin.json"))
                       .string();
    } else if (kind == ExportVideo && state.result) {
        // Beside the run's own files; the engine names it .avi instead where it writes MJPG.
        location = (std::filesystem::path(state.result->runFolder) / "overlay.mp4").string();
    }
    auto* request = new Request{mailbox, kind, std::move(location)};
    // From here the request belongs to the callback, which may already have run on return.
    const bool save = kind == SaveProject || kind == ExportVideo;
    const SDL_DialogFileFilter* filters = kind == OpenVideo     ? videos
                                          : kind == ExportVideo ? exportedVideos
                                                                : projects;
    const int filterCount = kind == OpenVideo ? 2 : 1;
    const char* suggestion = save ? request->defaultLocation.c_str() : nullptr;
    switch (chooseDriver()) {
    case Driver::Portal:
        if (save)
            SDL_ShowSaveFileDialog(dialogCallback, request, window, filters, filterCount,
                                   suggestion);
        else
            SDL_ShowOpenFileDialog(dialogCallback, request, window, filters, filterCount, nullptr,
                                   false);
        break;
    case Driver::Zenity:
        showZenityDialog(save, dialogCallback, request, window, filters, filterCount, suggestion);
        break;
    case Driver::None:
        // In SDL3's own words.
        SDL_SetError("File dialog driver unsupported (supported values for "
                     "SDL_HINT_FILE_DIALOG_DRIVER are 'zenity' and 'portal')");
        dialogCallback(request, nullptr, -1);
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
    analysis::wake();
}
