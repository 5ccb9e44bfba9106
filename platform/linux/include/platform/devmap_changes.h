// The Linux device map's notice of its in-process ports, for the port watcher.
#pragma once

#include <cstdint>

#include "platform/devmap.h"

namespace qplat::devmap {

// Every RegisterVirtual and UnregisterVirtual that changes the map adds 1 to each eventfd
// listed here, after the change is visible to List().
void AddChangeListener(int eventFd);
void RemoveChangeListener(int eventFd);

// Which registration of an in-process port `entry` is: a number that differs each time a port
// is registered, so that a port unregistered and registered again under the same name is seen
// to have gone and come back; 0 for a port that is not in-process.
std::uint64_t Registration(const Entry& entry);

// Whether `entry` is a number NumberForDevice gave a device path for this process alone: the
// device is listed in its own right elsewhere or not at all, and it comes and goes with its run.
bool IsAlias(const Entry& entry);

}  // namespace qplat::devmap
