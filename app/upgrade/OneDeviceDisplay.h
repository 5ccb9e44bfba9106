// The display of a run with one device: status lines, the device's messages with their meaning,
// and on a terminal a live line at the foot (the poll count, then the bar); with --json one
// object at the end.
#pragma once

#include <memory>

#include "app/upgrade/ConsoleUpgrade.h"
#include "app/upgrade/RunDisplay.h"

std::unique_ptr<CRunDisplay> MakeOneDeviceDisplay(const ConsoleUpgradeOptions& options,
                                                  const DevicePort& port);
