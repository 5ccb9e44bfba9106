// --report over a folder of receipts written as the program writes them: the sums, a shift cut
// by --since and --until, each form, and files that are no receipt named and left out.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/console/ExitCodes.h"
#include "app/records/ReceiptReport.h"
#include "app/records/Receipts.h"
#include "tests/app/TerminalCapture.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// Each test starts from a folder that SetUp has filled with one receipt for each row of kBoards,
// plus three files that are not receipts. The receipts go through ReceiptObject and WriteReceipt,
// so the report reads the program's own output and not a hand-made copy. Run then calls
// RunReceiptReport with two temporary streams and hands back its exit code and both texts for the
// checks. The expected sums are worked out by hand from kBoards, so a changed row there means
// changed numbers in the tests.
struct Board {
    const char* time;
    const char* given;
    const char* name;
    const char* outcome;
    int exitCode;
    double seconds;
};

// Five boards of the day shift between one of the night before and one of the late shift.
const Board kBoards[] = {
    {"2026-12-21T22:10:00.000Z", "COM1", "COM1", "succeeded", 0, 9.5},
    {"2026-12-22T06:05:00.000Z", "COM1", "COM1", "succeeded", 0, 9.6},
    {"2026-12-22T07:00:00.000Z", "COM2", "COM2", "no-response", 4, 12.0},
    {"2026-12-22T08:30:00.000Z", "COM2", "COM2", "succeeded-unconfirmed", 0, 9.8},
    {"2026-12-22T13:59:59.900Z", "/dev/ttyUSB\x1b[2J0", "COM7", "transfer-failed", 5, 4.2},
    {"2026-12-22T14:00:00.000Z", "COM1", "COM1", "succeeded", 0, 9.4},
};

// gtest builds a new fixture for each test, so each has its own folder and receipts, and no test
// depends on what another wrote.
class ReceiptReportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // With an empty path, dir_ / "broken.json" would be a relative name and the files would
        // land in the working directory.
        ASSERT_FALSE(folder_.Path().empty());
        for (const Board& board : kBoards) {
            ReceiptFacts facts;
            facts.startedUtc = board.time;
            facts.seconds = board.seconds;
            // Only the fifth row has a given port that differs from its name, which lets the tests
            // tell which of the two the report groups by. The serial holds a quote and a comma to
            // exercise the CSV quoting.
            facts.port = Json{{"given", board.given},
                              {"name", board.name},
                              {"identity", Json{{"serial", "A5\"0,1"}}}};
            facts.filePath = "/srv/fw-2.1.bin";
            facts.fileSize = 65536;
            facts.sha256 = "ab12";
            // Without this, ReceiptObject writes the image's size and digest as null, and the CSV
            // test would not find ab12.
            facts.transferred = true;
            facts.verdict.outcome = board.outcome;
            facts.verdict.code = board.exitCode;
            facts.labels = {"L3-S2", "王伟", "WO-1187", "LOT 7,B"};
            std::string error;
            // WriteReceipt returns the path it wrote, or an empty string on failure with the
            // reason in error. A failed assertion here also keeps the test body from running on a
            // partial folder.
            ASSERT_NE(WriteReceipt(dir_.string(), ReceiptStem(facts), ReceiptObject(facts), &error),
                      "")
                << error;
        }
        // An object cut off after its first member, so parsing fails; the next file parses but
        // lacks a receipt's fields. The two must be reported with different reasons.
        std::ofstream(dir_ / "broken.json") << "{\"time\": \"2026-12-22T09:00:00Z\", ";
        std::ofstream(dir_ / "other.json") << "{\"hello\": 1}";
        std::ofstream(dir_ / "notes.txt") << "not looked at";
    }

    // The code starts at -1, so a result that was never filled in cannot pass for success.
    struct Output {
        int code = -1;
        std::string out;
        std::string errors;
    };
    // Takes over the stream and closes it, so a caller must not use it afterwards. The rewind is
    // needed twice over: the report left the position at the end, and a stream must be
    // repositioned between writing and reading.
    static std::string Read(std::FILE* file) {
        std::rewind(file);
        std::string text;
        char buffer[4096];
        while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, file)) {
            text.append(buffer, n);
        }
        std::fclose(file);
        return text;
    }
    // An empty since or until leaves that side of the time range open.
    Output Run(ReportOptions::Form form, const std::string& since = {},
               const std::string& until = {}) const {
        ReportOptions options;
        options.folder = dir_.string();
        options.since = since;
        options.until = until;
        options.form = form;
        std::FILE* out = std::tmpfile();
        std::FILE* errors = std::tmpfile();
        Output output;
        output.code = RunReceiptReport(options, out, errors);
        output.out = Read(out);
        output.errors = Read(errors);
        return output;
    }

    // Made empty for this test alone, whatever an earlier run left.
    const testsupport::TempDir folder_{"qintara-report"};
    // Must stay declared after folder_, as members are initialised in order of declaration and
    // this one reads folder_.
    const fs::path dir_ = folder_.Path();
};

TEST_F(ReceiptReportTest, SumsUpAShiftAsOneObject) {
    // A run passes with either succeeded outcome, so all six rows give 3 + 1 = 4 passed and a mean
    // of 54.5 / 6. since is inclusive and until exclusive: the day shift keeps 13:59:59.900 but
    // drops the board at exactly 14:00, leaving 9.6 + 12.0 + 9.8 + 4.2 = 35.6 s over 4 boards.
    const struct {
        std::string since;
        std::string until;
        int boards;
        int passed;
        Json byOutcome;
        double mean;
        double slowest;
    } cases[] = {
        {"", "", 6, 4,
         Json{{"succeeded", 3},
              {"succeeded-unconfirmed", 1},
              {"no-response", 1},
              {"transfer-failed", 1}},
         54.5 / 6, 12.0},
        // The day shift: from 06:00 on, before 14:00.
        {"2026-12-22T06:00:00", "2026-12-22T14:00:00", 4, 2,
         Json{{"succeeded", 1},
              {"succeeded-unconfirmed", 1},
              {"no-response", 1},
              {"transfer-failed", 1}},
         35.6 / 4, 12.0},
        // The whole of the day before.
        {"", "2026-12-21T24:00:00", 1, 1, Json{{"succeeded", 1}}, 9.5, 9.5},
        {"2026-12-23T00:00:00", "", 0, 0, Json::object(), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.since + " ... " + c.until);
        const Output output = Run(ReportOptions::Form::kJson, c.since, c.until);
        ASSERT_EQ(output.code, 0) << output.errors;
        const Json report = Json::parse(output.out);
        EXPECT_EQ(report["boards"], c.boards);
        EXPECT_EQ(report["passed"], c.passed);
        EXPECT_EQ(report["failed"], c.boards - c.passed);
        EXPECT_EQ(report["byOutcome"], c.byOutcome);
        // With no boards there is nothing to divide by, so yield and mean are null rather than 0.
        // The checks below would throw when reading a null as a double.
        if (c.boards == 0) {
            EXPECT_TRUE(report["yield"].is_null());
            EXPECT_TRUE(report["meanSeconds"].is_null());
            continue;
        }
        EXPECT_DOUBLE_EQ(report["yield"].get<double>(), 100.0 * c.passed / c.boards);
        // The mean comes from a floating-point sum, so it is compared with a small tolerance.
        EXPECT_NEAR(report["meanSeconds"].get<double>(), c.mean, 1e-9);
        EXPECT_DOUBLE_EQ(report["slowestSeconds"].get<double>(), c.slowest);
    }
    // Per port; a device path as given, its COM number being the run's own.
    const Json shift = Json::parse(
        Run(ReportOptions::Form::kJson, "2026-12-22T06:00:00", "2026-12-22T14:00:00").out);
    const Json& ports = shift["byPort"];
    // Stops here if a port is missing, since indexing a const Json by an absent key is undefined.
    ASSERT_EQ(ports.size(), 3u) << ports.dump();
    EXPECT_EQ(ports["COM1"]["boards"], 1);
    EXPECT_EQ(ports["COM2"]["boards"], 2);
    EXPECT_EQ(ports["COM2"]["passed"], 1);
    EXPECT_EQ(ports["COM2"]["byOutcome"], (Json{{"no-response", 1}, {"succeeded-unconfirmed", 1}}));
    EXPECT_DOUBLE_EQ(ports["COM2"]["slowestSeconds"].get<double>(), 12.0);
    EXPECT_EQ(ports["/dev/ttyUSB\x1b[2J0"]["failed"], 1);
    // Both bad files are listed even under a time range, as they have no usable time to be
    // filtered by.
    EXPECT_EQ(shift["skipped"].size(), 2u);
}

TEST_F(ReceiptReportTest, FilesThatAreNoReceiptsAreNamedAndLeftOut) {
    for (const ReportOptions::Form form :
         {ReportOptions::Form::kTable, ReportOptions::Form::kJson, ReportOptions::Form::kCsv}) {
        const Output output = Run(form);
        // Files left out are only warnings: they go to the error stream and the exit code stays 0.
        EXPECT_EQ(output.code, 0);
        EXPECT_NE(output.errors.find("report: broken.json left out: not JSON"), std::string::npos)
            << output.errors;
        EXPECT_NE(output.errors.find("report: other.json left out: not a receipt"),
                  std::string::npos)
            << output.errors;
        EXPECT_EQ(output.errors.find("notes.txt"), std::string::npos);
    }
    // A folder that is none ends the report, with the reason.
    ReportOptions missing;
    missing.folder = (dir_ / "missing").string();
    std::FILE* out = std::tmpfile();
    std::FILE* errors = std::tmpfile();
    // Here the report cannot start, so it gives a failure code and leaves the output stream empty.
    EXPECT_EQ(RunReceiptReport(missing, out, errors), EXIT_FILE_FAILED);
    EXPECT_EQ(Read(out), "");
    EXPECT_NE(Read(errors).find("no such folder"), std::string::npos);
}

TEST_F(ReceiptReportTest, TheTableShowsTheSumsAndEscapesWhatTheReceiptsSay) {
    const Output output =
        Run(ReportOptions::Form::kTable, "2026-12-22T06:00:00", "2026-12-22T14:00:00");
    ASSERT_EQ(output.code, 0);
    const std::string& table = output.out;
    // Only failing outcomes are listed in the brackets; 2 of 4 passed gives the 50.0 %.
    EXPECT_NE(table.find("boards 4, passed 2, failed 2 (no-response 1, transfer-failed 1), "
                         "yield 50.0 %\n"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("mean 8.9 s, slowest 12.0 s\n"), std::string::npos) << table;
    // The leading newline ties COM2 to the start of a row.
    EXPECT_NE(table.find("\nCOM2 "), std::string::npos) << table;
    EXPECT_EQ(table.find('\x1b'), std::string::npos);
    EXPECT_NE(table.find("/dev/ttyUSB\\x1b[2J0"), std::string::npos) << table;
}

TEST_F(ReceiptReportTest, CsvHasARowPerReceipt) {
    const Output output =
        Run(ReportOptions::Form::kCsv, "2026-12-22T06:00:00", "2026-12-22T14:00:00");
    ASSERT_EQ(output.code, 0);
    std::vector<std::string> rows;
    // Each pass moves past one CRLF, and the assertion requires the last row to end with one too.
    // Splitting this way works because no field in these receipts contains a line break.
    for (std::size_t at = 0; at < output.out.size();) {
        const std::size_t end = output.out.find("\r\n", at);
        ASSERT_NE(end, std::string::npos);
        rows.push_back(output.out.substr(at, end - at));
        at = end + 2;
    }
    ASSERT_EQ(rows.size(), 5u) << output.out;
    EXPECT_EQ(rows[0],
              "file,time,stationId,station,operator,workOrder,lot,port,serial,outcome,exitCode,"
              "seconds,image,sha256");
    // In the order of the files' names, which begin with the time.
    EXPECT_NE(rows[1].find(",2026-12-22T06:05:00.000Z,L3-S2,"), std::string::npos) << rows[1];
    // Fields with a comma or a quote are enclosed in quotes and an inner quote is doubled, so
    // A5"0,1 becomes "A5""0,1". Seconds have three decimals, and the image is the file name
    // without its folder.
    EXPECT_NE(rows[1].find(",王伟,WO-1187,\"LOT 7,B\",COM1,\"A5\"\"0,1\",succeeded,0,9.600,"
                           "fw-2.1.bin,ab12"),
              std::string::npos)
        << rows[1];
    EXPECT_NE(rows[2].find(",no-response,"), std::string::npos);
    EXPECT_NE(rows[4].find(",transfer-failed,"), std::string::npos);
}

// On a terminal the rows' fields come with their control characters written out, as the table's
// do; in a file they keep their bytes.
TEST_F(ReceiptReportTest, CsvOnATerminalEscapesWhatTheReceiptsSay) {
    const Output file = Run(ReportOptions::Form::kCsv);
    ASSERT_EQ(file.code, 0);
    EXPECT_NE(file.out.find(",/dev/ttyUSB\x1b[2J0,"), std::string::npos) << file.out;

    app_test::Terminal terminal(200);
    ASSERT_TRUE(terminal.Opened());
    std::FILE* out = ::fdopen(terminal.OpenSlave(), "w");
    ASSERT_NE(out, nullptr);
    // Reading begins before the report writes, because a terminal buffers only a limited amount
    // and a writer with no reader can block.
    terminal.StartReading();
    ReportOptions options;
    options.folder = dir_.string();
    options.form = ReportOptions::Form::kCsv;
    std::FILE* errors = std::tmpfile();
    const int code = RunReceiptReport(options, out, errors);
    // Closing flushes what stdio still holds and closes the slave side, so it has to come before
    // Finish collects the text.
    std::fclose(out);
    std::fclose(errors);
    const std::string shown = terminal.Finish();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
    EXPECT_NE(shown.find(",/dev/ttyUSB\\x1b[2J0,"), std::string::npos) << shown;
    // Escaping is limited to control characters: UTF-8 text reaches the terminal unchanged.
    EXPECT_NE(shown.find(",王伟,WO-1187,"), std::string::npos) << shown;
}

}  // namespace
