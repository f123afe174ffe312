// The zenity file dialogs of a process under test, seen from outside as a user and the system see
// them: the dialog process a program started (found in /proc), its command line and signal
// state, whether its window is on the display, and a path typed into it with xdotool.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/types.h>

namespace apptest {

// The zenity that process `parent` started last and that still exists (a zombie too), or -1.
// Only a child of `parent` counts: other tests on the machine may have dialogs of their own.
inline pid_t zenityOf(pid_t parent) {
    pid_t found = -1;
    unsigned long long newest = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue; // not a process
        std::string stat;
        std::getline(std::ifstream(entry.path() / "stat"), stat); // "" once it has gone
        // "pid (comm) state ppid ..." with the start time 19 fields after the state.
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos ||
            stat.substr(open + 1, close - open - 1) != "zenity")
            continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        std::vector<std::string> values;
        while (fields >> field)
            values.push_back(field);
        if (values.size() < 20 || std::stoi(values[1]) != parent)
            continue;
        const unsigned long long started = std::stoull(values[19]);
        if (found < 0 || started >= newest) {
            found = std::stoi(stat);
            newest = started;
        }
    }
    return found;
}

// The arguments of process `pid`, the program's name first; empty when it has ended.
inline std::vector<std::string> commandLine(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0'))
        args.push_back(arg);
    return args;
}

// The value of one line of /proc/<pid>/status ("SigBlk" gives "0000000000000000" for no blocked
// signal); empty when there is no such process.
inline std::string statusField(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0)
            return line.substr(line.find_first_not_of(" \t", name.size() + 1));
    return "";
}

// Whether process `pid` exists, as a zombie too.
inline bool exists(pid_t pid) {
    return std::filesystem::exists("/proc/" + std::to_string(pid));
}

// Whether a zenity window is shown on $DISPLAY.
inline bool zenityShown() {
    return std::system("xdotool search --onlyvisible --class zenity >/dev/null 2>&1") == 0;
}

// Types `path` into the visible zenity file chooser and confirms it, once the chooser is up;
// tries again while the chooser stays open (a keystroke can arrive before GTK listens).
inline void answerZenity(const std::string& path) {
    const std::string script =
        "for i in $(seq 1 200); do "
        "  W=$(xdotool search --onlyvisible --class zenity 2>/dev/null | head -1); "
        "  [ -n \"$W\" ] && break; sleep 0.1; "
        "done; [ -n \"$W\" ] || exit 1; "
        "for attempt in 1 2 3; do "
        "  sleep 0.5; xdotool windowfocus --sync \"$W\"; xdotool key --window \"$W\" ctrl+l; "
        "  sleep 0.3; xdotool key --window \"$W\" ctrl+a; "
        "  xdotool type --window \"$W\" --delay 20 '" +
        path +
        "'; sleep 0.3; xdotool key --window \"$W\" Return; "
        "  for i in $(seq 1 30); do "
        "    xdotool search --onlyvisible --class zenity >/dev/null 2>&1 || exit 0; sleep 0.1; "
        "  done; "
        "done";
    std::system(script.c_str());
}

} // namespace apptest
