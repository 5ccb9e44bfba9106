// Text from outside the program (an adapter's USB strings, link and file names, port names given
// on the command line, names of other processes) on its way to a terminal. A terminal obeys the
// control characters in what it is sent: ESC [2J clears the screen, ESC ] 0;... BEL retitles
// the window, a newline starts a line that looks like one of ours. Every text line the console
// writes passes what it did not make itself through this; JSON escapes by itself.
#pragma once

#include <string>
#include <string_view>

// `text` with every control character written out instead of sent: C0 as \n, \r, \t or \xHH
// (ESC is \x1b), DEL as \x7f, the C1 controls U+0080 ... U+009F as \u0080 ... \u009f, and each
// byte that is not part of valid UTF-8 as \xHH. Everything else, valid UTF-8 of any script
// among it, stays as it is. Backslashes stay too, so that a Windows device name reads as given
// and a text that has been through this once comes through again unchanged.
std::string SafeForTerminal(std::string_view text);
