// The text a program of Pellorin prints on a terminal or into a log: one line per message, with
// nothing in it that a terminal would act on. Shared by the window program and the batch program;
// plain text only (no SDL, no GLib), so the engine-only build has it too.
#pragma once

#include <cstdio>
#include <string>

namespace analysis {

// A message as one line of a log: each run of line breaks inside it becomes " | " and those at
// its ends are dropped, so "Failed to save mask.\nRun folder: /v/run-1" reads
// "Failed to save mask. | Run folder: /v/run-1" and one message never spans two lines. Nothing in
// the line can drive a terminal, whatever a path or an argument quoted in the message holds: the
// C0 controls and DEL become "\x1b" and the like, the C1 controls (U+0080 to U+009F) "\u009b"
// and the like, and every byte that is not part of well-formed UTF-8 "\xe9" and the like (an
// 8-bit terminal acts on 0x80 to 0x9F, and a file name in another encoding is still told apart
// byte by byte). Everything else, "é" and "日本" among it, stays as it is.
std::string logLine(const std::string& message);

// Text for the window, escaped as logLine escapes it but with its line breaks kept: a name in
// another encoding shows as "caf\xe9.avi" (Dear ImGui would swallow the byte and what follows it)
// and the result is always well-formed UTF-8, fit for the clipboard too. A "\r\n" pair, or a lone
// "\r", is one line break.
std::string shownText(const std::string& text);

// A file name that a file dialog takes as it is (GTK refuses one that is not UTF-8): every byte
// that is not part of well-formed UTF-8 read as the Latin-1 character it is in that encoding
// ("caf\xe9" gives "café"), and every control character and slash replaced by "_".
std::string suggestedFileName(const std::string& name);

// Prints `message` on `stream` as one logLine and a line break, in one write, so that lines
// printed by two threads at once never interleave. Every line a program prints goes through here.
void printLine(std::FILE* stream, const std::string& message);

// Writes `text`, which must already be safe (the live display's own escape sequences around
// escaped lines), to `stream` as it is, in one write. What printLine and this write never falls
// into the moments in which openVideo keeps a library's own printing off standard error.
void writeWhole(std::FILE* stream, const std::string& text);

} // namespace analysis
