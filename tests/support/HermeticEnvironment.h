// Every test runs in folders of its own: a home, a runtime folder and a ports folder made for it
// and removed after it. What the user keeps in theirs (a link to a running simulator, say), what
// an earlier test left behind and the machine's own serial devices then change no result, and a
// test passes alone, in any order and beside other runs of the same suite.
#pragma once

#include <string>

namespace testenv {

struct Folders {
    std::string home;     // $HOME (the XDG_*_HOME variables are unset, so they fall under it)
    std::string runtime;  // $XDG_RUNTIME_DIR, mode 0700
    std::string ports;    // $QINTARA_PORTS_DIR, empty (and QINTARA_NO_SYSTEM_PORTS=1)
};

// Points the environment at fresh folders now and gives every test fresh ones of its own, so
// child processes inherit them too. Call once in main, before anything reads the environment
// (before QApplication, for Qt) and before RUN_ALL_TESTS. The folders are removed at exit.
void InstallHermeticEnvironment();

// The folders the environment points at now: the running test's, else the process's own.
const Folders& Current();

}  // namespace testenv
