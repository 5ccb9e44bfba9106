// The display of a run with several devices: on a terminal a row per device at the foot, redrawn
// in place; elsewhere a line per event, named by its device. A table at the end, and with --json
// one array of the devices' objects.
#pragma once

#include <memory>
#include <vector>

#include "app/upgrade/ConsoleUpgrade.h"
#include "app/upgrade/RunDisplay.h"

std::unique_ptr<CRunDisplay> MakeDeviceRowsDisplay(const ConsoleUpgradeOptions& options,
                                                   const std::vector<DevicePort>& ports);
