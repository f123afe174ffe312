// Internal to the shell: the record that travels with one file dialog from App::dialog through
// SDL3 to dialogCallback. Tests hand such records to the callback themselves.
#pragma once

#include <memory>
#include <string>

#include "app/app.h"

// The callback's user data: made by App::dialog, freed by dialogCallback.
struct Request {
    std::shared_ptr<App::Mailbox> mailbox; // keeps the mailbox alive for a late callback
    App::DialogKind kind = App::OpenVideo;
    std::string defaultLocation; // the save dialog's suggestion; SDL3 reads it until the end
};
