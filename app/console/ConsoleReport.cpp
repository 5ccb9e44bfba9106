#include "app/console/ConsoleReport.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "app/console/PortChoice.h"
#include "app/console/PortList.h"
#include "app/console/TerminalText.h"
#include "image/ImageFile.h"
#include "platform/devmap.h"
#include "platform/open_failure.h"
#include "platform/port_identity.h"
#include "protocol/OutcomeReason.h"

// The English meaning of each fixed message, shown beside it on the console (the dialog shows
// the message alone), or in its place on a terminal that takes ASCII alone.
std::string WithMeaning(const char* text) {
    static const struct {
        const char* text;
        const char* meaning;
    } kMeanings[] = {
        {kUpgradeSucceededText, "upgrade succeeded"},
        {kNoResponseText, "the device does not respond"},
        {kOpenFailedText, "failed to open the serial port"},
        {kUpgradeFailedText, "upgrade failed"},
        {kOpenFileFailedText, "cannot open the file"},
        {kFileTooLargeText, "file too large"},
        {kChooseFileText, "choose a file first"},
    };
    for (const auto& entry : kMeanings) {
        if (std::strcmp(entry.text, text) == 0) {
            return Bilingual(text, entry.meaning);
        }
    }
    return SafeForTerminal(text);
}

// The COM number for a port named on the command line; a device path that the device map does
// not list gets a number of its own for this run. 0 when it names nothing usable.
int PortNumberFor(const std::string& port, int* aliasNumber) {
    *aliasNumber = 0;
    if (int number = qplat::devmap::ParseComName(port); number != 0) {
        // A COM link to another COM link (or to a device listed under another number) is not
        // listed itself: it names the device listed there.
        if (!qplat::devmap::Find(number)) {
            if (const int named = qplat::devmap::NumberNamedByLink(number); named != 0) {
                return named;
            }
        }
        return number;
    }
    if (!IsDevicePath(port)) {
        return 0;
    }
    if (int number = qplat::devmap::NumberForDevice(port, false); number != 0) {
        return number;
    }
    *aliasNumber = qplat::devmap::NumberForDevice(port, true);
    return *aliasNumber;
}

// The port in the object --json prints: the name the run used, the device behind it and its
// identity (by-id name, USB ids, maker, serial number, as --list-ports --json gives it), or null
// fields where the run got no port.
Json PortObject(int number, const std::string& given) {
    return PortObject(
        number, given,
        number > 0 ? qplat::IdentifyPort("COM" + std::to_string(number)) : std::nullopt);
}

Json PortObject(int number, const std::string& given,
                const std::optional<qplat::PortIdentity>& identity) {
    Json port{
        {"given", StringOrNull(given)}, {"name", Json()}, {"device", Json()}, {"identity", Json()}};
    if (number > 0) {
        port["name"] = "COM" + std::to_string(number);
        if (const auto entry = qplat::devmap::Find(number)) {
            port["device"] = entry->device;
        }
        if (identity) {
            port["identity"] = PortJson(*identity);
        }
    }
    return port;
}

namespace {

Json FileObjectOf(const std::string& path, const ImageFileInfo* info) {
    Json file{{"path", StringOrNull(path)}, {"size", Json()},        {"sha256", Json()},
              {"format", Json()},           {"baseAddress", Json()}, {"fileSize", Json()},
              {"fileSha256", Json()}};
    if (info != nullptr) {
        file["size"] = static_cast<std::int64_t>(info->length);
        file["sha256"] = info->imageSha256;
        file["format"] = ImageFormatKey(info->format);
        if (info->format != ImageFormat::kBinary) {
            file["baseAddress"] = static_cast<std::int64_t>(info->base);
        }
        file["fileSize"] = static_cast<std::int64_t>(info->fileSize);
        file["fileSha256"] = info->fileSha256;
    }
    return file;
}

}  // namespace

Json FileObject(const std::string& path, const DWORD* length, const std::string& sha256) {
    if (length == nullptr) {
        return FileObjectOf(path, nullptr);
    }
    ImageFileInfo binary;
    binary.length = *length;
    binary.imageSha256 = sha256;
    binary.fileSize = *length;
    binary.fileSha256 = sha256;
    return FileObjectOf(path, &binary);
}

Json FileObject(const std::string& path, const ImageFileInfo& info) {
    return FileObjectOf(path, &info);
}

std::string ImageLine(const std::string& path, const ImageFileInfo& info) {
    if (info.format == ImageFormat::kBinary) {
        return "";
    }
    char text[96];
    std::snprintf(text, sizeof text, ": %s, %lu bytes from 0x%08lX", ImageFormatName(info.format),
                  static_cast<unsigned long>(info.length), static_cast<unsigned long>(info.base));
    return SafeForTerminal(path) + text;
}

std::string FileRefusal(const std::string& path, ImageLoadResult result,
                        const ImageFileInfo& info) {
    std::string why = ImageRefusal(SafeForTerminal(path), result, info);
    if (result == ImageLoadResult::kCannotOpen && info.format != ImageFormat::kBinary &&
        !info.notExpected) {
        why += " (if it is no record file, --raw sends its bytes as they are)";
    }
    return why;
}

Json FileObject(const std::string& path) {
    return FileObject(path, nullptr, "");
}

std::string WithoutLabel(const std::string& text) {
    for (const char* label : {"why: ", "note: ", "stopped: "}) {
        if (text.rfind(label, 0) == 0) {
            return text.substr(std::strlen(label));
        }
    }
    return text;
}

UpgradeVerdict JudgeRun(bool ended, const UpgradeReport& report, int stopCode, int number,
                        const std::string& given, int baudRate,
                        const std::vector<qplat::PortHolder>& otherUsers) {
    UpgradeVerdict verdict;
    verdict.outcome = OutcomeName(report.outcome);
    if (!ended) {
        UpgradeReport unstarted = report;
        unstarted.outcome = UpgradeOutcome::kNotStarted;
        verdict.outcome = OutcomeName(unstarted.outcome);
        verdict.reason = OutcomeReason(unstarted, {});
        verdict.why = "why: " + verdict.reason;
        return verdict;
    }
    OutcomeContext context;
    context.portNumber = number;
    context.portGiven = given;
    // A device path is named as the user gave it; its COM number may be a temporary one.
    context.shownAs = IsDevicePath(given) ? given : std::string();
    context.baudRate = baudRate;
    context.otherUsers = otherUsers;
    verdict.reason = OutcomeReason(report, context);
    const std::string& reason = verdict.reason;
    switch (report.outcome) {
        case UpgradeOutcome::kStopped:
            verdict.why = "stopped: " + reason;
            verdict.code = stopCode;
            break;
        case UpgradeOutcome::kSucceededUnconfirmed:
            verdict.note = "note: " + reason;
            verdict.message = kUpgradeSucceededText;
            verdict.code = EXIT_UPGRADED;
            break;
        case UpgradeOutcome::kSucceeded:
            verdict.message = kUpgradeSucceededText;
            verdict.code = EXIT_UPGRADED;
            break;
        case UpgradeOutcome::kPortNotOpened:
            verdict.message = kOpenFailedText;
            verdict.why = "why: " + reason;
            verdict.code = EXIT_PORT_FAILED;
            break;
        case UpgradeOutcome::kNoResponse:
            verdict.message = kNoResponseText;
            verdict.why = "why: " + reason;
            verdict.code = EXIT_NO_RESPONSE;
            break;
        case UpgradeOutcome::kTransferFailed:
            verdict.message = kUpgradeFailedText;
            verdict.why = "why: " + reason;
            verdict.code = EXIT_TRANSFER_FAILED;
            break;
        case UpgradeOutcome::kNoFile:
        case UpgradeOutcome::kCannotOpenFile:
        case UpgradeOutcome::kImageNotExpected:
        case UpgradeOutcome::kFileTooLarge:
        case UpgradeOutcome::kNotStarted:
            // Never the end of a run that began: the file's ends come before any.
            verdict.why = "why: " + reason;
            break;
    }
    return verdict;
}
