// The Win32 file and communication calls on serial handles.
#include <dirent.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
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

std::string FailureKey(const std::string& name) {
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
    const std::string s = FailureKey(name);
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

std::string ProcessName(int pid) {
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

// A character device to look for: its number, and for a pty's slave that pty's index.
struct WantedDevice {
    dev_t rdev = 0;
    int ptyIndex = -1;  // a pty slave's index (PtyIndexOf), -1 for any other device
};

// The pty index of a Unix 98 pty slave (majors 136 and up, the index in the minor); -1 for any
// other device.
int PtyIndexOf(dev_t rdev) {
    return major(rdev) >= 136 && major(rdev) <= 143
               ? static_cast<int>((major(rdev) - 136) * 256 + minor(rdev))
               : -1;
}

WantedDevice WantedFrom(const struct stat& st) {
    return {st.st_rdev, PtyIndexOf(st.st_rdev)};
}

// Walks the descriptors of every process other than `except` that name something under /dev, so
// that a file on a stalled network mount cannot hold the walk: `descriptor(fdDir, fd, target)`
// for each, then `processDone(pid)` once a process's are through; the walk ends when that says
// false.
template <typename Descriptor, typename ProcessDone>
void WalkDeviceDescriptors(int except, Descriptor descriptor, ProcessDone processDone) {
    DIR* proc = ::opendir("/proc");
    if (!proc) {
        return;
    }
    for (bool more = true; more;) {
        const dirent* p = ::readdir(proc);
        if (p == nullptr) {
            break;
        }
        const int pid = std::atoi(p->d_name);
        if (pid <= 0 || pid == except) {
            continue;
        }
        const std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
        DIR* fds = ::opendir(fdDir.c_str());
        if (!fds) {
            continue;
        }
        while (const dirent* f = ::readdir(fds)) {
            if (f->d_name[0] == '.') {
                continue;
            }
            char target[PATH_MAX];
            const ssize_t n =
                ::readlink((fdDir + "/" + f->d_name).c_str(), target, sizeof target - 1);
            if (n < 5 || std::strncmp(target, "/dev/", 5) != 0) {
                continue;
            }
            target[n] = '\0';
            descriptor(fdDir, f->d_name, target);
        }
        ::closedir(fds);
        more = processDone(pid);
    }
    ::closedir(proc);
}

bool IsPtyMaster(const char* target) {
    return std::strcmp(target, "/dev/ptmx") == 0 || std::strcmp(target, "/dev/pts/ptmx") == 0;
}

// For each of `wanted`, the processes other than `except` with a descriptor on it, in one walk
// over /proc (every descriptor of every process is read once, however many devices are wanted);
// the first process found only when `firstOnly`. A process that also holds a pty's master is left
// out for that pty's slave: it is the device's side of the line, as a simulator is.
std::vector<std::vector<int>> ProcessesWithDevicesOpen(const std::vector<WantedDevice>& wanted,
                                                       int except, bool firstOnly) {
    std::vector<std::vector<int>> found(wanted.size());
    if (wanted.empty()) {
        return found;
    }
    std::map<dev_t, std::vector<std::size_t>> byDevice;
    bool anyPty = false;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        byDevice[wanted[i].rdev].push_back(i);
        anyPty = anyPty || wanted[i].ptyIndex >= 0;
    }
    std::vector<dev_t> held;
    std::vector<int> masters;
    WalkDeviceDescriptors(
        except,
        [&](const std::string& fdDir, const char* fd, const char* target) {
            if (IsPtyMaster(target)) {
                if (anyPty) {
                    masters.push_back(PtyMasterIndex(fdDir, fd));
                }
                return;
            }
            struct stat st {};
            if (::stat((fdDir + "/" + fd).c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
                byDevice.count(st.st_rdev) != 0) {
                held.push_back(st.st_rdev);
            }
        },
        [&](int pid) {
            std::sort(held.begin(), held.end());
            held.erase(std::unique(held.begin(), held.end()), held.end());
            for (dev_t rdev : held) {
                for (std::size_t i : byDevice[rdev]) {
                    const int pty = wanted[i].ptyIndex;
                    if (pty >= 0 &&
                        std::find(masters.begin(), masters.end(), pty) != masters.end()) {
                        continue;
                    }
                    if (firstOnly && !found[i].empty()) {
                        continue;
                    }
                    found[i].push_back(pid);
                }
            }
            held.clear();
            masters.clear();
            return !firstOnly ||
                   !std::all_of(found.begin(), found.end(),
                                [](const std::vector<int>& pids) { return !pids.empty(); });
        });
    return found;
}

// The first process other than this one that holds the master of pty `ptyIndex`: the program
// that made it; 0 when none is seen.
int PtyMaker(int ptyIndex) {
    bool holds = false;
    int maker = 0;
    WalkDeviceDescriptors(
        static_cast<int>(::getpid()),
        [&](const std::string& fdDir, const char* fd, const char* target) {
            holds = holds || (IsPtyMaster(target) && PtyMasterIndex(fdDir, fd) == ptyIndex);
        },
        [&](int pid) {
            maker = holds ? pid : 0;
            return !holds;
        });
    return maker;
}

// The process holding a lock on, or else a descriptor of, the device node; 0 when none is seen.
// A process that also holds a pty's master is the line's other end (a simulator keeps its slave
// open), not what holds the port.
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
    const std::vector<std::vector<int>> holders =
        ProcessesWithDevicesOpen({WantedFrom(node)}, 0, true);
    return holders.front().empty() ? 0 : holders.front().front();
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
                f.holderName = ProcessName(f.holderPid);
            } else if (struct stat st{}; err == EBUSY && !IsVirtualDeviceName(device) &&
                                         ::stat(device.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
                // The open itself was refused as busy (a lock is told apart as EWOULDBLOCK), yet
                // nothing holds the device: a tty marked exclusive by a program that ended
                // without clearing the mark; a pty keeps it while its other end lives.
                f.leftExclusive = true;
                if (PtyIndexOf(st.st_rdev) >= 0) {
                    f.onPty = true;
                    f.ptyMakerPid = PtyMaker(PtyIndexOf(st.st_rdev));
                    f.ptyMakerName = f.ptyMakerPid ? ProcessName(f.ptyMakerPid) : std::string();
                }
            }
            break;
        default:
            f.kind =
                err == ENXIO || err == ENODEV ? OpenFailureKind::kGone : OpenFailureKind::kOther;
            break;
    }
    return f;
}

std::string NamedWithDevice(const std::string& name, const std::string& device,
                            const std::string& shownAs) {
    const std::string base = shownAs.empty() ? name : shownAs;
    return device.empty() || device == base ? base : base + " (" + device + ")";
}

std::string FailureSentence(const std::string& who, const OpenFailure& f) {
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
            if (f.leftExclusive) {
                std::string clear;
                if (!f.onPty) {
                    clear = "unplug the adapter and plug it in again";
                } else if (f.ptyMakerPid) {
                    clear = "restart the program that made the pty (process " +
                            std::to_string(f.ptyMakerPid) + " (" + f.ptyMakerName + "))";
                } else {
                    clear = "restart the program that made the pty";
                }
                return who +
                       " is marked exclusive, but no program holds it (one that had it open "
                       "ended without clearing the mark); to clear it, " +
                       clear;
            }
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

void RecordOpenFailure(const std::string& name, const OpenFailure& f) {
    std::lock_guard lock(FailuresMutex());
    Failures()[FailureKey(name)] = f;
    if (!f.device.empty()) {
        Failures()[FailureKey(f.device)] = f;
    }
}

void ForgetOpenFailure(const std::string& name, const std::string& device) {
    std::lock_guard lock(FailuresMutex());
    Failures().erase(FailureKey(name));
    if (!device.empty()) {
        Failures().erase(FailureKey(device));
    }
}

}  // namespace

OpenFailure DescribeOpenError(const std::string& device, DWORD error, int errnoValue) {
    OpenFailure f = Classify(device, error, errnoValue, false);
    f.message = FailureSentence(device, f);
    return f;
}

OpenFailure DescribeOpenFailure(const std::string& name, const std::string& shownAs) {
    bool isCom = false;
    const std::string device = DeviceFor(name, &isCom);
    auto phrased = [&](OpenFailure f) {
        f.message = FailureSentence(NamedWithDevice(name, f.device, shownAs), f);
        return f;
    };
    {
        std::lock_guard lock(FailuresMutex());
        const auto it = Failures().find(FailureKey(name));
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

std::vector<PortHolder> OtherHoldersOf(const std::string& name) {
    return OtherHoldersOfEach({name}).front();
}

std::vector<std::vector<PortHolder>> OtherHoldersOfEach(const std::vector<std::string>& names) {
    std::vector<std::vector<PortHolder>> users(names.size());
    std::vector<WantedDevice> wanted;
    std::vector<std::size_t> wantedFor;  // the index in `names` of each of `wanted`
    for (std::size_t i = 0; i < names.size(); ++i) {
        bool isCom = false;
        const std::string device = DeviceFor(names[i], &isCom);
        struct stat st {};
        if (device.empty() || IsVirtualDeviceName(device) || ::stat(device.c_str(), &st) != 0 ||
            !S_ISCHR(st.st_mode)) {
            continue;
        }
        wanted.push_back(WantedFrom(st));
        wantedFor.push_back(i);
    }
    const std::vector<std::vector<int>> found =
        ProcessesWithDevicesOpen(wanted, static_cast<int>(::getpid()), false);
    std::map<int, std::string> commands;  // each process's name read once
    for (std::size_t w = 0; w < found.size(); ++w) {
        for (int pid : found[w]) {
            auto it = commands.find(pid);
            if (it == commands.end()) {
                it = commands.emplace(pid, ProcessName(pid)).first;
            }
            users[wantedFor[w]].push_back({pid, it->second});
        }
    }
    return users;
}

// CreateFileA records each failure itself (RecordOpenFailure above), with what it saw of the device
// then.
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
        qplat::RecordOpenFailure(name, qplat::Classify(device, error, err, ownTerminal));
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
        qplat::ForgetOpenFailure(name, device);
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
