// --report: sums up a folder of receipts (app/records/Receipts.h) for a shift or a day: boards,
// passed (succeeded and succeeded-unconfirmed), failed by outcome, yield, mean and slowest seconds,
// in all and per port. A file that is no receipt is named and left out; it never ends the report.
#pragma once

#include <cstdio>
#include <string>

#include "app/console/JsonText.h"

struct ReportOptions {
    std::string folder;
    // ReportBound keys (app/console/CommandLine.h); "" for no bound. A receipt counts when its time
    // is at or after `since` and before `until`.
    std::string since;
    std::string until;
    enum class Form { kTable, kJson, kCsv };
    Form form = Form::kTable;
};

// The sums as the JSON form gives them: boards, passed, failed, yield (percent; null for no
// boards), byOutcome, meanSeconds, slowestSeconds, byPort (the same for each port), skipped
// ([{file, why}]), folder, since and until; null when the folder cannot be read (the reason on
// `errors`).
Json ReportObject(const ReportOptions& options, std::FILE* errors);

// Writes the report to `out` in its form (the CSV's fields made safe when `out` is a terminal),
// naming each file left out on `errors`. The exit status:
// 0, or EXIT_FILE_FAILED (with the reason on `errors`) when the folder cannot be read.
int RunReceiptReport(const ReportOptions& options, std::FILE* out, std::FILE* errors);
