/*
 * Turns the facts of one device's run into a JSON object, a file name stem and at last a new file
 * in the receipts folder. ReceiptFolderRefusal comes first, before boards are served; after a run,
 * ReceiptObject and ReceiptStem work from the same facts and WriteReceipt joins their results. The
 * folder's probe and the receipts share InFolder and the platform's WriteNewFile, so the probe
 * exercises the path a receipt takes later. Nothing is kept between calls: a free name is found by
 * trying to write it.
 */
#include "app/records/Receipts.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>
#include <system_error>

#include "app/console/PortChoice.h"
#include "app/console/ProgramVersion.h"
#include "app/console/TerminalText.h"
#include "platform/crtfile.h"
#include "platform/digest.h"

namespace {

// The last part of a path: its file name (std::filesystem knows each platform's separators).
std::string BaseName(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

// "yyyyMMddTHHmmssZ" from an ISO 8601 UTC time such as "2026-05-01T12:30:05.123Z"; "" when it
// is not one.
std::string CompactStamp(const std::string& iso) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char t = 0;
    // All seven fields must convert. Scanning stops after the seconds, so a fraction is dropped:
    // "2026-05-01T12:30:05.123Z" gives "20260501T123005Z". A second of 60 is let through for leap
    // seconds.
    if (std::sscanf(iso.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d", &y, &mo, &d, &t, &h, &mi, &s) != 7 ||
        t != 'T' || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 ||
        s < 0 || s > 60 || y < 0 || iso.find('Z') == std::string::npos) {
        return "";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02dZ", y, mo, d, h, mi, s);
    return text;
}

// Letters, digits, '.', '_' and '-' stay; every other run of bytes becomes one '_'.
std::string FileNamePart(const std::string& text) {
    std::string part;
    for (const char c : text) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (plain) {
            part += c;
        } else if (part.empty() || part.back() != '_') {
            // A byte after an underscore adds nothing, so a multi-byte character leaves one '_'
            // and "pts/3" becomes "pts_3".
            part += '_';
        }
    }
    // Without leading dots a part cannot be "..". Text made only of dots and underscores ends up
    // empty, which ReceiptStem leaves out of the name.
    while (!part.empty() && (part.front() == '_' || part.front() == '.')) {
        part.erase(0, 1);
    }
    while (!part.empty() && part.back() == '_') {
        part.pop_back();
    }
    // Only ASCII is left by now, so the cut cannot split a character.
    return part.substr(0, 64);
}

// `name` in `folder`, with the platform's separator throughout: C:\rc\x.json on Windows,
// whichever separator the folder was given with.
std::string InFolder(const std::string& folder, const std::string& name) {
    // The separator is a wide character on Windows, hence the cast.
    constexpr char kSeparator = static_cast<char>(std::filesystem::path::preferred_separator);
    std::string path = folder;
    // An empty folder gets no separator: one would turn a relative name into a path from the root.
    if (!path.empty() && path.back() != '/' && path.back() != kSeparator) {
        path += kSeparator;
    }
    path += name;
    std::replace(path.begin(), path.end(), '/', kSeparator);
    return path;
}

}  // namespace

std::string UtcNow() {
    using namespace std::chrono;
    // The clock is read once, so the milliseconds and the calendar fields belong to the same
    // instant.
    const auto now = system_clock::now();
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    const std::tm parts = qplat::UtcCalendarTime(system_clock::to_time_t(now));
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>(ms));
    return text;
}

Json ReceiptObject(const ReceiptFacts& facts) {
    const ProgramVersion program = ThisProgramVersion();
    // JSON keys are strings, so block numbers are converted: blocks 3 and 7 resent twice and once
    // give {"3": 2, "7": 1} and a total of 3. With no resends this stays an empty object, not
    // null.
    Json resends = Json::object();
    int totalResends = 0;
    for (const auto& [block, count] : facts.resends) {
        resends[std::to_string(block)] = count;
        totalResends += count;
    }
    // An image that was never loaded has its size passed as a null pointer, so that the default of
    // 0 is not recorded as a real size.
    Json file = facts.transferred && facts.image
                    ? FileObject(facts.filePath, *facts.image)
                    : FileObject(facts.filePath, facts.transferred ? &facts.fileSize : nullptr,
                                 facts.sha256);
    file["name"] = facts.filePath.empty() ? Json() : Json(BaseName(facts.filePath));
    return Json{
        {"time", facts.startedUtc},
        {"station", qplat::HostName()},
        {"stationId", facts.labels.stationId.empty() ? qplat::HostName() : facts.labels.stationId},
        {"operator", StringOrNull(facts.labels.operatorName)},
        {"workOrder", StringOrNull(facts.labels.workOrder)},
        {"lot", StringOrNull(facts.labels.lot)},
        {"program", Json{{"name", program.description}, {"version", program.version}}},
        {"port", facts.port},
        {"file", file},
        {"outcome", facts.verdict.outcome},
        {"exitCode", facts.verdict.code},
        {"message", facts.verdict.message != nullptr ? Json(facts.verdict.message) : Json()},
        {"why", StringOrNull(WithoutLabel(facts.verdict.why))},
        {"note", StringOrNull(WithoutLabel(facts.verdict.note))},
        {"blocks", facts.report.blocks},
        {"acknowledged", facts.report.acknowledged},
        {"resends", totalResends},
        {"resendsPerBlock", resends},
        {"seconds", facts.seconds},
    };
}

bool PrepareReceiptFolder(const std::string& folder, std::string* error) {
    namespace fs = std::filesystem;
    const fs::path path(folder);
    std::error_code failed;
    // The error_code overloads keep file system errors from throwing. This call's own result is
    // not consulted: the is_directory test decides, which also accepts a folder that was there
    // already.
    fs::create_directories(path, failed);
    const bool isDir = fs::is_directory(path, failed);
    if (!isDir && fs::exists(path, failed)) {
        *error = folder + ": not a folder";
        return false;
    }
    if (!isDir) {
        *error = folder + ": cannot be made as a folder";
        return false;
    }
    // What a permission check cannot tell (a full disk, a read-only mount, /proc or /sys, which
    // grant root everything and take nothing), a receipt's own way of writing does: a probe
    // written, flushed and linked as a receipt is, then removed.
    const std::string text(4096, ' ');  // more than a receipt takes
    std::string probe;
    std::string reason;
    // Starting from kExists lets the loop run its first attempt. Only a taken name leads to
    // another; success or any other failure ends it at once.
    qplat::NewFileResult result = qplat::NewFileResult::kExists;
    // Another station probing the same folder may have taken a name: take another.
    std::random_device random;
    for (int attempt = 0; attempt < 8 && result == qplat::NewFileResult::kExists; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, ".receipt-probe-%08x%08x", random(), random());
        probe = name;
        result =
            qplat::WriteNewFile(InFolder(folder, probe).c_str(), text.data(), text.size(), &reason);
    }
    // After eight taken names the result is still kExists, which has its own wording; otherwise
    // the reason comes from the write.
    if (result != qplat::NewFileResult::kWritten) {
        *error =
            folder + ": cannot hold receipts (" +
            (result == qplat::NewFileResult::kExists ? "no free name for a probe file" : reason) +
            ")";
        return false;
    }
    if (!fs::remove(InFolder(folder, probe), failed)) {
        *error = folder + ": cannot hold receipts (" + probe +
                 " cannot be removed again: " + failed.message() + ")";
        return false;
    }
    return true;
}

std::string ReceiptStem(const ReceiptFacts& facts) {
    std::string stem = CompactStamp(facts.startedUtc);
    if (stem.empty()) {
        stem = CompactStamp(UtcNow());
    }
    // A device path as given (a COM number taken for it holds only for this run), else the COM
    // name: "pts_3", "ttyUSB0", "COM5".
    auto text = [](const Json& object, const char* key) {
        // A missing key, a value that is not a string (null included) and a parent that is not an
        // object all read as "".
        const auto it = object.is_object() ? object.find(key) : object.end();
        return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string port = text(facts.port, "name");
    const std::string given = text(facts.port, "given");
    if (port.empty() || IsDevicePath(given)) {
        // Searching backwards from position 0 tests for a prefix only. "/dev/pts/3" becomes
        // "pts/3" here, and FileNamePart makes the slash an underscore.
        port = given.rfind("/dev/", 0) == 0 ? given.substr(5) : given;
    }
    const auto identity = facts.port.find("identity");
    const std::string serial =
        identity != facts.port.end() ? text(*identity, "serial") : std::string();
    // An empty part adds no dash. The stem is at most 16 + 65 + 65 = 146 characters, so with
    // "-10000.json" the name has 157, below the usual limit of 255.
    for (const std::string& part : {port, serial}) {
        const std::string clean = FileNamePart(part);
        if (!clean.empty()) {
            stem += "-" + clean;
        }
    }
    return stem;
}

std::string WriteReceipt(const std::string& folder, const std::string& stem, const Json& receipt,
                         std::string* error) {
    const std::string text = IndentedJson(receipt);
    // Far more than one station writes in the same second for the same port.
    constexpr int kMaxCounter = 10000;
    // There is no separate check for existence, since another writer could take the name between
    // check and write. With -1 and -2 present, the third try gives -3.
    for (int counter = 1; counter <= kMaxCounter; ++counter) {
        const std::string path = InFolder(folder, stem + "-" + std::to_string(counter) + ".json");
        switch (qplat::WriteNewFile(path.c_str(), text.data(), text.size(), error)) {
            case qplat::NewFileResult::kWritten:
                return path;
            case qplat::NewFileResult::kExists:
                continue;
            case qplat::NewFileResult::kFailed:
                // A failure other than a taken name would meet the next number too, so the search
                // stops. Callers tell failure by the empty path.
                return "";
        }
    }
    *error = InFolder(folder, stem + "-*.json") + ": every name is taken";
    return "";
}

std::string ReceiptFolderRefusal(const std::string& folder) {
    std::string error;
    // The empty folder has to be tested first: PrepareReceiptFolder would report it as one that
    // cannot be made, and runs without receipts would be refused.
    if (folder.empty() || PrepareReceiptFolder(folder, &error)) {
        return "";
    }
    return Diagnostic(SafeForTerminal("receipts: " + error + "; nothing was upgraded"));
}
