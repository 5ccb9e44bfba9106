// The Win32 file and communication calls on serial handles.
#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/devmap.h"
#include "platform/linux/serial/CommHandle.h"
#include "platform/linux/serial/Drivers.h"
#include "platform/open_failure.h"
#include "platform/winkernel.h"

namespace qplat {

namespace {

struct LastOpenFailure {
    std::string name;
    OpenFailure failure;
};
thread_local LastOpenFailure tLastFailure;

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

std::shared_ptr<CommHandle> Port(HANDLE handle) {
    auto port = LookupHandleAs<CommHandle>(handle);
    if (!port) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return port;
}

// What a CreateFileA name stands for: a device path or "virtual:<id>"; empty when none.
std::string DeviceFor(const std::string& name, bool* isComName) {
    *isComName = false;
    std::string s = name;
    if (s.compare(0, 4, "\\\\.\\") == 0) {
        s = s.substr(4);
    }
    if (devmap::ParseComName(s) > 0) {
        *isComName = true;
        const auto entry = devmap::Resolve(s);
        return entry ? entry->device : std::string();
    }
    if (IsVirtualDeviceName(s) || (!s.empty() && s[0] == '/')) {
        return s;
    }
    return {};
}

std::string Comm(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// The process holding a lock on, or else a descriptor of, the device node; 0 when none is seen.
int FindHolder(const std::string& path) {
    struct stat node {};
    if (::stat(path.c_str(), &node) != 0) {
        return 0;
    }
    // /proc/locks: "1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF" (dev major:minor:inode).
    std::ifstream locks("/proc/locks");
    std::string line;
    char want[64];
    std::snprintf(want, sizeof want, "%02x:%02x:%lu", major(node.st_dev), minor(node.st_dev),
                  static_cast<unsigned long>(node.st_ino));
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string id, kind, mode, access, pid, where;
        if (fields >> id >> kind >> mode >> access >> pid >> where && kind == "FLOCK" &&
            where == want) {
            return std::atoi(pid.c_str());
        }
    }
    DIR* proc = ::opendir("/proc");
    if (!proc) {
        return 0;
    }
    int found = 0;
    while (dirent* p = ::readdir(proc)) {
        const int pid = std::atoi(p->d_name);
        if (pid <= 0) {
            continue;
        }
        const std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
        DIR* fds = ::opendir(fdDir.c_str());
        if (!fds) {
            continue;
        }
        while (dirent* f = ::readdir(fds)) {
            struct stat st {};
            if (f->d_name[0] != '.' && ::stat((fdDir + "/" + f->d_name).c_str(), &st) == 0 &&
                S_ISCHR(st.st_mode) && st.st_rdev == node.st_rdev) {
                found = pid;
                break;
            }
        }
        ::closedir(fds);
        if (found) {
            break;
        }
    }
    ::closedir(proc);
    return found;
}

OpenFailure Describe(const std::string& name, const std::string& device, DWORD error, int err) {
    OpenFailure f;
    f.error = error;
    f.errnoValue = err;
    f.device = device;
    const std::string who = device.empty() || device == name ? name : name + " (" + device + ")";
    switch (error) {
        case 0:
            f.kind = OpenFailureKind::kNone;
            f.message = who + " can be opened";
            break;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            f.kind = OpenFailureKind::kNoSuchPort;
            f.message = device.empty()  ? name + ": no such port"
                        : err == ENOTTY ? who + " is not a serial device"
                                        : who + ": no such device";
            break;
        case ERROR_ACCESS_DENIED:
            if (err == EACCES || err == EPERM || err == EROFS) {
                f.kind = OpenFailureKind::kPermissionDenied;
                f.message = who + ": permission denied (is the user in the device's group?)";
                break;
            }
            f.kind = OpenFailureKind::kInUse;
            if (IsVirtualDeviceName(device)) {
                f.holderPid = static_cast<int>(::getpid());
            } else {
                f.holderPid = FindHolder(device);
            }
            if (f.holderPid) {
                f.holderName = Comm(f.holderPid);
                f.message =
                    who + " is in use by " +
                    (f.holderPid == static_cast<int>(::getpid())
                         ? std::string("this program")
                         : "process " + std::to_string(f.holderPid) + " (" + f.holderName + ")");
            } else {
                f.message = who + " is in use by another program";
            }
            break;
        default:
            f.kind = OpenFailureKind::kOther;
            f.message = who + ": " + (err ? std::strerror(err) : "cannot be opened");
            break;
    }
    return f;
}

}  // namespace

OpenFailure DescribeOpenFailure(const std::string& name) {
    if (tLastFailure.name == name && tLastFailure.failure.error != 0) {
        return tLastFailure.failure;
    }
    bool isCom = false;
    const std::string device = DeviceFor(name, &isCom);
    if (device.empty()) {
        return Describe(name, device, ERROR_FILE_NOT_FOUND, 0);
    }
    if (IsVirtualDeviceName(device)) {
        return Describe(name, device, 0, 0);
    }
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0) {
        return Describe(name, device, ERROR_FILE_NOT_FOUND, errno);
    }
    if (!S_ISCHR(st.st_mode)) {
        return Describe(name, device, ERROR_FILE_NOT_FOUND, ENOTTY);
    }
    if (::access(device.c_str(), R_OK | W_OK) != 0) {
        return Describe(name, device, ERROR_ACCESS_DENIED, errno);
    }
    if (FindHolder(device)) {
        return Describe(name, device, ERROR_ACCESS_DENIED, EBUSY);
    }
    return Describe(name, device, 0, 0);
}

}  // namespace qplat

using qplat::CommHandle;
using qplat::Port;

HANDLE CreateFileA(LPCSTR fileName, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE) {
    const std::string name = fileName ? fileName : "";
    auto failOpen = [&](const std::string& device, DWORD error, int err) {
        qplat::tLastFailure = {name, qplat::Describe(name, device, error, err)};
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    };
    if (creationDisposition != OPEN_EXISTING) {
        return failOpen({}, ERROR_INVALID_PARAMETER, 0);
    }
    bool isCom = false;
    const std::string device = qplat::DeviceFor(name, &isCom);
    if (device.empty()) {
        return failOpen({}, ERROR_FILE_NOT_FOUND, 0);
    }
    DWORD error = 0;
    int err = 0;
    std::unique_ptr<qplat::SerialDevice> driver =
        qplat::IsVirtualDeviceName(device) ? qplat::OpenVirtualDevice(device, &error)
                                           : qplat::OpenTermiosDevice(device, &error, &err);
    if (!driver) {
        return failOpen(device, error, err ? err : (error == ERROR_ACCESS_DENIED ? EBUSY : 0));
    }
    HANDLE h =
        CommHandle::Open(std::move(driver), (flagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0);
    if (h != INVALID_HANDLE_VALUE) {
        qplat::tLastFailure = {};
        SetLastError(ERROR_SUCCESS);
    }
    return h;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
              LPOVERLAPPED overlapped) {
    auto port = Port(file);
    return port ? port->Read(buffer, bytesToRead, bytesRead, overlapped) : FALSE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped) {
    auto port = Port(file);
    return port ? port->Write(buffer, bytesToWrite, bytesWritten, overlapped) : FALSE;
}

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred,
                         BOOL wait) {
    auto port = Port(file);
    return port ? port->OverlappedResult(overlapped, bytesTransferred, wait) : FALSE;
}

BOOL CancelIo(HANDLE file) {
    auto port = Port(file);
    return port ? port->Cancel() : FALSE;
}

BOOL FlushFileBuffers(HANDLE file) {
    auto port = Port(file);
    return port ? port->Flush() : FALSE;
}

BOOL SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue) {
    auto port = Port(file);
    return port ? port->Setup(inQueue, outQueue) : FALSE;
}

BOOL GetCommState(HANDLE file, LPDCB dcb) {
    auto port = Port(file);
    return port ? port->GetState(dcb) : FALSE;
}

BOOL SetCommState(HANDLE file, LPDCB dcb) {
    auto port = Port(file);
    if (!port) {
        return FALSE;
    }
    if (!dcb) {
        return qplat::Fail(ERROR_INVALID_PARAMETER);
    }
    return port->SetState(*dcb);
}

BOOL GetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts) {
    auto port = Port(file);
    return port ? port->GetTimeouts(timeouts) : FALSE;
}

BOOL SetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts) {
    auto port = Port(file);
    if (!port) {
        return FALSE;
    }
    if (!timeouts) {
        return qplat::Fail(ERROR_INVALID_PARAMETER);
    }
    return port->SetTimeouts(*timeouts);
}

BOOL PurgeComm(HANDLE file, DWORD flags) {
    auto port = Port(file);
    return port ? port->Purge(flags) : FALSE;
}

BOOL ClearCommError(HANDLE file, LPDWORD errors, LPCOMSTAT status) {
    auto port = Port(file);
    return port ? port->ClearError(errors, status) : FALSE;
}

BOOL SetCommMask(HANDLE file, DWORD eventMask) {
    auto port = Port(file);
    return port ? port->SetMask(eventMask) : FALSE;
}

BOOL GetCommMask(HANDLE file, LPDWORD eventMask) {
    auto port = Port(file);
    return port ? port->GetMask(eventMask) : FALSE;
}

BOOL WaitCommEvent(HANDLE file, LPDWORD eventMask, LPOVERLAPPED overlapped) {
    auto port = Port(file);
    return port ? port->WaitEvent(eventMask, overlapped) : FALSE;
}

BOOL GetCommModemStatus(HANDLE file, LPDWORD modemStatus) {
    auto port = Port(file);
    return port ? port->ModemStatus(modemStatus) : FALSE;
}

BOOL SetCommBreak(HANDLE file) {
    auto port = Port(file);
    return port ? port->Break(true) : FALSE;
}

BOOL ClearCommBreak(HANDLE file) {
    auto port = Port(file);
    return port ? port->Break(false) : FALSE;
}

BOOL EscapeCommFunction(HANDLE file, DWORD function) {
    auto port = Port(file);
    return port ? port->Escape(function) : FALSE;
}
