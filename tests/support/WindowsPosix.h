// The few POSIX calls the test environment makes, over the Windows runtime's own.
#pragma once

#ifdef _WIN32
#include <direct.h>
#include <stdlib.h>

#include <cstring>

inline int setenv(const char* name, const char* value, int) {
    return _putenv_s(name, value);
}

// An empty value removes the variable from the process's environment.
inline int unsetenv(const char* name) {
    return _putenv_s(name, "");
}

inline int mkdir(const char* path, int) {
    return _mkdir(path);
}

// `pattern` ends in XXXXXX, as for POSIX mkdtemp.
inline char* mkdtemp(char* pattern) {
    const std::size_t size = std::strlen(pattern) + 1;
    char* const original = static_cast<char*>(_alloca(size));
    std::memcpy(original, pattern, size);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::memcpy(pattern, original, size);
        if (_mktemp_s(pattern, size) != 0) {
            return nullptr;
        }
        if (_mkdir(pattern) == 0) {
            return pattern;
        }
    }
    return nullptr;
}
#endif
