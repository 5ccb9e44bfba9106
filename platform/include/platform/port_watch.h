// Below the seam, with no Windows name: serial ports appearing and disappearing, with their
// identity, for a front-end that waits for devices to be plugged in.
//
// Contract for every platform: a watcher sees every COM port the device map lists (hardware,
// the user's COM<n> links and in-process virtual ports alike). Its first events are the ports
// present when it was made, each as appeared; after them, every change from then on, in the
// order seen: none is lost between the first listing and the changes (it begins watching before
// it lists). A port that disappears carries the identity it had when it appeared, since its
// device can no longer be asked. A port whose COM name or device changes is one that disappeared
// and another that appeared. Next() blocks without polling; Stop() from any thread (a signal
// handler's thread among them) ends a Next() in progress and every later one at once.
//
// Linux (platform/linux/watch): a libudev monitor (subsystem "tty", udev's own events, sent once
// its rules have made the /dev/serial/by-id links) for hardware, inotify on the link folders for
// COM<n> links (a folder not there yet, or removed, is watched from the nearest folder above it
// that exists until it is made again), and the device map's own notice of in-process ports. Windows
// (platform/windows/watch): the registry's change notice on the device map itself
// (HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM, whose values the serial drivers add and
// delete), armed before each listing; each wake lists the map again and compares.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/port_identity.h"

namespace qplat {

struct PortEvent {
    enum class Kind { kAppeared, kDisappeared };
    Kind kind = Kind::kAppeared;
    PortIdentity port;
};

class PortWatcher {
  public:
    PortWatcher();
    ~PortWatcher();
    PortWatcher(const PortWatcher&) = delete;
    PortWatcher& operator=(const PortWatcher&) = delete;

    // The next event; nullopt once Stop() was called. One thread at a time calls it.
    std::optional<PortEvent> Next();
    void Stop();

    // What the watcher cannot see on this machine, for a warning ("" when it sees everything):
    // for example hot-plugged hardware when the system's device events cannot be received.
    std::string Limitation() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace qplat
