// Station mode on the console (--station): the boards' results as lines (or JSON lines), until
// Ctrl-C.
#pragma once

#include <string>
#include <vector>

#include "app/records/ReceiptLabels.h"

class CDemoDevice;

struct ConsoleStationOptions {
    std::vector<std::string> ports;  // the --port values; none for any USB serial adapter
    int baudRate = 57600;
    std::string file;
    std::string saveReceived;  // with the demo device: write what it last received here
    std::string receipts;      // a folder for a receipt per board and run; "" for none
    bool quiet = false;        // failures only
    bool json = false;         // a JSON object per board on standard output, the rest on stderr
    ReceiptLabels labels;      // for the receipts
    bool raw = false;          // the file's bytes as they are, also of a record file
    std::string expectSha256;  // the image's SHA-256 (lower-case hex) insisted on; "" for any
};

// Serves boards until Ctrl-C, SIGTERM or SIGHUP, and returns 128 plus that signal; a file that
// cannot be used, or a receipts folder that cannot hold receipts, ends it at once with
// EXIT_FILE_FAILED. A receipt that cannot be written stops it from starting further boards; it
// ends once the runs in progress have, with EXIT_FILE_FAILED. `demo` (may be null) is the built-in
// demo device, whose port counts as a board's when no --port is given.
int RunConsoleStation(const ConsoleStationOptions& options, CDemoDevice* demo);
