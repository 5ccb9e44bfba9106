// The regular-file test on Windows: the runtime's _wfsopen and _fstat, by the file's wide name.
#include <share.h>
#include <sys/stat.h>

#include <cwchar>
#include <string>

#include "platform/crtfile.h"
#include "platform/windows.h"
#include "platform/windows/console/WideName.h"

namespace qplat {

std::FILE* OpenRegularFile(const char* path) {
    if (path == nullptr || *path == '\0') {
        return nullptr;
    }
    // Device names ("COM1", "NUL", "CON", "\\.\pipe\x") are refused before anything opens them:
    // opening a serial port moves its modem lines, a console or a pipe could hold the caller.
    // Windows names them all in the device namespace once the path is made full.
    const std::wstring name = WideName(path);
    wchar_t full[MAX_PATH * 4];
    const DWORD length = GetFullPathNameW(name.c_str(), MAX_PATH * 4, full, nullptr);
    if (length == 0 || length >= MAX_PATH * 4) {
        return nullptr;
    }
    if (std::wcsncmp(full, L"\\\\.\\", 4) == 0) {
        return nullptr;
    }
    // Others may go on reading and writing it: the image is read once, at once.
    std::FILE* file = _wfsopen(name.c_str(), L"rb", _SH_DENYNO);
    if (file == nullptr) {
        return nullptr;
    }
    struct _stat64 info {};
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (_fstat64(_fileno(file), &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG ||
        GetFileType(handle) != FILE_TYPE_DISK) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

}  // namespace qplat
