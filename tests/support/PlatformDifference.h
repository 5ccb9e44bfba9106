// Marks for a test that states Windows behaviour where a platform it runs on behaves otherwise.
// Each skips the rest of the test with its reason in the output, on that platform only, so that
// the difference is counted and read, never hidden:
//   STAND_IN_DIFFERS(why)  the Linux stand-in differs from Windows, by design (why)
//   WINE_DEVIATION(why)    wine differs from Windows (why); seen at run time, so the same
//                          program still checks the case on a real Windows machine
#pragma once

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

namespace testenv {

// Under wine, ntdll exports wine_get_version; Windows' ntdll has no such export.
inline bool UnderWine() {
#ifdef _WIN32
    static const bool wine = [] {
        HMODULE ntdll = GetModuleHandleA("ntdll.dll");
        return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return wine;
#else
    return false;
#endif
}

}  // namespace testenv

#ifdef _WIN32
#define STAND_IN_DIFFERS(why) static_cast<void>(0)
#define WINE_DEVIATION(why)        \
    if (!::testenv::UnderWine()) { \
    } else                         \
        GTEST_SKIP() << "wine deviation: " << why
#else
#define STAND_IN_DIFFERS(why) GTEST_SKIP() << "stand-in differs: " << why
#define WINE_DEVIATION(why) static_cast<void>(0)
#endif
