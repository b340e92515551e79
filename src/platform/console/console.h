// The console: which terminal the screen and keyboard use, plain lines without one, and the beep.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "platform/console/screen.h"

namespace tvx {

// What a descriptor or a path is, so that the console can tell the line from
// a terminal however either was named: a terminal or other character device
// by its device number (a descriptor opened through /dev/tty by the terminal
// behind it), anything else (a socket, a pipe, a file) by its file system
// device and inode.
struct LineIdentity {
    bool CharacterDevice = false;
    dev_t SpecialDevice = 0; // CharacterDevice: the device number
    dev_t Device = 0;        // otherwise: the file system and inode
    ino_t Inode = 0;
};

bool SameObject(const LineIdentity& a, const LineIdentity& b);
// Empty when the descriptor is closed or the path does not exist. A pseudo-
// terminal master descriptor also yields its slave, since screen bytes on the
// slave would reach the line as input. A path is only looked at, never opened
// (a serial port's modem lines stay as they are), except /dev/tty, which is
// opened to learn which terminal it stands for.
std::vector<LineIdentity> IdentitiesOfDescriptor(int descriptor);
std::vector<LineIdentity> IdentitiesOfPath(const std::string& path);
// Everything any TVX_COM1 to TVX_COM36 names (an unset one names /dev/ttyS<n-1>):
// "stdio" is descriptors 0 and 1, "fd:R,W" its descriptors, a path its device.
std::vector<LineIdentity> LineIdentitiesFromEnvironment();

// Whether a locale uses UTF-8: the first of LC_ALL, LC_CTYPE and LANG that is
// set and not empty decides; it does when it names "UTF-8" or "utf8" in any
// letter case. Null stands for an unset variable.
bool LocaleIsUtf8(const char* lcAll, const char* lcCtype, const char* lang);
bool EnvironmentLocaleIsUtf8();

// How the console starts; the defaults are the program's, tests choose their
// own descriptors and line.
struct ConsoleOptions {
    int OutputDescriptor = 1; // the terminal when it is one and not the line
    int InputDescriptor = 0;  // the keyboard when it is that same terminal
    int ErrorDescriptor = 2;  // plain lines when there is no terminal
    // The fallback terminal; empty for none.
    std::string ControllingTerminalPath = "/dev/tty";
    std::vector<LineIdentity> Line;
    bool Utf8 = false;
    // Runs the exit chain on stop signals (the exit chain's handlers), gives
    // the terminal back while the program is suspended (Ctrl-Z) and follows
    // the terminal's size when it changes (SIGWINCH).
    bool InstallSignalHandlers = true;
};
// The program's options: standard descriptors, every TVX_COM<n> as the line,
// UTF-8 from the locale.
ConsoleOptions ProgramConsoleOptions();

// Chooses the terminal: the output descriptor if it is a terminal and not the
// line, else the controlling terminal if it opens and is not the line, else
// none. Puts that terminal in non-canonical, no-echo mode (when the program
// is in its foreground) and puts on the exit chain a procedure that renders
// the screen once more, leaves the terminal's cursor below it (Screen::Leave)
// and gives the terminal its mode back.
void ConsoleStart();
void ConsoleStart(const ConsoleOptions& options);
// What the exit procedure does, for tests that start the console again:
// final render, cursor below the screen, terminal mode restored, descriptors
// of its own closed.
void ConsoleStop();

bool HasTerminal();
// Whether the keyboard reads the terminal (a terminal may be write-only).
bool HasKeyboard();
// Writes at the screen's cursor; without a terminal also to the error
// descriptor as plain text, unless that is the line: then nowhere.
void ShowText(std::string_view text);
void ShowLine(std::string_view text = {});
// Renders what changed, now.
void FlushScreen();
// BEL to the terminal (never to the error descriptor), then a 250 ms wait,
// which happens with or without a terminal.
void Beep();

} // namespace tvx
