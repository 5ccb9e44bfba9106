// The folder of COMn links that the COM device map reads: a link "COM7" to a pty makes that pty
// the system's COM7.
#pragma once

#include <string>

namespace devsim {

// $QINTARA_PORTS_DIR, else $XDG_RUNTIME_DIR/qintara/ports, else ~/.local/share/qintara/ports.
std::string DefaultPortsDir();

// Creates (with its parents) the folder and the link dir/COM<number> -> target. A dangling link of
// that name is replaced (a simulator that died left it); anything else there is kept and the call
// fails. On failure `error` says why.
bool CreatePortLink(const std::string& dir, int number, const std::string& target,
                    std::string& error);

// Removes dir/COM<number> if it still points at `target`.
void RemovePortLink(const std::string& dir, int number, const std::string& target);

// "COM7" or "7" -> 7; 0 for anything else or a number outside 1 ... 1024.
int ParseComNumber(const std::string& text);

}  // namespace devsim
