// Internal to the shell: the zenity file chooser, run by the program itself where the desktop
// portal is not there. SDL3 would start zenity from a thread of its own that blocks the stop
// signals, and the dialog would inherit that mask and outlive the program; here it starts with
// the ordinary mask and default actions, and every way the program ends ends it.
#pragma once

#include <SDL3/SDL_dialog.h>
#include <SDL3/SDL_video.h>

// Whether zenity can show a dialog here: `zenity --version` succeeds (it also needs a display).
// Asked again on every call until it once says yes, as SDL3 does.
bool zenityAvailable();

// Shows a zenity file chooser and returns at once. `callback` is called exactly once, as SDL3
// calls it for its own dialogs: with the chosen file; with an empty list when the user cancelled
// or the dialog was ended by a signal (its user's, or the program's as it ends); with nullptr and
// SDL_GetError's text set when zenity could not run. It runs on a thread of the dialog's own, or
// inside this call when zenity could not be started. `save` asks for a file name to save to
// (with the overwrite confirmation), else for one existing file; `window` (nullptr: none) is the
// parent the dialog stays above; `filters` and `location` (nullptr: none) need to live only
// until the call returns.
void showZenityDialog(bool save, SDL_DialogFileCallback callback, void* userdata,
                      SDL_Window* window, const SDL_DialogFileFilter* filters, int filterCount,
                      const char* location);

// Ends every zenity dialog that is still open: SIGTERM, a short wait, then SIGKILL. Returns once
// each has been reaped and its callback has returned. Any thread but a dialog callback's; safe to
// call again, and with no dialog open.
void endFileDialogs();
