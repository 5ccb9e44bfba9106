// The Win32 file and communication calls on serial handles.
#include <dirent.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/devmap.h"
#include "platform/linux/serial/CommHandle.h"
#include "platform/linux/serial/Drivers.h"
#include "platform/open_failure.h"
#include "platform/winkernel.h"

namespace qplat {

namespace {

// The last failed open of each name, and of each device path behind one, for whichever thread
// explains it later; a successful open of the name forgets it.
std::mutex& FailuresMutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, OpenFailure>& Failures() {
    static std::map<std::string, OpenFailure> failures;
    return failures;
}

std::string Key(const std::string& name) {
    return name.compare(0, 4, "\\\\.\\") == 0 ? name.substr(4) : name;
}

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
    const std::string s = Key(name);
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

// The pty index a master descriptor of /proc/<pid>/fd stands for (its fdinfo says); -1 when
// none is told.
int PtyMasterIndex(const std::string& fdDir, const char* fd) {
    std::ifstream info(fdDir.substr(0, fdDir.size() - 2) + "fdinfo/" + fd);
    std::string line;
    while (std::getline(info, line)) {
        if (line.rfind("tty-index:", 0) == 0) {
            return std::atoi(line.c_str() + 10);
        }
    }
    return -1;
}

// The processes other than `except` with a descriptor on the character device `rdev`; the first
// one only when `firstOnly`. With `ptyIndex` set (the device is that pty's slave), a process
// that also holds the pty's master is left out: it is the device's side of the line, as a
// simulator is. Only descriptors that name something under /dev are looked at, so that a file on
// a stalled network mount cannot hold the scan.
std::vector<int> ProcessesWithDeviceOpen(dev_t rdev, int except, bool firstOnly,
                                         int ptyIndex = -1) {
    std::vector<int> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) {
        return found;
    }
    while (dirent* p = ::readdir(proc)) {
        const int pid = std::atoi(p->d_name);
        if (pid <= 0 || pid == except) {
            continue;
        }
        const std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
        DIR* fds = ::opendir(fdDir.c_str());
        if (!fds) {
            continue;
        }
        bool hasDevice = false;
        bool hasMaster = false;
        while (dirent* f = ::readdir(fds)) {
            if (f->d_name[0] == '.') {
                continue;
            }
            const std::string link = fdDir + "/" + f->d_name;
            char target[PATH_MAX];
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n < 5 || std::strncmp(target, "/dev/", 5) != 0) {
                continue;
            }
            target[n] = '\0';
            if (ptyIndex >= 0 && (std::strcmp(target, "/dev/ptmx") == 0 ||
                                  std::strcmp(target, "/dev/pts/ptmx") == 0)) {
                hasMaster = hasMaster || PtyMasterIndex(fdDir, f->d_name) == ptyIndex;
                continue;
            }
            struct stat st {};
            if (!hasDevice && ::stat(link.c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
                st.st_rdev == rdev) {
                hasDevice = true;
                if (ptyIndex < 0) {
                    break;
                }
            }
        }
        ::closedir(fds);
        if (hasDevice && !hasMaster) {
            found.push_back(pid);
            if (firstOnly) {
                break;
            }
        }
    }
    ::closedir(proc);
    return found;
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
    const std::vector<int> holders = ProcessesWithDeviceOpen(node.st_rdev, 0, true);
    return holders.empty() ? 0 : holders.front();
}

std::string UserName(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found) {
        return found->pw_name;
    }
    return std::to_string(uid);
}

std::string GroupName(gid_t gid) {
    group entry{};
    group* found = nullptr;
    char buffer[4096];
    if (::getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) == 0 && found) {
        return found->gr_name;
    }
    return std::to_string(gid);
}

// Who may open the node: its owner, and the group that may read and write it (none when that is
// root's group, which joining would not be the way to get).
void WhoMayOpen(const std::string& device, OpenFailure* f) {
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0) {
        return;
    }
    f->owner = UserName(st.st_uid);
    if ((st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP) && st.st_gid != 0) {
        f->group = GroupName(st.st_gid);
    }
}

OpenFailure Classify(const std::string& device, DWORD error, int err, bool ownTerminal) {
    OpenFailure f;
    f.error = error;
    f.errnoValue = err;
    f.device = device;
    if (ownTerminal) {
        f.kind = OpenFailureKind::kOwnTerminal;
        return f;
    }
    switch (error) {
        case 0:
            f.kind = OpenFailureKind::kNone;
            break;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            f.kind = device.empty()                  ? OpenFailureKind::kNoSuchPort
                     : err == ENXIO || err == ENODEV ? OpenFailureKind::kGone
                     : err == ENOTTY                 ? OpenFailureKind::kNotSerial
                                                     : OpenFailureKind::kNoSuchPort;
            break;
        case ERROR_ACCESS_DENIED:
            if (err == EACCES || err == EPERM || err == EROFS) {
                f.kind = OpenFailureKind::kPermissionDenied;
                WhoMayOpen(device, &f);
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
            }
            break;
        default:
            f.kind =
                err == ENXIO || err == ENODEV ? OpenFailureKind::kGone : OpenFailureKind::kOther;
            break;
    }
    return f;
}

std::string Who(const std::string& name, const std::string& device, const std::string& shownAs) {
    const std::string base = shownAs.empty() ? name : shownAs;
    return device.empty() || device == base ? base : base + " (" + device + ")";
}

std::string Phrase(const std::string& who, const OpenFailure& f) {
    switch (f.kind) {
        case OpenFailureKind::kNone:
            return who + " can be opened";
        case OpenFailureKind::kNoSuchPort:
            return who + (f.device.empty() ? ": no such port" : ": no such device");
        case OpenFailureKind::kGone:
            return who + ": the device is gone (unplugged?)";
        case OpenFailureKind::kNotSerial:
            return who + " is not a serial device";
        case OpenFailureKind::kOwnTerminal:
            return who + " is this program's own terminal, not a device";
        case OpenFailureKind::kPermissionDenied:
            if (!f.group.empty()) {
                return who + ": permission denied (the device's group is '" + f.group + "')";
            }
            if (f.owner.empty() || f.owner == "root") {
                return who + ": permission denied (only root may open it)";
            }
            return who + ": permission denied (only " + f.owner + " and root may open it)";
        case OpenFailureKind::kInUse:
            if (!f.holderPid) {
                return who + " is in use by another program";
            }
            return who + " is in use by " +
                   (f.holderPid == static_cast<int>(::getpid())
                        ? std::string("this program")
                        : "process " + std::to_string(f.holderPid) + " (" + f.holderName + ")");
        case OpenFailureKind::kOther:
            break;
    }
    return who + ": " + (f.errnoValue ? std::strerror(f.errnoValue) : "cannot be opened");
}

void Record(const std::string& name, const OpenFailure& f) {
    std::lock_guard lock(FailuresMutex());
    Failures()[Key(name)] = f;
    if (!f.device.empty()) {
        Failures()[Key(f.device)] = f;
    }
}

void Forget(const std::string& name, const std::string& device) {
    std::lock_guard lock(FailuresMutex());
    Failures().erase(Key(name));
    if (!device.empty()) {
        Failures().erase(Key(device));
    }
}

}  // namespace

OpenFailure DescribeOpenError(const std::string& device, DWORD error, int errnoValue) {
    OpenFailure f = Classify(device, error, errnoValue, false);
    f.message = Phrase(device, f);
    return f;
}

OpenFailure DescribeOpenFailure(const std::string& name, const std::string& shownAs) {
    bool isCom = false;
    const std::string device = DeviceFor(name, &isCom);
    auto phrased = [&](OpenFailure f) {
        f.message = Phrase(Who(name, f.device, shownAs), f);
        return f;
    };
    {
        std::lock_guard lock(FailuresMutex());
        const auto it = Failures().find(Key(name));
        // A temporary alias may be gone by now; a name that stands for another device now has
        // a failure of its own to find.
        if (it != Failures().end() && (device.empty() || device == it->second.device)) {
            return phrased(it->second);
        }
    }
    if (device.empty()) {
        return phrased(Classify(device, ERROR_FILE_NOT_FOUND, 0, false));
    }
    if (IsVirtualDeviceName(device)) {
        return phrased(Classify(device, 0, 0, false));
    }
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0) {
        return phrased(Classify(device, ERROR_FILE_NOT_FOUND, errno, false));
    }
    if (!S_ISCHR(st.st_mode)) {
        return phrased(Classify(device, ERROR_FILE_NOT_FOUND, ENOTTY, false));
    }
    if (::access(device.c_str(), R_OK | W_OK) != 0) {
        return phrased(Classify(device, ERROR_ACCESS_DENIED, errno, false));
    }
    if (FindHolder(device)) {
        return phrased(Classify(device, ERROR_ACCESS_DENIED, EBUSY, false));
    }
    return phrased(Classify(device, 0, 0, false));
}

std::vector<DeviceUser> OtherUsersOf(const std::string& name) {
    bool isCom = false;
    const std::string device = DeviceFor(name, &isCom);
    std::vector<DeviceUser> users;
    struct stat st {};
    if (device.empty() || IsVirtualDeviceName(device) || ::stat(device.c_str(), &st) != 0 ||
        !S_ISCHR(st.st_mode)) {
        return users;
    }
    // Unix 98 pty slaves are major 136 and up, the pty's index in the minor.
    const int ptyIndex = major(st.st_rdev) == 136 ? static_cast<int>(minor(st.st_rdev)) : -1;
    for (int pid :
         ProcessesWithDeviceOpen(st.st_rdev, static_cast<int>(::getpid()), false, ptyIndex)) {
        users.push_back({pid, Comm(pid)});
    }
    return users;
}

// CreateFileA records each failure itself (Record above), with what it saw of the device then.
void NoteOpenResult(const std::string&, DWORD) {}

// Both open a newly plugged adapter to probe it, without a lock.
std::string UsualPortProbers() {
    return "ModemManager and brltty";
}

}  // namespace qplat

using qplat::CommHandle;
using qplat::Port;

HANDLE CreateFileA(LPCSTR fileName, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE) {
    const std::string name = fileName ? fileName : "";
    auto failOpen = [&](const std::string& device, DWORD error, int err, bool ownTerminal) {
        qplat::Record(name, qplat::Classify(device, error, err, ownTerminal));
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    };
    if (creationDisposition != OPEN_EXISTING) {
        return failOpen({}, ERROR_INVALID_PARAMETER, 0, false);
    }
    bool isCom = false;
    const std::string device = qplat::DeviceFor(name, &isCom);
    if (device.empty()) {
        return failOpen({}, ERROR_FILE_NOT_FOUND, 0, false);
    }
    qplat::DeviceOpenError failure;
    std::unique_ptr<qplat::SerialDevice> driver;
    if (qplat::IsVirtualDeviceName(device)) {
        driver = qplat::OpenVirtualDevice(device, &failure.error);
        failure.errnoValue = failure.error == ERROR_ACCESS_DENIED ? EBUSY : 0;
    } else {
        driver = qplat::OpenTermiosDevice(device, &failure);
    }
    if (!driver) {
        return failOpen(device, failure.error, failure.errnoValue, failure.ownTerminal);
    }
    HANDLE h =
        CommHandle::Open(std::move(driver), (flagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0);
    if (h != INVALID_HANDLE_VALUE) {
        qplat::Forget(name, device);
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
