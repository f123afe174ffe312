// What reaches the program's terminal: its own messages, one to a line.
#include <string>

#include "app/app.h"

std::string logLine(const std::string& message) {
    std::string line;
    bool lineBreak = false; // a run of line breaks is waiting to become one separator
    for (char c : message) {
        if (c == '\n' || c == '\r') {
            lineBreak = true;
            continue;
        }
        if (lineBreak && !line.empty())
            line += " | ";
        lineBreak = false;
        line += c;
    }
    return line;
}
