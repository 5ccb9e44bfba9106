// The port watcher on Windows. The serial drivers add and delete the values of
// HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM as their ports come and go, and that key is the
// device map itself (platform/windows/devmap): a change notice on it only wakes the watcher, and
// what changed is found by listing the map again and comparing with the last listing, so that the
// watcher gives the same identities as --list-ports does. The notice is armed again before each
// listing, so that a change made while listing wakes the next wait.
//
// A machine with no serial driver at all has no SERIALCOMM key until the first port comes: then
// the whole DEVICEMAP key is watched, and SERIALCOMM taken up once it is there.
#include <atomic>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "platform/devmap.h"
#include "platform/port_watch.h"
#include "platform/windows.h"

namespace qplat {

namespace {

constexpr char kDeviceMapKey[] = "HARDWARE\\DEVICEMAP";
constexpr char kSerialCommKey[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr DWORD kNotifyFilter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;

// What tells one listed port from another: its COM name, the driver's device behind it, and the
// adapter the system knows it as (another adapter given the same name and driver object between
// two listings is another board).
std::string KeyOf(const devmap::Entry& entry, const PortIdentity& identity) {
    return entry.name + "\n" + entry.valueName + "\n" + identity.stableName + "\n" +
           identity.vendorId + ":" + identity.productId + ":" + identity.serialNumber;
}

std::string ErrorText(LONG code) {
    char text[256] = {};
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    std::string out(text, length);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) {
        out.pop_back();
    }
    std::string why = "error ";
    why += std::to_string(code);
    if (!out.empty()) {
        why += ": ";
        why += out;
    }
    return why;
}

}  // namespace

struct PortWatcher::Impl {
    HANDLE changed = nullptr;  // auto-reset: the registry's notice
    HANDLE stopEvent = nullptr;
    HKEY deviceMap = nullptr;   // watched (with its subkeys) while SERIALCOMM does not exist
    HKEY serialComm = nullptr;  // watched once it exists
    std::string limitation;
    std::atomic<bool> stopped{false};
    bool armed = false;  // from the start: without it only Stop() ends a wait

    bool listed = false;
    std::map<std::string, PortIdentity> known;
    std::deque<PortEvent> pending;

    Impl() {
        changed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (changed == nullptr || stopEvent == nullptr) {
            limitation = "ports plugged in from now on are not seen (" +
                         ErrorText(static_cast<LONG>(GetLastError())) + ")";
            return;
        }
        // Before the first listing, so that no change after it is lost.
        if (const std::string why = Arm(); !why.empty()) {
            limitation = "the COM device map's changes cannot be received (" + why +
                         "): ports plugged in from now on are not seen";
        } else {
            armed = true;
        }
    }

    ~Impl() {
        for (HKEY key : {serialComm, deviceMap}) {
            if (key != nullptr) {
                RegCloseKey(key);
            }
        }
        for (HANDLE handle : {changed, stopEvent}) {
            if (handle != nullptr) {
                CloseHandle(handle);
            }
        }
    }

    // Asks for the next change notice; "" when armed, else why not. A notice is also given when
    // the thread that asked for it ends: a wake with nothing changed, which the listing absorbs.
    std::string Arm() {
        if (serialComm == nullptr) {
            RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSerialCommKey, 0, KEY_NOTIFY | KEY_READ,
                          &serialComm);
        }
        LONG result = ERROR_SUCCESS;
        if (serialComm != nullptr) {
            result = RegNotifyChangeKeyValue(serialComm, FALSE, kNotifyFilter, changed, TRUE);
            if (result == ERROR_SUCCESS) {
                return "";
            }
            // Deleted with its last port: wait for it to come back.
            RegCloseKey(serialComm);
            serialComm = nullptr;
        }
        if (deviceMap == nullptr) {
            result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDeviceMapKey, 0, KEY_NOTIFY, &deviceMap);
        }
        if (deviceMap != nullptr) {
            result = RegNotifyChangeKeyValue(deviceMap, TRUE, kNotifyFilter, changed, TRUE);
            if (result == ERROR_SUCCESS) {
                // Made between the first look and the notice: take it up on the next wake.
                HKEY made = nullptr;
                if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSerialCommKey, 0, KEY_NOTIFY | KEY_READ,
                                  &made) == ERROR_SUCCESS) {
                    serialComm = made;
                    SetEvent(changed);
                }
                return "";
            }
        }
        return ErrorText(result);
    }

    void Emit(PortEvent::Kind kind, const PortIdentity& identity) {
        pending.push_back(PortEvent{kind, identity});
    }

    void Relist() {
        std::map<std::string, PortIdentity> identities;
        for (PortIdentity& identity : ListPortIdentities()) {
            std::string name = identity.comName;
            identities.emplace(std::move(name), std::move(identity));
        }
        std::map<std::string, PortIdentity> now;
        for (const devmap::Entry& entry : devmap::List()) {
            const auto found = identities.find(entry.name);
            if (found == identities.end()) {
                continue;  // came between the two listings: the next wake tells
            }
            now.emplace(KeyOf(entry, found->second), found->second);
        }
        for (auto it = known.begin(); it != known.end();) {
            if (now.count(it->first) == 0) {
                Emit(PortEvent::Kind::kDisappeared, it->second);
                it = known.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& [key, identity] : now) {
            if (known.emplace(key, identity).second) {
                Emit(PortEvent::Kind::kAppeared, identity);
            }
        }
    }

    // Until the device map changed; true when stopped (or when nothing could wake it again).
    bool Wait() {
        if (stopEvent == nullptr) {
            return true;
        }
        const HANDLE handles[2] = {stopEvent, changed};
        const DWORD count = armed ? 2 : 1;
        const DWORD woken = WaitForMultipleObjects(count, handles, FALSE, INFINITE);
        return stopped.load() || woken != WAIT_OBJECT_0 + 1;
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
        if (impl.listed) {
            // Armed again before the listing; if it cannot be, the ports can no longer be
            // watched, and the watcher ends as stopped.
            if (impl.Wait() || !impl.Arm().empty()) {
                impl.stopped = true;
                return std::nullopt;
            }
        }
        impl.listed = true;
        impl.Relist();
    }
}

void PortWatcher::Stop() {
    m_impl->stopped = true;
    if (m_impl->stopEvent != nullptr) {
        SetEvent(m_impl->stopEvent);
    }
}

std::string PortWatcher::Limitation() const {
    return m_impl->limitation;
}

}  // namespace qplat
