// Why a port did not open, on Windows: the system's error for it, as the opener noted it. A COM
// port is opened for one handle at a time, so "access denied" there means another program (or
// this one) has it.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/devmap.h"
#include "platform/open_failure.h"
#include "platform/windows.h"

namespace qplat {

namespace {

std::string SystemText(DWORD error) {
    char* text = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string out = length != 0 && text != nullptr ? std::string(text, length) : std::string();
    LocalFree(text);
    while (!out.empty() &&
           (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
        out.pop_back();
    }
    return out.empty() ? "error " + std::to_string(error) : out;
}

OpenFailureKind KindOf(DWORD error) {
    switch (error) {
        case ERROR_SUCCESS:
            return OpenFailureKind::kNone;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
            return OpenFailureKind::kNoSuchPort;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_BUSY:
            return OpenFailureKind::kInUse;
        case ERROR_DEV_NOT_EXIST:
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_DEVICE_REMOVED:
        case ERROR_GEN_FAILURE:
        case ERROR_NOT_READY:
            return OpenFailureKind::kGone;
        case ERROR_INVALID_FUNCTION:
        case ERROR_NOT_SUPPORTED:
            return OpenFailureKind::kNotSerial;
        default:
            return OpenFailureKind::kOther;
    }
}

std::string FailureSentence(const std::string& who, const OpenFailure& f) {
    switch (f.kind) {
        case OpenFailureKind::kNone:
            return who + " can be opened";
        case OpenFailureKind::kNoSuchPort:
            return who + ": no such port";
        case OpenFailureKind::kGone:
            return who + ": the device is gone (unplugged?)";
        case OpenFailureKind::kNotSerial:
            return who + " is not a serial device";
        case OpenFailureKind::kOwnTerminal:
            return who + " is this program's own console, not a device";
        case OpenFailureKind::kPermissionDenied:
            return who + ": access denied";
        case OpenFailureKind::kInUse:
            return who + " is in use by another program (Windows lets one program open a port)";
        case OpenFailureKind::kOther:
            break;
    }
    return who + ": " + SystemText(f.error);
}

OpenFailure Classified(const std::string& device, DWORD error) {
    OpenFailure f;
    f.kind = KindOf(error);
    f.error = error;
    f.device = device;
    return f;
}

// The last failed open of each COM number in this process, by whichever thread made it.
std::mutex& NotesLock() {
    static std::mutex lock;
    return lock;
}

std::map<int, DWORD>& Notes() {
    static std::map<int, DWORD> notes;
    return notes;
}

std::optional<DWORD> NotedFailure(int number) {
    std::lock_guard lock(NotesLock());
    const auto found = Notes().find(number);
    if (found == Notes().end())
        return std::nullopt;
    return found->second;
}

}  // namespace

OpenFailure DescribeOpenError(const std::string& device, DWORD error, int errnoValue) {
    OpenFailure f = Classified(device, error);
    f.errnoValue = errnoValue;
    f.message = FailureSentence(device, f);
    return f;
}

OpenFailure DescribeOpenFailure(const std::string& name, const std::string& shownAs) {
    const std::string who = shownAs.empty() ? name : shownAs;
    const int number = devmap::ParseComName(name);
    auto phrased = [&](OpenFailure f) {
        f.message = FailureSentence(who, f);
        return f;
    };
    if (number != 0) {
        const std::string device = "\\\\.\\COM" + std::to_string(number);
        if (const auto error = NotedFailure(number))
            return phrased(Classified(device, *error));
        // No open of it failed here: all that can be told without opening it is whether the
        // system defines the port.
        char target[512];
        if (QueryDosDeviceA(("COM" + std::to_string(number)).c_str(), target, sizeof target) != 0)
            return phrased(Classified(device, ERROR_SUCCESS));
    }
    return phrased(Classified({}, ERROR_FILE_NOT_FOUND));
}

void NoteOpenResult(const std::string& name, DWORD error) {
    const int number = devmap::ParseComName(name);
    if (number == 0)
        return;
    std::lock_guard lock(NotesLock());
    if (error == ERROR_SUCCESS)
        Notes().erase(number);
    else
        Notes()[number] = error;
}

// Windows does not tell which process has a device open.
std::vector<PortHolder> OtherHoldersOf(const std::string&) {
    return {};
}

std::vector<std::vector<PortHolder>> OtherHoldersOfEach(const std::vector<std::string>& names) {
    return std::vector<std::vector<PortHolder>>(names.size());
}

// No service of Windows itself opens new serial adapters behind the user's back.
std::string UsualPortProbers() {
    return "";
}

}  // namespace qplat
