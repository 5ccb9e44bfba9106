// The COM device map. Numbers come from three sources, highest priority first:
//   1. in-process virtual ports (RegisterVirtual);
//   2. COM<n> symlinks in the link folders (a link's target must be a character device);
//   3. the serial devices Linux has, by fixed ranges per kind so that a number never moves when
//      other devices come and go:
//        ttyS<k>   -> COM<1+k>     (k 0 ... 99; phantom ports without a UART are skipped)
//        ttyUSB<k> -> COM<101+k>   ttyACM<k> -> COM<201+k>
//        ttyAMA<k> -> COM<301+k>   rfcomm<k> -> COM<401+k>
// A device already named by a higher-priority source is not listed again under its own number.
// The serial devices are those udev enumerates in the tty subsystem.
// Environment: QINTARA_PORTS_DIR replaces the link folders; QINTARA_NO_SYSTEM_PORTS=1 leaves out
// source 3, the machine's own devices. A mocked device tree (umockdev's preload library in this
// process, which shows its own /sys and /dev in place of the machine's) has none of the
// machine's devices: its ports are listed all the same.
#include <dirent.h>
#include <libudev.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/devmap.h"
#include "platform/devmap_changes.h"

namespace qplat::devmap {

namespace {

constexpr int kMaxCom = 1024;

std::mutex& VirtualMutex() {
    static std::mutex m;
    return m;
}
std::map<int, std::string>& Virtuals() {
    static auto* v = new std::map<int, std::string>;
    return *v;
}

// For each in-process number, which registration it is (they count up from 1), so that a port
// registered again is told from one that stayed; guarded by VirtualMutex().
std::map<int, std::uint64_t>& Registrations() {
    static auto* r = new std::map<int, std::uint64_t>;
    return *r;
}
std::uint64_t g_lastRegistration = 0;

// Eventfds of the port watchers; guarded by VirtualMutex().
std::vector<int>& Listeners() {
    static auto* l = new std::vector<int>;
    return *l;
}

// Under VirtualMutex(), after a change of Virtuals().
void NotifyListeners() {
    const std::uint64_t one = 1;
    for (int fd : Listeners()) {
        // A full counter already wakes its reader; nothing is lost by a failed add.
        [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
    }
}

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string Canonical(const std::string& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer)) {
        return buffer;
    }
    return path;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Decimal digits only, no sign, no leading zero; -1 otherwise.
int ParseIndex(const std::string& s, std::size_t from, int max) {
    if (from >= s.size() || s.size() - from > 4 || (s[from] == '0' && s.size() - from > 1)) {
        return -1;
    }
    int v = 0;
    for (std::size_t i = from; i < s.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) {
            return -1;
        }
        v = v * 10 + (s[i] - '0');
    }
    return v <= max ? v : -1;
}

struct Kind {
    const char* prefix;
    int first;  // COM number of index 0
};
constexpr Kind kKinds[] = {
    {"ttyUSB", 101}, {"ttyACM", 201}, {"ttyAMA", 301}, {"rfcomm", 401}, {"ttyS", 1},
};

// A ttyS device exists for every possible legacy port; only those whose parent has a driver and
// whose UART type is known are real.
bool IsRealTtyS(udev_device* tty) {
    udev_device* parent = udev_device_get_parent(tty);  // owned by `tty`
    if (parent == nullptr || udev_device_get_driver(parent) == nullptr) {
        return false;
    }
    const char* type = udev_device_get_sysattr_value(tty, "type");
    if (type != nullptr && *type != '\0') {
        return std::string(type).find_first_not_of("0 \n") != std::string::npos;  // 0: unknown
    }
    return true;
}

// Whether /sys and /dev are a mock's: umockdev names its tree in UMOCKDEV_DIR and diverts to it
// through its preload library, which must then be mapped here (the variable alone, with the
// library missing, would show the machine's devices).
bool UnderMockedDeviceTree() {
    if (Env("UMOCKDEV_DIR").empty()) {
        return false;
    }
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("/libumockdev-preload.so") != std::string::npos) {
            return true;
        }
    }
    return false;
}

struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <typename T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

void AddSystemPorts(std::map<int, Entry>& out, std::set<std::string>& seen) {
    const UdevPtr<udev> context(udev_new());
    if (!context) {
        return;
    }
    const UdevPtr<udev_enumerate> enumeration(udev_enumerate_new(context.get()));
    if (!enumeration || udev_enumerate_add_match_subsystem(enumeration.get(), "tty") < 0 ||
        udev_enumerate_scan_devices(enumeration.get()) < 0) {
        return;
    }
    // By kernel name, so that the listing does not depend on udev's order.
    std::map<std::string, std::string> syspaths;
    for (udev_list_entry* item = udev_enumerate_get_list_entry(enumeration.get()); item != nullptr;
         item = udev_list_entry_get_next(item)) {
        const std::string syspath = udev_list_entry_get_name(item);
        syspaths.emplace(syspath.substr(syspath.find_last_of('/') + 1), syspath);
    }
    for (const auto& [name, syspath] : syspaths) {
        for (const Kind& kind : kKinds) {
            const std::string prefix = kind.prefix;
            if (name.compare(0, prefix.size(), prefix) != 0) {
                continue;
            }
            const int index = ParseIndex(name, prefix.size(), 99);
            if (index < 0) {
                break;
            }
            const int number = kind.first + index;
            const UdevPtr<udev_device> tty(
                udev_device_new_from_syspath(context.get(), syspath.c_str()));
            if (!tty) {
                break;
            }
            const char* node = udev_device_get_devnode(tty.get());
            const std::string device = node != nullptr ? node : "/dev/" + name;
            if (out.count(number) || !Exists(device) || seen.count(Canonical(device))) {
                break;
            }
            if (prefix == "ttyS" && !IsRealTtyS(tty.get())) {
                break;
            }
            seen.insert(Canonical(device));
            out[number] = Entry{number, "COM" + std::to_string(number), device, device};
            break;
        }
    }
}

void AddLinks(std::map<int, Entry>& out, std::set<std::string>& seen) {
    std::map<int, Entry> links;
    for (const std::string& folder : LinkFolders()) {
        DIR* dir = ::opendir(folder.c_str());
        if (!dir) {
            continue;
        }
        while (dirent* d = ::readdir(dir)) {
            const std::string name = d->d_name;
            const int number = ParseComName(name);
            if (number == 0 || name.compare(0, 3, "COM") != 0) {
                continue;  // exactly COM<1..1024>, nothing else
            }
            const std::string link = folder + "/" + name;
            struct stat st {};
            if (::lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
                continue;
            }
            char target[PATH_MAX];
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0) {
                continue;
            }
            std::string device(target, static_cast<std::size_t>(n));
            if (device[0] != '/') {
                device = folder + "/" + device;
            }
            if (::stat(device.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) {
                continue;  // dangling, or not a device
            }
            links[number] = Entry{number, "COM" + std::to_string(number), device, device};
        }
        ::closedir(dir);
    }
    for (auto& [number, entry] : links) {
        if (out.count(number) || !seen.insert(Canonical(entry.device)).second) {
            continue;
        }
        out[number] = std::move(entry);
    }
}

}  // namespace

std::vector<std::string> LinkFolders() {
    const std::string over = Env("QINTARA_PORTS_DIR");
    if (!over.empty()) {
        return {over};
    }
    std::vector<std::string> folders;
    const std::string home = Env("HOME");
    if (!home.empty()) {
        folders.push_back(home + "/.local/share/qintara/ports");
    }
    const std::string runtime = Env("XDG_RUNTIME_DIR");
    if (!runtime.empty()) {
        folders.push_back(runtime + "/qintara/ports");
    }
    return folders;
}

int ParseComName(const std::string& name) {
    std::string s = name;
    if (s.size() >= 4 && s.compare(0, 4, "\\\\.\\") == 0) {
        s = s.substr(4);
    }
    if (s.size() < 4) {
        return 0;
    }
    for (int i = 0; i < 3; ++i) {
        s[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])));
    }
    if (s.compare(0, 3, "COM") != 0) {
        return 0;
    }
    const int n = ParseIndex(s, 3, kMaxCom);
    return n >= 1 ? n : 0;
}

std::vector<Entry> List() {
    std::map<int, Entry> out;
    std::set<std::string> seen;
    {
        std::lock_guard lock(VirtualMutex());
        for (const auto& [number, device] : Virtuals()) {
            out[number] = Entry{number, "COM" + std::to_string(number), device, device};
            seen.insert(device);
        }
    }
    AddLinks(out, seen);
    if (Env("QINTARA_NO_SYSTEM_PORTS") != "1" || UnderMockedDeviceTree()) {
        AddSystemPorts(out, seen);
    }
    std::vector<Entry> list;
    list.reserve(out.size());
    for (auto& [number, entry] : out) {
        list.push_back(std::move(entry));
    }
    return list;
}

std::optional<Entry> Find(int number) {
    for (Entry& e : List()) {
        if (e.number == number) {
            return std::move(e);
        }
    }
    return std::nullopt;
}

int NumberForDevice(const std::string& path, bool addAlias) {
    auto canonical = [](const std::string& p) {
        char resolved[PATH_MAX];
        return ::realpath(p.c_str(), resolved) != nullptr ? std::string(resolved) : p;
    };
    const std::string wanted = canonical(path);
    for (const Entry& entry : List()) {
        if (entry.valueName == path || canonical(entry.device) == wanted) {
            return entry.number;
        }
    }
    return addAlias ? RegisterVirtual(0, wanted) : 0;
}

std::optional<Entry> Resolve(const std::string& name) {
    int number = ParseComName(name);
    if (number == 0) {
        number = ParseIndex(name, 0, kMaxCom);
    }
    if (number <= 0) {
        return std::nullopt;
    }
    return Find(number);
}

int RegisterVirtual(int number, const std::string& device) {
    if (number < 0 || number > kMaxCom || device.empty()) {
        return 0;
    }
    const std::vector<Entry> current = List();
    std::set<int> taken;
    for (const Entry& e : current) {
        taken.insert(e.number);
    }
    std::lock_guard lock(VirtualMutex());
    auto& virtuals = Virtuals();
    for (const auto& [n, d] : virtuals) {
        taken.insert(n);
    }
    if (number == 0) {
        for (int n = 1; n <= kMaxCom; ++n) {
            if (!taken.count(n)) {
                number = n;
                break;
            }
        }
        if (number == 0) {
            return 0;
        }
    } else if (taken.count(number)) {
        return 0;
    }
    virtuals[number] = device;
    Registrations()[number] = ++g_lastRegistration;
    NotifyListeners();
    return number;
}

void UnregisterVirtual(int number, const std::string& device) {
    std::lock_guard lock(VirtualMutex());
    auto& virtuals = Virtuals();
    auto it = virtuals.find(number);
    if (it != virtuals.end() && it->second == device) {
        virtuals.erase(it);
        Registrations().erase(number);
        NotifyListeners();
    }
}

void AddChangeListener(int eventFd) {
    std::lock_guard lock(VirtualMutex());
    Listeners().push_back(eventFd);
}

void RemoveChangeListener(int eventFd) {
    std::lock_guard lock(VirtualMutex());
    auto& listeners = Listeners();
    listeners.erase(std::remove(listeners.begin(), listeners.end(), eventFd), listeners.end());
}

std::uint64_t Registration(const Entry& entry) {
    std::lock_guard lock(VirtualMutex());
    const auto it = Virtuals().find(entry.number);
    if (it == Virtuals().end() || it->second != entry.device) {
        return 0;
    }
    return Registrations()[entry.number];
}

bool IsAlias(const Entry& entry) {
    if (entry.device.rfind("virtual:", 0) == 0) {
        return false;
    }
    std::lock_guard lock(VirtualMutex());
    const auto& virtuals = Virtuals();
    const auto it = virtuals.find(entry.number);
    return it != virtuals.end() && it->second == entry.device;
}

}  // namespace qplat::devmap
