// Station mode: the program waits for boards to be plugged in, flashes each as it comes (several
// at once, each on a thread of its own), tells its result and waits for the next, until it is
// stopped. The operator only plugs and unplugs boards.
//
// A board is flashed once per plugging: after its run, whatever the outcome, it is not flashed
// again until it has been unplugged. A failed board is retried by replugging it, not at once:
// retrying at once would hammer a broken board in a loop and bury its failure under new lines,
// and an operator who sees a failure replugs the board (or sets it aside) anyway.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/upgrade/DeviceUpgrade.h"
#include "platform/port_identity.h"
#include "platform/port_watch.h"
#include "platform/windows.h"

// How one board's run ended.
struct StationOutcome {
    bool succeeded = false;
    std::string outcome;  // as --json names it: "succeeded", "no-response", "transfer-failed", ...
    int exitCode = 0;     // what a console run of it would exit with
    std::string why;      // for a failure (or a success with a doubt): the reason, in words
    int blocks = 0;
    int acknowledged = 0;
    int resends = 0;
    double seconds = 0;  // the whole run, filled in by the station
    // The port flasher's: the device's run and the verdict on it, all that its receipt tells.
    std::optional<DeviceResult> run;
    UpgradeVerdict verdict;
};

// The station's account of a device's run and its verdict.
StationOutcome StationOutcomeOf(DeviceResult run, const UpgradeVerdict& verdict);

// Flashes the board on `port` and returns how it went; returns soon after `stop` (a manual-reset
// event) is set, with the outcome "stopped". Called on a thread of the board's own.
using StationFlasher = std::function<StationOutcome(const qplat::PortIdentity& port, HANDLE stop)>;

// Which ports the station serves.
using StationPorts = std::function<bool(const qplat::PortIdentity& port)>;

// Whether `port` is the one `wanted` names, as --port names ports: "COMn" or "\\.\COMn", a device
// path (a /dev/serial/by-id link among them; compared once links are resolved), "usb:SERIAL",
// or "auto" / "all-usb" for any USB serial adapter.
bool PortMatches(const std::string& wanted, const qplat::PortIdentity& port);

// The ports named by `wantedPorts` (any one of them); with none, every USB serial adapter, and the
// demo device's port `demoComName` when it is not empty.
StationPorts StationPortsFor(const std::vector<std::string>& wantedPorts,
                             const std::string& demoComName);

// What tells boards apart: the adapter's USB serial number when it has one (with its stable
// name, which tells the ports of one multi-port adapter apart), else the device.
std::string BoardKey(const qplat::PortIdentity& port);

// What the station tells as it goes; the calls come one at a time, from any thread.
class CStationObserver {
  public:
    virtual ~CStationObserver() = default;
    virtual void OnFlashing(const qplat::PortIdentity& /*port*/) {}
    virtual void OnResult(const qplat::PortIdentity& /*port*/, const StationOutcome& /*outcome*/) {}
    // A board served before (or being served) was unplugged: the next plugging flashes it.
    virtual void OnUnplugged(const qplat::PortIdentity& /*port*/) {}
    // Asked after each result: false once boards can no longer be served as they must be (a
    // result that left no record). The station then starts no further board, lets the runs in
    // progress finish and returns.
    virtual bool MayStartMore() { return true; }
};

// Serves the ports `wanted` accepts as `watcher` reports them, until the watcher is stopped (the
// caller's Ctrl-C stops it and sets `stop`); then sets `stop` and returns once every run has
// ended. When the observer says no more boards may be started, it stops the watcher itself and
// waits for the runs in progress to end as they would (not setting `stop` before they have).
void RunStation(qplat::PortWatcher& watcher, const StationPorts& wanted,
                const StationFlasher& flasher, HANDLE stop, CStationObserver& observer);

// The flasher that runs one upgrade on the port as the console does (UpgradeDevice on the
// port's COM name) at `baudRate`, ended by `stop` as Ctrl-C ends a console run. `image.bytes`
// outlives the station; `stopCode` (may be empty: EXIT_STOPPED) gives the exit code of a
// stopped run. `listenerFor` (may be empty) gives the listener of the board's run (null for
// none); it is called on the board's thread, after OnFlashing, and the listener outlives the run.
using StationListenerFor = std::function<CDeviceListener*(const qplat::PortIdentity& port)>;
StationFlasher PortFlasher(UpgradeImage image, int baudRate, std::function<int()> stopCode = {},
                           StationListenerFor listenerFor = {});
