// Runs the pellorin program itself as a child process, as a user's shell would, and collects
// how it ended and both output streams. The child inherits the environment, optionally without
// any display, so a command line that wrongly went on to start SDL3 would show it. In the
// sanitizer builds that environment makes every sanitizer report end the child with an exit code
// of its own, which fails the calling test here, whatever the test itself checks.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/fixtures.h"
#include "tests/support/x_display.h"

namespace apptest {

// The exit code of a process that a sanitizer stopped or found leaking (tests/CMakeLists.txt
// sets it in the tests' environment). ASan and UBSan would otherwise end with 1, the code the
// program gives for its own failures, and a memory error could pass for an expected failure.
constexpr int kSanitizerExitCode = PELLORIN_SANITIZER_EXIT_CODE;

struct Outcome {
    int exitCode = -1;       // -1 when the program did not exit (a signal ended it)
    int signal = 0;          // the signal that ended it; SIGKILL when it did not end in time
    bool coreDumped = false; // the signal left a core dump
    std::string out;         // standard output
    std::string err;         // standard error
};

// For a failing check's message: how it ended and both streams, so that a failure says why.
inline std::ostream& operator<<(std::ostream& os, const Outcome& outcome) {
    return os << "exit code " << outcome.exitCode << ", signal " << outcome.signal
              << (outcome.coreDumped ? " (core dumped)" : "") << "\nstandard output:\n"
              << outcome.out << "\nstandard error:\n"
              << outcome.err;
}

// What a test does to the running program once its moment has come; true when it is done, false
// to be asked again 20 ms later.
using Action = std::function<bool(pid_t)>;

// Closes the program's window as a user does with the window's close button; not done while the
// window does not exist yet.
inline bool closeWindow(pid_t pid) {
    return fixtures::closeWindowOf(pid);
}

// Sends `signal` to the program.
inline Action sendSignal(int signal) {
    return [signal](pid_t pid) { return kill(pid, signal) == 0; };
}

// `args` follow the program name. `display` false removes DISPLAY and WAYLAND_DISPLAY. `when`,
// when given, is asked every 20 ms with the program's process id; once it says yes, `act` is
// done to the program: by default its window is closed.
inline Outcome runProgram(const std::vector<std::string>& args, bool display,
                          const std::filesystem::path& workDir = {}, int timeoutSeconds = 120,
                          const std::function<bool(pid_t)>& when = {},
                          const Action& act = closeWindow) {
    fixtures::TempDir streams;
    const std::string outPath = (streams / "out").string();
    const std::string errPath = (streams / "err").string();
    std::vector<char*> argv;
    std::string program = PELLORIN_PROGRAM;
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (std::string& arg : copies)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        if (!display) {
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
        }
        if (!workDir.empty() && chdir(workDir.c_str()) != 0)
            _exit(127);
        // As a shell starts a job in the foreground: the stop signals with their default action,
        // whatever the test runner ignores (nohup), since the program keeps an ignored one so.
        for (const int stop : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            signal(stop, SIG_DFL);
        execv(argv[0], argv.data());
        _exit(127);
    }
    Outcome outcome;
    int status = 0;
    bool due = false, done = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (true) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            break;
        if (when && !due)
            due = when(pid);
        if (due && !done)
            done = act(pid);
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    outcome.coreDumped = WIFSIGNALED(status) && WCOREDUMP(status);
    outcome.out = fixtures::readText(outPath);
    outcome.err = fixtures::readText(errPath);
    if (outcome.exitCode == kSanitizerExitCode)
        ADD_FAILURE() << "A sanitizer stopped " << program << " (exit code " << kSanitizerExitCode
                      << "):\n"
                      << outcome.err;
    return outcome;
}

} // namespace apptest
