// Below the seam: what a console front-end needs from the terminal it runs in. It has no Windows
// name; each platform implements it (Linux: platform/linux/console; on Windows the console API
// and SetConsoleCtrlHandler). The calls never fail: where the platform cannot tell, they give the
// defaults stated below.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>

namespace qplat {

// Whether the stream is an interactive terminal.
bool IsTerminal(std::FILE* stream);

// The terminal's width in columns; 80 when it cannot tell.
int TerminalColumns(std::FILE* stream);

// Takes the user's locale for the character type (LC_ALL, LC_CTYPE, LANG) and tells whether its
// character set is UTF-8, so that the console writes its Chinese texts and outside text as they
// are; where it is not (LANG=C, a serial console's setting), the console writes ASCII alone.
// Call once in main, before any other thread starts. On Windows the console is written in
// UTF-16 and redirected output stays UTF-8: true there.
bool TakeUserLocale();

// The columns `codePoint` takes on a terminal: 2 for a wide character (Chinese), 0 for one that
// adds to the one before it (a combining mark) and for a control character, else 1. The same
// whatever the process's locale.
int CharacterColumns(char32_t codePoint);

// Writes `size` bytes of UTF-8 text to the stream's file, past its stdio buffer (whoever used
// stdio on the stream flushes it first), waiting as long as the file does; a console shows them
// as its characters. On a terminal the live line's sequences (ESC [ K, ESC [ n A, ESC [ n B, a
// carriage return) redraw in place. False when the file takes no more (its reader gone, a full
// disk).
bool WriteText(std::FILE* stream, const char* text, std::size_t size);

// The first call in main, before anything opens a file: standard input, output and error are made
// open (on /dev/null where they were closed), so that no port or file opened later takes their
// place and receives what is written to them; and a write to a reader that has gone away fails
// with an error instead of ending the process.
void PrepareStandardStreams();

// Ctrl-C, SIGTERM and SIGHUP call `handler` with the signal on a thread of its own instead of
// ending the process; a second one, or one while no handler is set, ends it at once with status
// 128 plus the signal (130 for Ctrl-C). The first call of this or SetTerminalResizeHandler must
// come before any other thread starts, so that every thread leaves those signals to the
// handler's thread; later calls replace the handler.
void SetInterruptHandler(std::function<void(int signal)> handler);

// Calls `handler` whenever the size of the terminal the process runs in changes, on the same
// thread as the interrupt handler; TerminalColumns then gives the new width. A change is never
// taken for an interrupt, and it interrupts no call of any other thread. The handler must return
// promptly and wait for no lock that a writer to the terminal may hold, or an interrupt would
// wait behind it. An empty handler stops the calls; once this returns the old handler is not
// running. The first-call rule of SetInterruptHandler applies.
void SetTerminalResizeHandler(std::function<void()> handler);

}  // namespace qplat
