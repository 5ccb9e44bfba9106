// A receipt for each device and run: what was written to which device, when, from which
// station, and how it ended. Each is a JSON file of its own in a folder, written whole under a
// name of its own and never over an earlier one.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "app/console/ConsoleReport.h"
#include "app/console/JsonText.h"
#include "app/records/ReceiptLabels.h"
#include "protocol/UpgradeRun.h"

struct ReceiptFacts {
    std::string startedUtc;  // "2026-12-22T08:52:44.120Z": when the device's run began
    double seconds = 0;      // how long it took
    Json port;               // PortObject: the name given, COM name, device and USB identity
    std::string filePath;
    DWORD fileSize = 0;
    std::string sha256;
    // What the file held (its format, the image's base address, the file's own size and
    // SHA-256); without it, a binary file of fileSize bytes whose SHA-256 is sha256.
    std::optional<ImageFileInfo> image;
    bool transferred = false;  // the image was loaded (false: the file was the problem)
    UpgradeVerdict verdict;
    UpgradeReport report;
    std::map<int, int> resends;  // per block: its sends after the first
    ReceiptLabels labels;
};

// "2026-12-22T08:52:44.120Z" for now.
std::string UtcNow();

// The receipt: time, station (this host's name), stationId (the label given, else the host's
// name), operator, workOrder and lot (null when not given), program (name and version), port, file
// (path, name, size, SHA-256, format, base address, the file's own size and SHA-256), outcome,
// exitCode, message, why, note, blocks, acknowledged, resends, resendsPerBlock and seconds.
Json ReceiptObject(const ReceiptFacts& facts);

// Makes `folder` (and its parents) when missing; false with `*error` when receipts cannot be
// written there.
bool PrepareReceiptFolder(const std::string& folder, std::string* error);
// PrepareReceiptFolder before any device is touched: "" when `folder` is "" (no receipts) or
// takes them, else the diagnostic that ends the run with nothing upgraded.
std::string ReceiptFolderRefusal(const std::string& folder);

// The start of a receipt's file name: "20261222T085244Z-COM5-A50285BI" (the time, the port and
// the adapter's serial number), with nothing in it a file name cannot hold.
std::string ReceiptStem(const ReceiptFacts& facts);

// Writes `receipt` as "<stem>-<n>.json" in `folder`, n the lowest from 1 on whose name is free
// (a file already there is never replaced, also when another writer takes it at the same time).
// The file's path, or "" with `*error` when it could not be written.
std::string WriteReceipt(const std::string& folder, const std::string& stem, const Json& receipt,
                         std::string* error);
