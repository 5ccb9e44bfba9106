// What a console upgrade shows, for one device or several: the run (app/upgrade/ConsoleUpgrade.cpp)
// prepares once and tells the display each stage in order; each device's run tells it its typed
// events on that device's worker, through the listener the display gives for it. One device gets
// a status line and a live bar; several get a row each. Every text is written through the
// console's output queue, so that no display holds up a run.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "app/console/ConsoleReport.h"
#include "app/upgrade/DeviceUpgrade.h"
#include "protocol/UpgradeRun.h"

// A device's run at its end, with the verdict on it and, with --receipts, where its receipt went.
struct DeviceEnd {
    DeviceResult result;
    UpgradeVerdict verdict;
    Json receipt;              // what its receipt tells, also --json's object for several devices
    std::string receiptPath;   // "" when none was written
    std::string receiptError;  // why one was not; "" when written or not asked for
};

class CRunDisplay {
  public:
    virtual ~CRunDisplay() = default;

    virtual bool Quiet() const = 0;

    // The file ended the run before any device was touched: its message, the reason (may be
    // empty), and with --json the outcome; `seconds` since the run began.
    virtual void FileRefused(const char* message, UpgradeOutcome outcome, const std::string& why,
                             double seconds) = 0;
    // A diagnostic on standard error before any device is touched.
    virtual void Explain(const std::string& text) = 0;
    // The image is loaded (before the receipts' folder is looked at).
    virtual void ImageLoaded(const UpgradeImage& image) = 0;
    // The devices are about to start.
    virtual void Begin(const UpgradeImage& image) = 0;
    // The listener of device `index`'s run; it lives as long as the display.
    virtual CDeviceListener* Listener(std::size_t index) = 0;
    // The terminal's width changed. Called on the signal thread, which must not wait.
    virtual void Resized() = 0;
    // Every run has ended: what each did and the verdict on it (receipts not yet written). The
    // live part is left as it stands, with a summary of what was sent.
    virtual void Ended(const std::vector<DeviceEnd>& devices) = 0;
    // Why each device's run failed, and the notes of a success with a doubt.
    virtual void Explained(const std::vector<DeviceEnd>& devices) = 0;
    // The receipts are written (or not: each device's receipt fields say so).
    virtual void Recorded(const std::vector<DeviceEnd>& devices,
                          const std::string& receiptsFolder) = 0;
    // The last: with --json, the object of one device or the array of several.
    virtual void Final(const std::vector<DeviceEnd>& devices, const UpgradeImage& image) = 0;
};
