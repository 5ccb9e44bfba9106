// The console front-end's upgrade: one device or several from the command line, on the same
// worker procedure and the same frames as the dialog, with the system's own messages; one device
// gets a progress bar on a terminal, several a row each (app/upgrade/RunDisplay.h).
#pragma once

#include <string>
#include <vector>

#include "app/console/CommandLine.h"
#include "app/console/ExitCodes.h"
#include "app/records/ReceiptLabels.h"

class CDemoDevice;

struct ConsoleUpgradeOptions {
    // "COM3", "\\.\COM3", a device path such as /dev/ttyUSB0, usb:SERIAL or auto; "" for the
    // demo device, QINTARA_PORT or the only USB adapter (app/console/PortChoice.h)
    std::string port;
    // Every --port when there are several (or all-usb): each is upgraded at the same time.
    std::vector<std::string> ports;
    std::string receipts;  // a folder for a receipt per device and run; "" for none
    int baudRate = 57600;
    std::string file;
    std::string saveReceived;  // with the demo device: write what it received here
    bool quiet = false;        // errors only
    bool verbose = false;      // a trace of every frame and reply
    bool raw = false;          // the file's bytes as they are, also of a record file
    std::string
        expectSha256;  // the image's SHA-256 (lower-case hex) the run insists on; "" for any
    CommandLine::Json json = CommandLine::Json::kNone;
    ReceiptLabels labels;  // for the receipts
};

// Whether the options ask for several devices at once: more than one --port, or all-usb.
bool WantsSeveralPorts(const ConsoleUpgradeOptions& options);

// Runs the upgrade of one device or several at once, all with the one image, read and hashed
// once, each device on a worker and a port object of its own. `demo` (may be null) is the
// built-in demo device: for one device it is used when no port is given; with several its port
// is one of them. A port that cannot be chosen (no adapter, or several, for auto) ends it with
// EXIT_USAGE. Exit code: 0 when every device was upgraded, else the highest of the devices' codes
// (a stop outranks a failed transfer, which outranks no answer and a port not opened); at least
// EXIT_FILE_FAILED when a receipt could not be written.
int RunConsoleUpgrade(const ConsoleUpgradeOptions& options, CDemoDevice* demo);
