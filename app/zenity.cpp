// The zenity file chooser as the program runs it (see zenity.h): the same command line as SDL3's
// own zenity dialog, a child started with the ordinary signal mask and default actions, its
// answer read on a thread of the dialog's own, and a list of the dialogs still open, so that the
// program's end can end them.
#include "app/zenity.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <SDL3/SDL_error.h>
#include <SDL3/SDL_properties.h>
#include <SDL3/SDL_thread.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// How long a dialog has to end after SIGTERM before it gets SIGKILL.
constexpr auto kTermGrace = std::chrono::seconds(1);
// While the dialog's output stays open, how often its reader looks whether zenity has ended
// anyway (a process zenity started may still hold the output).
constexpr int kExitCheckMs = 100;

// One zenity that the program started.
struct Dialog {
    pid_t pid = -1;
    // Set under Dialogs::mutex when the reader has reaped the process: from then on its pid may
    // name another process, and nothing may signal it.
    bool reaped = false;
    bool answered = false; // the callback has returned; the reader is about to end
    std::thread reader;
};

struct Dialogs {
    std::mutex mutex;
    std::condition_variable reaped;            // a dialog's process was reaped
    std::vector<std::shared_ptr<Dialog>> open; // started and whose reader was not joined yet
};

Dialogs& dialogs() {
    // Never destroyed: a program that ends without endFileDialogs (exit() from a library) must not
    // destroy a reader thread that still runs.
    static Dialogs* all = new Dialogs;
    return *all;
}

// "Video files" with "mp4;avi" as zenity's filter argument "--file-filter=Video files | *.mp4
// *.avi". Zenity takes "|" as the separator, so a "|" in the label becomes "/" as SDL3 makes it.
// "*" stays "*", so that "All files" lists files without an extension too.
std::string filterArgument(const SDL_DialogFileFilter& filter) {
    std::string name = filter.name != nullptr ? filter.name : "";
    std::replace(name.begin(), name.end(), '|', '/');
    const std::string pattern = filter.pattern != nullptr ? filter.pattern : "";
    std::string list;
    if (pattern == "*") {
        list = "*";
    } else {
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = pattern.find(';', start);
            list += (list.empty() ? "*." : " *.") + pattern.substr(start, end - start);
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
    }
    return "--file-filter=" + name + " | " + list;
}

// SDL3's zenity command line, for a dialog without a title or button labels of its own.
std::vector<std::string> arguments(bool save, SDL_Window* window,
                                   const SDL_DialogFileFilter* filters, int filterCount,
                                   const char* location) {
    std::vector<std::string> args = {"zenity", "--file-selection", "--separator=\n"};
    if (save)
        args.insert(args.end(), {"--save", "--confirm-overwrite"});
    if (location != nullptr)
        args.insert(args.end(), {"--filename", location});
    // Modal to the window and kept above it: only an X11 window has an id zenity can take.
    const SDL_PropertiesID properties = window != nullptr ? SDL_GetWindowProperties(window) : 0;
    if (const auto id = SDL_GetNumberProperty(properties, SDL_PROP_WINDOW_X11_WINDOW_NUMBER, 0);
        id != 0) {
        char handle[32];
        std::snprintf(handle, sizeof handle, "0x%llx", static_cast<unsigned long long>(id));
        args.insert(args.end(), {"--modal", "--attach", handle});
    }
    for (int i = 0; filters != nullptr && i < filterCount; ++i)
        args.push_back(filterArgument(filters[i]));
    return args;
}

// The program's environment, with the exit codes that SDL3 gives zenity, which recent versions
// take from there: 0 chosen, 1 cancelled, 2 anything else.
std::vector<std::string> environment() {
    const std::pair<std::string, const char*> codes[] = {
        {"ZENITY_OK", "0"},    {"ZENITY_CANCEL", "1"}, {"ZENITY_ESC", "1"},
        {"ZENITY_EXTRA", "2"}, {"ZENITY_ERROR", "2"},  {"ZENITY_TIMEOUT", "2"},
    };
    std::vector<std::string> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string variable = *entry;
        if (std::none_of(std::begin(codes), std::end(codes), [&](const auto& code) {
                return variable.rfind(code.first + "=", 0) == 0;
            }))
            env.push_back(variable);
    }
    for (const auto& [name, value] : codes)
        env.push_back(name + "=" + value);
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> list;
    for (std::string& s : strings)
        list.push_back(s.data());
    list.push_back(nullptr);
    return list;
}

// Starts zenity with `args`, its standard output into `output` (-1: /dev/null), its input and
// error output on /dev/null. Returns posix_spawn's error number, 0 on success.
int spawn(std::vector<std::string> args, int output, pid_t& pid) {
    std::vector<std::string> env = environment();
    std::vector<char*> argv = pointers(args), envp = pointers(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (output >= 0)
        posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Nothing of the program's stays open in the dialog, whatever was opened without
    // close-on-exec: the dialog would otherwise keep a lost X connection or a file alive.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Whichever thread asks, the dialog starts as from a shell: no signal blocked, every signal
    // with its default action. Threads started by SDL3 block SIGINT, SIGTERM and SIGHUP, and
    // ignored signals would be passed on too; either way the dialog would not end when told to.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int error = posix_spawnp(&pid, "zenity", &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error;
}

// Reads everything the dialog writes until it ends. A process that zenity started may keep the
// output open after zenity has ended, so its end is looked for as well.
std::string readUntilEnded(int fd, pid_t pid) {
    std::string output;
    bool ended = false;
    for (;;) {
        pollfd ready = {fd, POLLIN, 0};
        const int count = poll(&ready, 1, ended ? 0 : kExitCheckMs);
        if (count > 0) {
            char buffer[4096];
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got > 0)
                output.append(buffer, static_cast<std::size_t>(got));
            else if (got == 0 || errno != EINTR)
                break;
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (ended || count < 0)
            break; // all it wrote before its end has been read
        // Without reaping: the process stays a zombie until reaped under the lock below. Where
        // the system reaps children itself (SIGCHLD ignored) there is none to wait for.
        siginfo_t info = {};
        ended = waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 ? info.si_pid == pid
                                                                            : errno == ECHILD;
    }
    return output;
}

// The dialog's thread: its answer, then the callback, as SDL3's zenity thread gives it.
void answer(const std::shared_ptr<Dialog>& dialog, int fd, SDL_DialogFileCallback callback,
            void* userdata) {
    const std::string output = readUntilEnded(fd, dialog->pid);
    close(fd);
    siginfo_t info = {};
    while (waitid(P_PID, dialog->pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    int status = 0;
    bool seen = false;
    {
        std::lock_guard<std::mutex> lock(dialogs().mutex);
        seen = waitpid(dialog->pid, &status, 0) == dialog->pid;
        dialog->reaped = true;
    }
    dialogs().reaped.notify_all();

    // Zenity writes a path only when one was chosen; where its exit status was not seen (the
    // system reaped it), that tells the answer.
    const bool chosen = seen ? WIFEXITED(status) && WEXITSTATUS(status) == 0 : !output.empty();
    // Cancelled, or ended by a signal: the user's kill, or the program's own end.
    const bool cancelled =
        seen ? (WIFEXITED(status) && WEXITSTATUS(status) == 1) || WIFSIGNALED(status)
             : output.empty();
    if (chosen) {
        // One path a line; the line break after the last is no empty path.
        std::vector<std::string> paths;
        std::size_t start = 0;
        while (start < output.size()) {
            const std::size_t end = std::min(output.find('\n', start), output.size());
            paths.push_back(output.substr(start, end - start));
            start = end + 1;
        }
        std::vector<const char*> list;
        for (const std::string& path : paths)
            list.push_back(path.c_str());
        list.push_back(nullptr);
        callback(userdata, list.data(), -1);
    } else if (cancelled) {
        const char* const none[] = {nullptr};
        callback(userdata, none, -1);
    } else {
        SDL_SetError("Could not run zenity: exit code %d", WEXITSTATUS(status));
        callback(userdata, nullptr, -1);
    }
    // The error text above lives in SDL3's storage for this thread, which SDL3 did not start.
    SDL_CleanupTLS();
    std::lock_guard<std::mutex> lock(dialogs().mutex);
    dialog->answered = true;
}

// Joins the threads of dialogs that have answered.
void joinAnswered() {
    std::vector<std::shared_ptr<Dialog>> answered;
    {
        std::lock_guard<std::mutex> lock(dialogs().mutex);
        auto& open = dialogs().open;
        const auto done = std::stable_partition(
            open.begin(), open.end(), [](const auto& dialog) { return !dialog->answered; });
        answered.assign(done, open.end());
        open.erase(done, open.end());
    }
    for (const auto& dialog : answered)
        dialog->reader.join();
}

} // namespace

bool zenityAvailable() {
    static std::atomic<bool> found{false};
    if (found)
        return true;
    pid_t pid = -1;
    int status = 0;
    if (spawn({"zenity", "--version"}, -1, pid) != 0)
        return false;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    found = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return found;
}

void showZenityDialog(bool save, SDL_DialogFileCallback callback, void* userdata,
                      SDL_Window* window, const SDL_DialogFileFilter* filters, int filterCount,
                      const char* location) {
    joinAnswered();
    std::vector<std::string> args = arguments(save, window, filters, filterCount, location);
    int output[2];
    int error = pipe2(output, O_CLOEXEC) == 0 ? 0 : errno;
    if (error == 0) {
        // Started and listed under the lock, so that endFileDialogs on another thread either
        // finds the dialog or runs before it exists.
        std::lock_guard<std::mutex> lock(dialogs().mutex);
        auto dialog = std::make_shared<Dialog>();
        error = spawn(std::move(args), output[1], dialog->pid);
        close(output[1]);
        if (error == 0) {
            dialog->reader = std::thread(answer, dialog, output[0], callback, userdata);
            pthread_setname_np(dialog->reader.native_handle(), "file dialog");
            dialogs().open.push_back(std::move(dialog));
            return;
        }
        close(output[0]);
    }
    SDL_SetError("Could not run zenity: %s", std::strerror(error));
    callback(userdata, nullptr, -1);
}

void endFileDialogs() {
    Dialogs& all = dialogs();
    std::vector<std::shared_ptr<Dialog>> ending;
    {
        std::unique_lock<std::mutex> lock(all.mutex);
        ending.swap(all.open);
        const auto allReaped = [&] {
            return std::all_of(ending.begin(), ending.end(),
                               [](const auto& dialog) { return dialog->reaped; });
        };
        const auto signalAll = [&](int signal) {
            for (const auto& dialog : ending)
                if (!dialog->reaped)
                    kill(dialog->pid, signal);
        };
        signalAll(SIGTERM);
        if (!all.reaped.wait_for(lock, kTermGrace, allReaped)) {
            signalAll(SIGKILL);
            all.reaped.wait(lock, allReaped);
        }
    }
    for (const auto& dialog : ending)
        dialog->reader.join();
}
