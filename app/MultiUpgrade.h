// Several devices upgraded at once from one command line: one run per port, side by side, each
// on a worker and a port object of its own, all with the one image, read and hashed once. On a
// terminal a line per device, redrawn in place; elsewhere a line per event, named by its port.
// A table at the end, a receipt per device with --receipts, and one JSON array with --json.
#pragma once

#include <string>
#include <vector>

#include "app/ConsoleUpgrade.h"

class CDemoDevice;

// Whether the options ask for the several-port run: more than one --port, or all-usb.
bool WantsSeveralPorts(const ConsoleUpgradeOptions& options);

// The run of every port in `options.ports` (all-usb: every USB serial adapter plugged in; with
// the demo device, its port as well). Exit code: 0 when every device was upgraded, else the
// highest of the devices' codes (a stop outranks a failed transfer, which outranks no answer and
// a port not opened); at least EXIT_FILE_FAILED when a receipt could not be written.
int RunSeveralUpgrades(const ConsoleUpgradeOptions& options, CDemoDevice* demo);
