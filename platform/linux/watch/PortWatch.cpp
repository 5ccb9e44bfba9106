// The port watcher on Linux. Every source only wakes it: what changed is found by listing the
// device map again and comparing with what it listed before, so that all sources give the same
// identity as --list-ports does. A device that went and came back between two listings (a quick
// replug, a link made again) is caught from the removal itself: udev's "remove", inotify's
// deletion of a COM<n> link, or a new registration of an in-process port.
#include <libudev.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/devmap.h"
#include "platform/devmap_changes.h"
#include "platform/port_watch.h"

namespace qplat {

namespace {

std::string Canonical(const std::string& path) {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : path;
}

// What tells one listed port from another: its name, its device, and for an in-process port
// which registration it is.
std::string KeyOf(const devmap::Entry& entry) {
    return entry.name + "\n" + entry.device + "\n" + std::to_string(devmap::Registration(entry));
}

void Drain(int fd) {
    std::uint64_t count = 0;
    while (::read(fd, &count, sizeof count) > 0) {
    }
}

struct Known {
    PortIdentity identity;
    std::string node;  // the device's canonical path, to match a removal to it
};

constexpr std::uint32_t kLinkEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// On a folder above a link folder that is not there (yet): what makes it, or takes the folder
// watched away.
constexpr std::uint32_t kParentEvents =
    IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// `path`'s folder: "/run/user/1000" of "/run/user/1000/qintara"; "/" and "." end there.
std::string Parent(const std::string& path) {
    const auto slash = path.find_last_of('/', path.size() > 1 ? path.size() - 2 : 0);
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A link folder and where it is watched: the folder itself, or while it is not there the
// nearest folder above it that is, so that its making is seen.
struct LinkFolder {
    std::string path;
    std::string watched;  // "" while nothing is
    int wd = -1;
};

}  // namespace

struct PortWatcher::Impl {
    int stopFd = -1;
    int virtualFd = -1;
    int linksFd = -1;
    udev* context = nullptr;
    udev_monitor* monitor = nullptr;
    std::string limitation;
    std::atomic<bool> stopped{false};

    std::vector<LinkFolder> linkFolders;

    bool listed = false;
    std::map<std::string, Known> known;
    std::deque<PortEvent> pending;

    Impl() {
        stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        virtualFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (virtualFd >= 0) {
            devmap::AddChangeListener(virtualFd);
        }
        linksFd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (linksFd >= 0) {
            // A folder may come later (the runtime folder is empty after every boot), or go and
            // come again: each is watched where it is, else from above until it comes.
            for (const std::string& folder : devmap::LinkFolders()) {
                linkFolders.push_back(LinkFolder{folder, "", -1});
            }
            ArmLinkFolders();
        }
        OpenMonitor();
    }

    ~Impl() {
        if (monitor != nullptr) {
            udev_monitor_unref(monitor);
        }
        if (context != nullptr) {
            udev_unref(context);
        }
        if (virtualFd >= 0) {
            devmap::RemoveChangeListener(virtualFd);
            ::close(virtualFd);
        }
        for (int fd : {stopFd, linksFd}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    // udev's own events come once its rules ran (the by-id links are there); where udev does
    // not run, the kernel's are all there is.
    void OpenMonitor() {
        context = udev_new();
        if (context == nullptr) {
            limitation = "the system's device events cannot be received (no udev context)";
            return;
        }
        const bool udevRuns = ::access("/run/udev/control", F_OK) == 0;
        monitor = udev_monitor_new_from_netlink(context, udevRuns ? "udev" : "kernel");
        if (monitor == nullptr ||
            udev_monitor_filter_add_match_subsystem_devtype(monitor, "tty", nullptr) < 0 ||
            udev_monitor_enable_receiving(monitor) < 0) {
            if (monitor != nullptr) {
                udev_monitor_unref(monitor);
                monitor = nullptr;
            }
            limitation = std::string("the system's device events cannot be received (") +
                         std::strerror(errno) +
                         "): serial adapters plugged in from now on are not seen";
        }
    }

    // Watches each link folder, or the nearest folder above it that exists. Each folder below the
    // one watched is looked for again once the watch is on, so that one made in between is not
    // missed; the listing that follows a wake sees the links made before the watch.
    void ArmLinkFolders() {
        for (LinkFolder& folder : linkFolders) {
            for (;;) {
                std::string nearest = folder.path;
                while (!IsFolder(nearest) && nearest != "/" && nearest != ".") {
                    nearest = Parent(nearest);
                }
                if (nearest == folder.watched && folder.wd >= 0) {
                    break;
                }
                const std::uint32_t mask = nearest == folder.path ? kLinkEvents : kParentEvents;
                // Added to what another folder's watch on the same one asks.
                const int before = folder.wd;
                folder.wd = ::inotify_add_watch(linksFd, nearest.c_str(), mask | IN_MASK_ADD);
                folder.watched = folder.wd >= 0 ? nearest : "";
                if (before >= 0 && before != folder.wd && !InUse(before)) {
                    ::inotify_rm_watch(linksFd, before);  // the folder above is done with
                }
                if (folder.wd < 0) {
                    break;  // cannot be watched (no room for watches): the listing still tells
                }
            }
        }
    }

    bool InUse(int wd) const {
        for (const LinkFolder& folder : linkFolders) {
            if (folder.wd == wd) {
                return true;
            }
        }
        return false;
    }

    // A watch that has ended (its folder removed or moved away): those folders are armed again.
    void Unarm(int wd) {
        for (LinkFolder& folder : linkFolders) {
            if (folder.wd == wd) {
                folder.wd = -1;
                folder.watched.clear();
            }
        }
    }

    void Emit(PortEvent::Kind kind, const PortIdentity& identity) {
        pending.push_back(PortEvent{kind, identity});
    }

    // The ports gone whose node or COM name a removal named, before the listing that follows.
    void Removed(const std::set<std::string>& nodes, const std::set<std::string>& comNames) {
        for (auto it = known.begin(); it != known.end();) {
            if (nodes.count(it->second.node) != 0 ||
                comNames.count(it->second.identity.comName) != 0) {
                Emit(PortEvent::Kind::kDisappeared, it->second.identity);
                it = known.erase(it);
            } else {
                ++it;
            }
        }
    }

    void Relist() {
        std::map<std::string, devmap::Entry> now;
        for (devmap::Entry& entry : devmap::List()) {
            if (!devmap::IsAlias(entry)) {
                std::string key = KeyOf(entry);
                now.emplace(std::move(key), std::move(entry));
            }
        }
        for (auto it = known.begin(); it != known.end();) {
            if (now.count(it->first) == 0) {
                Emit(PortEvent::Kind::kDisappeared, it->second.identity);
                it = known.erase(it);
            } else {
                ++it;
            }
        }
        // The new ports identified together: one look for their holders, however many came.
        std::vector<const std::pair<const std::string, devmap::Entry>*> added;
        std::vector<std::string> names;
        for (const auto& listed : now) {
            if (known.count(listed.first) == 0) {
                added.push_back(&listed);
                names.push_back(listed.second.name);
            }
        }
        const std::vector<std::optional<PortIdentity>> identities = IdentifyPorts(names);
        for (std::size_t i = 0; i < added.size(); ++i) {
            const auto& [key, entry] = *added[i];
            const std::optional<PortIdentity>& identity = identities[i];
            if (!identity || identity->device != entry.device) {
                continue;  // gone or changed since the listing: the next one tells
            }
            known[key] = Known{*identity, Canonical(entry.device)};
            Emit(PortEvent::Kind::kAppeared, *identity);
        }
    }

    // Takes what woke the watcher; true when it was Stop.
    bool Wait() {
        pollfd fds[4];
        nfds_t count = 0;
        for (int fd :
             {stopFd, virtualFd, linksFd, monitor != nullptr ? udev_monitor_get_fd(monitor) : -1}) {
            if (fd >= 0) {
                fds[count++] = pollfd{fd, POLLIN, 0};
            }
        }
        while (::poll(fds, count, -1) < 0) {
            if (errno != EINTR) {
                return true;  // nothing could wake it again: end as stopped
            }
        }
        if (stopped.load()) {
            return true;
        }
        if (virtualFd >= 0) {
            Drain(virtualFd);
        }
        std::set<std::string> nodes;
        std::set<std::string> comNames;
        if (linksFd >= 0) {
            alignas(inotify_event) char buffer[4096];
            ssize_t length = 0;
            while ((length = ::read(linksFd, buffer, sizeof buffer)) > 0) {
                for (char* at = buffer; at < buffer + length;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(at);
                    if ((event->mask & (IN_DELETE | IN_MOVED_FROM)) != 0 && event->len > 0) {
                        comNames.insert(event->name);
                    }
                    if ((event->mask & IN_MOVE_SELF) != 0) {
                        // Watched where it went: the path is to be watched afresh.
                        ::inotify_rm_watch(linksFd, event->wd);
                        Unarm(event->wd);
                    }
                    if ((event->mask & (IN_DELETE_SELF | IN_IGNORED)) != 0) {
                        Unarm(event->wd);
                    }
                    at += sizeof(inotify_event) + event->len;
                }
            }
        }
        if (monitor != nullptr) {
            while (udev_device* device = udev_monitor_receive_device(monitor)) {
                const char* action = udev_device_get_action(device);
                const char* node = udev_device_get_devnode(device);
                if (action != nullptr && node != nullptr && std::strcmp(action, "remove") == 0) {
                    nodes.insert(node);
                }
                udev_device_unref(device);
            }
        }
        if (linksFd >= 0) {
            ArmLinkFolders();
        }
        Removed(nodes, comNames);
        return false;
    }
};

PortWatcher::PortWatcher() : m_impl(std::make_unique<Impl>()) {}

PortWatcher::~PortWatcher() = default;

std::optional<PortEvent> PortWatcher::Next() {
    Impl& impl = *m_impl;
    for (;;) {
        if (impl.stopped.load()) {
            return std::nullopt;
        }
        if (!impl.pending.empty()) {
            PortEvent event = std::move(impl.pending.front());
            impl.pending.pop_front();
            return event;
        }
        if (impl.listed && impl.Wait()) {
            impl.stopped = true;
            return std::nullopt;
        }
        impl.listed = true;
        impl.Relist();
    }
}

void PortWatcher::Stop() {
    m_impl->stopped = true;
    if (m_impl->stopFd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_impl->stopFd, &one, sizeof one);
    }
}

std::string PortWatcher::Limitation() const {
    return m_impl->limitation;
}

}  // namespace qplat
