// A new file written whole, never over another: a temporary file beside it, flushed, then moved
// to its name only if that name is free.
#include <string>

#include "platform/crtfile.h"
#include "platform/windows.h"
#include "platform/windows/console/WideName.h"

namespace qplat {

namespace {

std::string Reason(const std::string& path, DWORD code) {
    return path + ": cannot be written (error " + std::to_string(code) + ")";
}

}  // namespace

// Only kFailed fills *error, which must then point to a string; kExists and kWritten leave it
// alone. A size of 0 skips the write loop and yields an empty file.
NewFileResult WriteNewFile(const char* path, const void* data, std::size_t size,
                           std::string* error) {
    const std::string target = path;
    const std::wstring wideTarget = WideName(path);
    // An early answer that spares the writing; the move below still decides, since the name can be
    // taken in between.
    if (GetFileAttributesW(wideTarget.c_str()) != INVALID_FILE_ATTRIBUTES) {
        return NewFileResult::kExists;
    }
    // For "a.bin", process 12 and thread 34 this gives "a.bin.12-34.tmp": the same directory, so
    // the move stays a rename, and a different name for each concurrent writer.
    std::string temporary = target;
    temporary += ".";
    temporary += std::to_string(GetCurrentProcessId());
    temporary += "-";
    temporary += std::to_string(GetCurrentThreadId());
    temporary += ".tmp";
    const std::wstring wideTemporary = WideName(temporary.c_str());
    const HANDLE file = CreateFileW(wideTemporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = Reason(temporary, GetLastError());
        return NewFileResult::kFailed;
    }
    const char* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    bool ok = true;
    while (ok && done < size) {
        DWORD written = 0;
        // WriteFile counts in a DWORD, so a larger std::size_t must be split: 2.5 GiB goes out as
        // 1, 1 and 0.5 GiB.
        const DWORD piece = static_cast<DWORD>(size - done > (1u << 30) ? (1u << 30) : size - done);
        ok = WriteFile(file, bytes + done, piece, &written, nullptr) && written > 0;
        done += written;
    }
    ok = ok && FlushFileBuffers(file);
    // Read before CloseHandle and DeleteFileW, which can overwrite the thread's last error.
    const DWORD writeError = ok ? 0 : GetLastError();
    // Opened with no sharing, the file can be neither deleted nor moved until this handle is
    // closed.
    CloseHandle(file);
    if (!ok) {
        DeleteFileW(wideTemporary.c_str());
        *error = Reason(target, writeError);
        return NewFileResult::kFailed;
    }
    // Without MOVEFILE_REPLACE_EXISTING the move fails if another writer took the name first.
    if (!MoveFileExW(wideTemporary.c_str(), wideTarget.c_str(), MOVEFILE_WRITE_THROUGH)) {
        const DWORD code = GetLastError();
        DeleteFileW(wideTemporary.c_str());
        if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) {
            return NewFileResult::kExists;
        }
        *error = Reason(target, code);
        return NewFileResult::kFailed;
    }
    return NewFileResult::kWritten;
}

}  // namespace qplat
