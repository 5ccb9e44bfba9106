/*
 * Records a device run as a JSON file in a folder. One function makes and checks the folder, one
 * turns the facts of the run into a JSON object, one derives a file name stem from the start time,
 * port and adapter serial number, and one writes the object under the first free numbered name.
 * Folder and write failures are told by a false or empty result, with the reason in `error`.
 */
#include "app/Receipts.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonValue>
#include <QSysInfo>

#include "app/ProgramVersion.h"
#include "platform/crtfile.h"

namespace {

// A default QJsonValue is null, so an empty text keeps its key in the receipt, with null as the
// value.
QJsonValue OrNull(const std::string& text) {
    return text.empty() ? QJsonValue() : QJsonValue(QString::fromStdString(text));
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
            // A '_' already at the end absorbs the bytes that follow it: "A_ /B" gives "A_B".
            part += '_';
        }
    }
    // "../x" has become ".._x" by now and ends as "x". A text with no usable character comes out
    // empty, which ReceiptStem skips.
    while (!part.empty() && (part.front() == '_' || part.front() == '.')) {
        part.erase(0, 1);
    }
    while (!part.empty() && part.back() == '_') {
        part.pop_back();
    }
    // Only ASCII is left here, so a cut at 64 bytes splits no character.
    return part.substr(0, 64);
}

}  // namespace

// ISO 8601 with milliseconds and a final Z, a form ReceiptStem can read back.
std::string UtcNow() {
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
}

QJsonObject ReceiptObject(const ReceiptFacts& facts) {
    const ProgramVersion program = ThisProgramVersion();
    QJsonObject resends;
    int totalResends = 0;
    // JSON keys are strings, hence the conversion. Blocks 3 and 7 with 2 and 1 resends give {"3":
    // 2, "7": 1} and a total of 3.
    for (const auto& [block, count] : facts.resends) {
        resends[QString::number(block)] = count;
        totalResends += count;
    }
    // The size is handed over only when `transferred` is set; otherwise a null pointer stands in
    // its place.
    QJsonObject file =
        FileObject(facts.filePath, facts.transferred ? &facts.fileSize : nullptr, facts.sha256);
    file["name"] = facts.filePath.empty()
                       ? QJsonValue()
                       : QJsonValue(QFileInfo(QString::fromStdString(facts.filePath)).fileName());
    // QJsonObject sorts its keys, so the order written here is not the order in the file.
    return QJsonObject{
        {"time", QString::fromStdString(facts.startedUtc)},
        {"station", QSysInfo::machineHostName()},
        {"program", QJsonObject{{"name", QString::fromStdString(program.description)},
                                {"version", QString::fromStdString(program.version)}}},
        {"port", facts.port},
        {"file", file},
        {"outcome", facts.verdict.outcome},
        {"exitCode", facts.verdict.code},
        {"message",
         facts.verdict.message != nullptr ? QJsonValue(facts.verdict.message) : QJsonValue()},
        {"why", OrNull(facts.verdict.why)},
        {"note", OrNull(facts.verdict.note)},
        {"blocks", facts.report.blocks},
        {"acknowledged", facts.report.acknowledged},
        {"resends", totalResends},
        {"resendsPerBlock", resends},
        {"seconds", facts.seconds},
    };
}

bool PrepareReceiptFolder(const std::string& folder, std::string* error) {
    const QString path = QString::fromStdString(folder);
    // mkpath makes missing parents too, and succeeds when the folder is already there.
    if (!QDir().mkpath(path)) {
        *error = folder + ": cannot be made as a folder";
        return false;
    }
    const QFileInfo info(path);
    // An existing folder passes mkpath whatever its permissions, so writing needs a test of its
    // own.
    if (!info.isDir() || !info.isWritable()) {
        *error = folder + (info.isDir() ? ": not writable" : ": not a folder");
        return false;
    }
    return true;
}

std::string ReceiptStem(const ReceiptFacts& facts) {
    QDateTime time = QDateTime::fromString(QString::fromStdString(facts.startedUtc), Qt::ISODate);
    if (!time.isValid()) {
        // The stem needs a time to begin with, so an unreadable start time is replaced by the
        // present one.
        time = QDateTime::currentDateTimeUtc();
    }
    // Milliseconds are dropped, so runs on one port within the same second share a stem; the
    // counter in WriteReceipt tells them apart. Without colons the name is also valid on Windows.
    std::string stem = time.toUTC().toString("yyyyMMdd'T'HHmmss'Z'").toStdString();
    // A device path as given (a COM number taken for it holds only for this run), else the COM
    // name: "pts_3", "ttyUSB0", "COM5".
    std::string port = facts.port.value("name").toString().toStdString();
    const std::string given = facts.port.value("given").toString().toStdString();
    if (port.empty() || (!given.empty() && given[0] == '/')) {
        // rfind at position 0 tests for the prefix: "/dev/pts/3" gives "pts/3", which FileNamePart
        // turns into "pts_3".
        port = given.rfind("/dev/", 0) == 0 ? given.substr(5) : given;
    }
    const QJsonObject identity = facts.port.value("identity").toObject();
    const std::string serial = identity.value("serial").toString().toStdString();
    // Either part may be empty and then adds no dash. Port "ttyUSB0" with serial "A1" appends
    // "-ttyUSB0-A1".
    for (const std::string& part : {port, serial}) {
        const std::string clean = FileNamePart(part);
        if (!clean.empty()) {
            stem += "-" + clean;
        }
    }
    return stem;
}

std::string WriteReceipt(const std::string& folder, const std::string& stem,
                         const QJsonObject& receipt, std::string* error) {
    const QByteArray text = QJsonDocument(receipt).toJson(QJsonDocument::Indented);
    // Far more than one station writes in the same second for the same port.
    constexpr int kMaxCounter = 10000;
    // Only a name already taken moves on to the next number; any other failure ends the loop at
    // once.
    for (int counter = 1; counter <= kMaxCounter; ++counter) {
        const std::string path = folder + "/" + stem + "-" + std::to_string(counter) + ".json";
        switch (qplat::WriteNewFile(path.c_str(), text.constData(),
                                    static_cast<std::size_t>(text.size()), error)) {
            case qplat::NewFileResult::kWritten:
                return path;
            case qplat::NewFileResult::kExists:
                continue;
            case qplat::NewFileResult::kFailed:
                return "";
        }
    }
    *error = folder + "/" + stem + "-*.json: every name is taken";
    return "";
}
