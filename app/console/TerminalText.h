// Text from outside the program (an adapter's USB strings, link and file names, port names given
// on the command line, names of other processes) on its way to a terminal. A terminal obeys the
// control characters in what it is sent: ESC [2J clears the screen, ESC ] 0;... BEL retitles
// the window, a newline starts a line that looks like one of ours. Every text line the console
// writes passes what it did not make itself through this; JSON escapes by itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// What the console may send a terminal: UTF-8, or ASCII alone where the locale's character set
// is not UTF-8 (LANG=C, a serial console), which would show UTF-8 as rows of stray bytes.
enum class TerminalCharset { kUtf8, kAscii };

// The console's character set: UTF-8 until main sets it from the locale (before any other thread
// starts).
TerminalCharset ConsoleCharset();
void SetConsoleCharset(TerminalCharset charset);

// `text` with every control character written out instead of sent: C0 as \n, \r, \t or \xHH
// (ESC is \x1b), DEL as \x7f, the C1 controls U+0080 ... U+009F as \u0080 ... \u009f, and each
// byte that is not part of valid UTF-8 as \xHH. Everything else, valid UTF-8 of any script
// among it, stays as it is; for an ASCII terminal every byte beyond ASCII is written \xHH
// instead (a C1 control too), so that a name reads as the bytes the shell would take for it.
// Backslashes stay, so that a Windows device name reads as given and a text that has been
// through this once comes through again unchanged.
std::string SafeForTerminal(std::string_view text, TerminalCharset charset = ConsoleCharset());

// A diagnostic under the program's name, as the shell's tools write them: "qintara-upgrade:
// receipts: ..." for `text` "receipts: ...". The name is the one main was started by
// ("qintara-upgrade" until it sets it, before any other thread starts).
std::string Diagnostic(std::string_view text);
void SetProgramName(std::string name);

// One of the program's own texts that has a Chinese form: "等待响应 (waiting for the device)"
// where the console writes UTF-8, its English alone ("waiting for the device") where it writes
// ASCII.
std::string Bilingual(std::string_view chinese, std::string_view english);

// The length of the valid UTF-8 sequence at `at` (1 ... 4) and its code point, or 0 when the
// bytes there are none: a stray continuation byte, a sequence cut short, an overlong form, a
// surrogate or a value above U+10FFFF.
std::size_t Utf8SequenceAt(std::string_view text, std::size_t at, char32_t* codePoint);
