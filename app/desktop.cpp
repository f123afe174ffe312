// The desktop around the window: the run folder's path on the clipboard, and the folder opened
// in the desktop's file manager through xdg-open, started as the program starts zenity (no signal
// blocked, default actions, nothing of the program's left open) and reaped on a thread of its own,
// so that the frame loop never waits for it.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <SDL3/SDL_clipboard.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "analysis/stop_signals.h"
#include "app/app.h"

extern char** environ;

namespace {

// Starts `xdg-open folder` with its standard streams on /dev/null; posix_spawnp's error number,
// 0 when it started.
int spawnOpener(const std::string& folder, pid_t& pid) {
    std::string program = "xdg-open", argument = folder;
    char* argv[] = {program.data(), argument.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The file manager may live on after the program: it must hold none of its files or its
    // display connection.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // As from a shell, whatever thread asks: threads that SDL3 started block the stop signals,
    // and the program's ignored signals would be passed on.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int error = posix_spawnp(&pid, "xdg-open", &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error;
}

} // namespace

void App::copyRunFolder() {
    if (finishedRunFolder.empty())
        return;
    // The clipboard takes UTF-8 only: a name in another encoding goes there as the window shows
    // it ("caf\xe9_analysis").
    if (SDL_SetClipboardText(analysis::logLine(finishedRunFolder).c_str()))
        copiedFolder = finishedRunFolder;
}

void App::openRunFolder() {
    if (finishedRunFolder.empty())
        return;
    const std::string folderLine = "\nRun folder: " + finishedRunFolder;
    pid_t pid = -1;
    if (const int error = spawnOpener(finishedRunFolder, pid); error != 0) {
        state.error = error == ENOENT
                          ? "No file manager was found to open the run folder (xdg-open is not "
                            "installed)." +
                                folderLine
                          : std::string("The file manager could not be started: ") +
                                std::strerror(error) + "." + folderLine;
        return;
    }
    // xdg-open ends once it has handed the folder over (or found nothing to hand it to); its
    // exit code then tells the user whether it worked. Detached: the program may end first, and
    // the file manager's own start is not the program's to wait for.
    std::thread([pid, box = mailbox, folderLine] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            return;
        const std::string how = WIFEXITED(status)
                                    ? "exit code " + std::to_string(WEXITSTATUS(status))
                                    : "signal " + std::to_string(WTERMSIG(status));
        {
            std::lock_guard<std::mutex> lock(box->mutex);
            box->failures.push_back("The file manager could not open the run folder (xdg-open "
                                    "ended with " +
                                    how + ")." + folderLine);
        }
        analysis::wake();
    }).detach();
}
