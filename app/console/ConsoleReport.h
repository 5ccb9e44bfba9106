// What the console tells of a run once it has ended, for one port or several: the fixed
// messages with their meaning, why a run failed, the exit code, and the JSON objects for the
// port and the file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/console/ExitCodes.h"
#include "app/console/JsonText.h"
#include "image/ImageFile.h"
#include "platform/open_failure.h"
#include "platform/port_identity.h"
#include "platform/windows.h"
#include "protocol/UpgradeRun.h"

// "升级成功! (upgrade succeeded)": the English meaning beside a fixed message (the dialog shows
// the message alone); the meaning alone ("upgrade succeeded") where the console writes ASCII;
// other texts as they stand, ASCII there too.
std::string WithMeaning(const char* text);

// The COM number for a port named on the command line (a COM name, or a device path, absolute or
// relative; a COM link that names a port listed under another number is that port); a device
// path that the device map does not list gets a number of its own for this run (`*aliasNumber`, 0
// when none was taken; the caller unregisters it). 0 when it names nothing usable.
int PortNumberFor(const std::string& port, int* aliasNumber);

// The port in the object --json prints: the name the run used, the device behind it and its
// identity, or null fields where the run got no port.
Json PortObject(int number, const std::string& given);
// The same with the port's identity as looked up already (none: the identity field is null).
Json PortObject(int number, const std::string& given,
                const std::optional<qplat::PortIdentity>& identity);

// What --json tells of the file: its path, and once it is loaded (`length` not null) its size and
// SHA-256; the second form of a file that gave no image.
Json FileObject(const std::string& path, const DWORD* length, const std::string& sha256);
Json FileObject(const std::string& path);
// The same once loaded, with what the file held: its format ("binary", "intel-hex", "s-record"),
// the image's base address (null for a binary file) and the file's own size and SHA-256
// (fileSize, fileSha256); size and sha256 are the image's, what the device gets. Every form
// gives every field, null where it is not known.
Json FileObject(const std::string& path, const ImageFileInfo& info);

// "fw.hex: Intel HEX, 102400 bytes from 0x08004000": what a record file was read as; "" for a
// binary file.
std::string ImageLine(const std::string& path, const ImageFileInfo& info);
// Why the file was refused, for a "why:" line (ImageRefusal, with the way out for a binary file
// that only begins like records).
std::string FileRefusal(const std::string& path, ImageLoadResult result, const ImageFileInfo& info);

// How a run ended, as the console tells it.
struct UpgradeVerdict {
    int code = EXIT_TRANSFER_FAILED;
    const char* outcome = "";
    const char* message = nullptr;  // the fixed message, null for none
    std::string why;                // "why: ..." or "stopped: ...", for standard error
    std::string note;               // "note: ...", for standard error
    std::string reason;             // the words of `why` or `note` without their lead
};

// `text` without the "why: ", "note: " or "stopped: " that leads it on standard error: a JSON
// field's name says what it is.
std::string WithoutLabel(const std::string& text);

// `ended`: the run reported its end (false when it could not be started); `stopCode` the exit
// code of a stopped run (128 plus the signal); `otherUsers` the programs that had the port open.
// The reasons are the dialog's too (protocol/OutcomeReason).
UpgradeVerdict JudgeRun(bool ended, const UpgradeReport& report, int stopCode, int number,
                        const std::string& given, int baudRate,
                        const std::vector<qplat::PortHolder>& otherUsers);
