/*
 * Reads a folder of JSON receipts and turns it into a table, CSV rows or a JSON object. Collect
 * lists and filters the files, RowOf parses one of them, and Summarise adds each accepted row to
 * the overall Tally and to its port's, so the two agree. The writers work from that finished
 * Summary and read no files. A file that cannot be used becomes a Skipped entry and the run goes
 * on; only a folder that cannot be opened makes the report fail. Receipt strings stay raw in the
 * rows and are made safe where they are printed.
 */
#include "app/records/ReceiptReport.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

#include "app/console/ExitCodes.h"
#include "app/console/PortChoice.h"
#include "app/console/TerminalText.h"
#include "platform/console.h"
#include "protocol/UpgradeRun.h"

namespace {

namespace fs = std::filesystem;

// What the report takes from one receipt.
struct Row {
    std::string file;  // its name in the folder
    std::string time;
    std::string outcome;
    std::string port;  // the device path as given, else the COM name
    std::string serial;
    std::string station;
    std::string stationId;
    std::string operatorName;
    std::string workOrder;
    std::string lot;
    std::string image;
    std::string sha256;
    // Kept as JSON so that a missing code stays null and is not mistaken for 0.
    Json exitCode;
    // Empty when the receipt has no numeric seconds; such a row counts as a board but not towards
    // the times.
    std::optional<double> seconds;
};

struct Skipped {
    std::string file;
    std::string why;
};

// Gives "" for a missing key, a value that is not a string or an `object` that is no object, so
// callers can pass whatever the receipt held.
std::string Text(const Json& object, const char* key) {
    if (!object.is_object()) {
        return {};
    }
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "2026-12-22T08:52:44": the date and time a bound compares with.
bool IsReceiptTime(const std::string& time) {
    // A 'd' stands for any digit and the other characters for themselves. Only the shape is
    // checked, so month 99 passes, and text after the first 19 characters is allowed.
    static const char kShape[] = "dddd-dd-ddTdd:dd:dd";
    if (time.size() < sizeof kShape - 1) {
        return false;
    }
    for (std::size_t i = 0; i + 1 < sizeof kShape; ++i) {
        const bool digit = time[i] >= '0' && time[i] <= '9';
        if (kShape[i] == 'd' ? !digit : time[i] != kShape[i]) {
            return false;
        }
    }
    return true;
}

// Sets `why` only when it returns nullopt. Time and outcome are required; other fields may be
// missing and are then left empty.
std::optional<Row> RowOf(const std::string& file, const std::string& content, std::string* why) {
    // With exceptions turned off, bad JSON comes back as a discarded value, so one broken file
    // cannot end the report.
    const Json receipt = Json::parse(content, nullptr, false);
    if (receipt.is_discarded()) {
        *why = "not JSON";
        return std::nullopt;
    }
    Row row;
    row.file = file;
    row.time = Text(receipt, "time");
    row.outcome = Text(receipt, "outcome");
    if (!receipt.is_object() || !IsReceiptTime(row.time) || row.outcome.empty()) {
        *why = "not a receipt (no time or outcome)";
        return std::nullopt;
    }
    // value() throws on anything but an object; the check above has settled that for the receipt
    // itself.
    const Json port = receipt.value("port", Json());
    // As receipts are named: a device path as given (its COM number was this run's only).
    const std::string given = Text(port, "given");
    row.port = IsDevicePath(given) ? given : Text(port, "name");
    // Without a name, whatever was given still serves to group the receipt. If that is missing
    // too, the port stays "" and the table shows it as "-".
    if (row.port.empty()) {
        row.port = given;
    }
    // The port may be null or a plain string in the file, and value() would throw on it, hence the
    // test first.
    row.serial = Text(port.is_object() ? port.value("identity", Json()) : Json(), "serial");
    row.station = Text(receipt, "station");
    row.stationId = Text(receipt, "stationId");
    row.operatorName = Text(receipt, "operator");
    row.workOrder = Text(receipt, "workOrder");
    row.lot = Text(receipt, "lot");
    const Json image = receipt.value("file", Json());
    row.image = Text(image, "name");
    row.sha256 = Text(image, "sha256");
    row.exitCode = receipt.value("exitCode", Json());
    if (const auto it = receipt.find("seconds"); it != receipt.end() && it->is_number()) {
        row.seconds = it->get<double>();
    }
    return row;
}

// Any outcome other than these two counts as failed, including a name this program does not know.
bool Passed(const std::string& outcome) {
    return outcome == OutcomeName(UpgradeOutcome::kSucceeded) ||
           outcome == OutcomeName(UpgradeOutcome::kSucceededUnconfirmed);
}

// The receipts of the folder within the bounds, in the order of their names.
bool Collect(const ReportOptions& options, std::vector<Row>* rows, std::vector<Skipped>* skipped,
             std::string* error) {
    std::error_code failed;
    // The error_code overloads keep a missing or unreadable folder from throwing.
    if (!fs::is_directory(options.folder, failed)) {
        *error = options.folder + ": " +
                 (fs::exists(options.folder, failed) ? "not a folder" : "no such folder");
        return false;
    }
    std::vector<fs::path> files;
    fs::directory_iterator it(options.folder, failed);
    if (failed) {
        *error = options.folder + ": " + failed.message();
        return false;
    }
    for (; it != fs::directory_iterator(); it.increment(failed)) {
        if (failed) {
            break;
        }
        // The match is exact, so "a.JSON" is passed over without being named as skipped.
        // Subfolders are not searched.
        if (it->path().extension() == ".json") {
            files.push_back(it->path());
        }
    }
    // Directory order is unspecified; sorting makes the CSV rows and the skipped list come out the
    // same on each run.
    std::sort(files.begin(), files.end());
    for (const fs::path& path : files) {
        const std::string name = path.filename().string();
        std::error_code kind;
        // Tested before opening, since a folder can also be called "x.json" and opening a named
        // pipe could block.
        if (!fs::is_regular_file(path, kind)) {
            skipped->push_back({name, "not a file"});
            continue;
        }
        std::ifstream in(path, std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A file that could not be opened has its fail bit set without end-of-file, and is caught
        // here.
        if (!in.good() && !in.eof()) {
            skipped->push_back({name, "cannot be read"});
            continue;
        }
        std::string why;
        std::optional<Row> row = RowOf(name, content, &why);
        if (!row) {
            skipped->push_back({name, why});
            continue;
        }
        // IsReceiptTime has ensured at least 19 characters. Fixed-width fields with the largest
        // unit first make text order the same as time order. A key equal to `since` is kept, one
        // equal to `until` is not, so back-to-back periods never count a receipt twice. Receipts
        // outside the bounds are dropped without a Skipped entry.
        const std::string key = row->time.substr(0, 19);
        if ((!options.since.empty() && key < options.since) ||
            (!options.until.empty() && key >= options.until)) {
            continue;
        }
        rows->push_back(std::move(*row));
    }
    return true;
}

// Running sums for one group of receipts. `boards` counts receipts, so a device upgraded twice
// counts twice.
struct Tally {
    int boards = 0;
    int passed = 0;
    std::map<std::string, int> byOutcome;
    double secondsSum = 0;
    // The divisor of the mean, apart from `boards`: three boards of which two took 10 and 20
    // seconds give a mean of 15, not 10.
    int timed = 0;
    double slowest = 0;

    void Add(const Row& row) {
        ++boards;
        passed += Passed(row.outcome) ? 1 : 0;
        ++byOutcome[row.outcome];
        if (row.seconds) {
            secondsSum += *row.seconds;
            // The first timed row sets the value outright, so the initial 0 is never taken for a
            // measurement.
            slowest = timed == 0 ? *row.seconds : std::max(slowest, *row.seconds);
            ++timed;
        }
    }
    int Failed() const { return boards - passed; }
    // Null for no boards avoids dividing by zero; 47 passed of 50 gives 94.0.
    Json YieldPercent() const { return boards == 0 ? Json() : Json(100.0 * passed / boards); }
    Json Mean() const { return timed == 0 ? Json() : Json(secondsSum / timed); }
    Json Slowest() const { return timed == 0 ? Json() : Json(slowest); }

    Json Object() const {
        Json outcomes = Json::object();
        for (const auto& [outcome, count] : byOutcome) {
            outcomes[outcome] = count;
        }
        return Json{{"boards", boards},           {"passed", passed},      {"failed", Failed()},
                    {"yield", YieldPercent()},    {"byOutcome", outcomes}, {"meanSeconds", Mean()},
                    {"slowestSeconds", Slowest()}};
    }
};

// Formats a figure that may be null, showing "-" then. `format` must take exactly one double.
std::string Number(const Json& value, const char* format) {
    if (!value.is_number()) {
        return "-";
    }
    char text[32];
    std::snprintf(text, sizeof text, format, value.get<double>());
    return text;
}

// Gives the failed count and its breakdown, such as "3 (a 2, b 1)" for outcomes a and b, in the
// order of their names. Passed decides both the total and the list, so the counts in brackets add
// up to the number before them.
std::string FailedLine(const Tally& tally) {
    std::string list;
    for (const auto& [outcome, count] : tally.byOutcome) {
        if (!Passed(outcome)) {
            list +=
                (list.empty() ? "" : ", ") + SafeForTerminal(outcome) + " " + std::to_string(count);
        }
    }
    return std::to_string(tally.Failed()) + (list.empty() ? "" : " (" + list + ")");
}

void WriteTable(const ReportOptions& options, const Tally& all,
                const std::map<std::string, Tally>& ports, std::FILE* out) {
    std::string head = "receipts in " + SafeForTerminal(options.folder);
    if (!options.since.empty()) {
        head += ", from " + options.since;
    }
    if (!options.until.empty()) {
        head += ", before " + options.until;
    }
    std::fprintf(out, "%s\n", head.c_str());
    std::fprintf(out, "boards %d, passed %d, failed %s, yield %s\n", all.boards, all.passed,
                 FailedLine(all).c_str(),
                 all.boards == 0 ? "-" : (Number(all.YieldPercent(), "%.1f") + " %").c_str());
    std::fprintf(out, "mean %s s, slowest %s s\n", Number(all.Mean(), "%.1f").c_str(),
                 Number(all.Slowest(), "%.1f").c_str());
    // Each row adds an entry for its port, even an empty one, so no ports means no receipts.
    if (ports.empty()) {
        return;
    }
    // Starts at the length of the heading "port". Widths are taken after escaping, because a
    // control character grows to several characters, and in bytes, as printf pads.
    std::size_t width = 4;
    std::map<std::string, std::string> shown;
    for (const auto& [port, tally] : ports) {
        shown[port] = SafeForTerminal(port.empty() ? "-" : port);
        width = std::max(width, shown[port].size());
    }
    const int w = static_cast<int>(width);
    std::fprintf(out, "\n%-*s  %6s  %6s  %6s  %7s  %6s  %9s\n", w, "port", "boards", "passed",
                 "failed", "yield", "mean s", "slowest s");
    for (const auto& [port, tally] : ports) {
        std::fprintf(out, "%-*s  %6d  %6d  %6d  %7s  %6s  %9s\n", w, shown[port].c_str(),
                     tally.boards, tally.passed, tally.Failed(),
                     (Number(tally.YieldPercent(), "%.1f") + (tally.boards ? " %" : "")).c_str(),
                     Number(tally.Mean(), "%.1f").c_str(), Number(tally.Slowest(), "%.1f").c_str());
    }
}

// RFC 4180: a field with a comma, a quote or a line break is quoted, its quotes doubled. On a
// terminal the field is made safe first: a receipt keeps USB strings and names as they came.
std::string CsvField(const std::string& field, bool terminal) {
    const std::string text = terminal ? SafeForTerminal(field) : field;
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    // For example, a"b becomes "a""b".
    std::string out = "\"";
    for (const char c : text) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    return out + "\"";
}

// The heading, the list of fields and the tail of the line must keep the same column order. A
// missing value leaves its column empty, so later columns do not shift.
void WriteCsv(const std::vector<Row>& rows, std::FILE* out) {
    const bool terminal = qplat::IsTerminal(out);
    std::fputs(
        "file,time,stationId,station,operator,workOrder,lot,port,serial,outcome,exitCode,"
        "seconds,image,sha256\r\n",
        out);
    for (const Row& row : rows) {
        char seconds[32] = "";
        if (row.seconds) {
            std::snprintf(seconds, sizeof seconds, "%.3f", *row.seconds);
        }
        const std::string exitCode =
            row.exitCode.is_number_integer() ? std::to_string(row.exitCode.get<long long>()) : "";
        std::string line;
        // Pointers, because a braced list of strings would copy each field for each row.
        for (const std::string* field :
             {&row.file, &row.time, &row.stationId, &row.station, &row.operatorName, &row.workOrder,
              &row.lot, &row.port, &row.serial, &row.outcome}) {
            line += CsvField(*field, terminal) + ",";
        }
        line += exitCode + "," + seconds + "," + CsvField(row.image, terminal) + "," +
                CsvField(row.sha256, terminal);
        std::fprintf(out, "%s\r\n", line.c_str());
    }
}

// The file's name comes from outside and is escaped; the reasons are fixed texts from Collect and
// RowOf.
void NameSkipped(const std::vector<Skipped>& skipped, std::FILE* errors) {
    for (const Skipped& file : skipped) {
        std::fprintf(errors, "report: %s left out: %s\n", SafeForTerminal(file.file).c_str(),
                     file.why.c_str());
    }
}

// What every form of the report is made of: the receipts within the bounds, the files left out,
// and the sums in all and per port.
struct Summary {
    std::vector<Row> rows;
    std::vector<Skipped> skipped;
    Tally all;
    std::map<std::string, Tally> ports;
};

// The folder read and summed up, each file left out named on `errors`; false (the reason on
// `errors`) when the folder cannot be read.
bool Summarise(const ReportOptions& options, std::FILE* errors, Summary* summary) {
    std::string error;
    if (!Collect(options, &summary->rows, &summary->skipped, &error)) {
        std::fprintf(errors, "report: %s\n", SafeForTerminal(error).c_str());
        return false;
    }
    NameSkipped(summary->skipped, errors);
    for (const Row& row : summary->rows) {
        summary->all.Add(row);
        // The first receipt of a port creates its Tally with zero sums.
        summary->ports[row.port].Add(row);
    }
    return true;
}

}  // namespace

// Returns null only on failure: an empty folder still gives an object with zero boards, which lets
// RunReceiptReport tell the two apart.
Json ReportObject(const ReportOptions& options, std::FILE* errors) {
    Summary summary;
    if (!Summarise(options, errors, &summary)) {
        return Json();
    }
    Json report = summary.all.Object();
    // Made an object, and the skipped list an array, from the start, so that with nothing to add
    // they come out as {} and [] and not as null.
    Json byPort = Json::object();
    for (const auto& [port, tally] : summary.ports) {
        byPort[port] = tally.Object();
    }
    Json left = Json::array();
    for (const Skipped& file : summary.skipped) {
        left.push_back(Json{{"file", file.file}, {"why", file.why}});
    }
    report["byPort"] = byPort;
    report["skipped"] = left;
    report["folder"] = options.folder;
    report["since"] = StringOrNull(options.since);
    report["until"] = StringOrNull(options.until);
    return report;
}

int RunReceiptReport(const ReportOptions& options, std::FILE* out, std::FILE* errors) {
    // Handled apart because ReportObject does its own Summarise; returning from this branch keeps
    // the folder from being read, and the skipped files from being named, twice.
    if (options.form == ReportOptions::Form::kJson) {
        const Json report = ReportObject(options, errors);
        if (report.is_null()) {
            return EXIT_FILE_FAILED;
        }
        std::fputs(IndentedJson(report).c_str(), out);
        std::fflush(out);
        return 0;
    }
    Summary summary;
    if (!Summarise(options, errors, &summary)) {
        return EXIT_FILE_FAILED;
    }
    if (options.form == ReportOptions::Form::kCsv) {
        WriteCsv(summary.rows, out);
    } else {
        WriteTable(options, summary.all, summary.ports, out);
    }
    // Skipped files do not change the status: it is 0 even when no file in the folder was a
    // receipt.
    std::fflush(out);
    return 0;
}
