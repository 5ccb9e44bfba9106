// The command line read into its fields, or refused with the reason a user is shown.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/console/CommandLine.h"
#include "tests/support/TempDir.h"

namespace {

using Mode = CommandLine::Mode;

// One row of the table below. The arguments go to ParseCommandLine without a program name, and
// every other member is the expected value of the field of the same name, defaults included. Rows
// are filled by position, so the three flags at the end are easy to swap: {"--verbose", "--demo",
// "fw.bin"} ends in true, false, true, for demo, quiet and verbose.
struct Accepted {
    std::vector<std::string> arguments;
    Mode mode;
    std::string port;
    int baudRate;
    std::string file;
    bool demo;
    bool quiet;
    bool verbose;
};

TEST(CommandLineTest, AcceptedLinesFillTheirFields) {
    // Besides the values, the rows fix how the mode is chosen. An empty line, or --demo without a
    // file, opens the dialog, while a file makes it a console run unless --gui stands beside it. A
    // row without a baud option expects 57600, so a changed default rate shows up in most of them.
    const Accepted cases[] = {
        {{}, Mode::kDialog, "", 57600, "", false, false, false},
        {{"--demo"}, Mode::kDialog, "", 57600, "", true, false, false},
        {{"--port", "COM3", "fw.bin"},
         Mode::kConsole,
         "COM3",
         57600,
         "fw.bin",
         false,
         false,
         false},
        {{"-p", "COM3", "-b", "115200", "fw.bin"},
         Mode::kConsole,
         "COM3",
         115200,
         "fw.bin",
         false,
         false,
         false},
        {{"--port=/dev/ttyUSB0", "--baud=9600", "fw.bin"},
         Mode::kConsole,
         "/dev/ttyUSB0",
         9600,
         "fw.bin",
         false,
         false,
         false},
        {{"-p=COM4", "-b=300", "fw.bin"},
         Mode::kConsole,
         "COM4",
         300,
         "fw.bin",
         false,
         false,
         false},
        // The name as the shell hands it over once quoted.
        {{"--port", "\\\\.\\COM7", "fw.bin"},
         Mode::kConsole,
         "\\\\.\\COM7",
         57600,
         "fw.bin",
         false,
         false,
         false},
        // Options may follow the file.
        {{"fw.bin", "-q", "--port", "COM1"},
         Mode::kConsole,
         "COM1",
         57600,
         "fw.bin",
         false,
         true,
         false},
        {{"--verbose", "--demo", "fw.bin"}, Mode::kConsole, "", 57600, "fw.bin", true, false, true},
        {{"-v", "--demo-unpaced", "fw.bin"},
         Mode::kConsole,
         "",
         57600,
         "fw.bin",
         true,
         false,
         true},
        {{"--quiet", "--demo-fault=silent", "fw.bin"},
         Mode::kConsole,
         "",
         57600,
         "fw.bin",
         true,
         true,
         false},
        // A flag given twice means what it means once.
        {{"--demo", "--demo", "-q", "--quiet", "fw.bin"},
         Mode::kConsole,
         "",
         57600,
         "fw.bin",
         true,
         true,
         false},
        // After "--" a name that begins with a dash is the file.
        {{"--demo", "--", "-fw.bin"}, Mode::kConsole, "", 57600, "-fw.bin", true, false, false},
        // A lone dash is a name, not an option.
        {{"--demo", "-"}, Mode::kConsole, "", 57600, "-", true, false, false},
        // A value is taken as it stands, even one that looks like an option but is none of ours.
        {{"--port", "-x", "fw.bin"}, Mode::kConsole, "-x", 57600, "fw.bin", false, false, false},
        // One of ours after '=' is the value.
        {{"--port=--demo", "fw.bin"},
         Mode::kConsole,
         "--demo",
         57600,
         "fw.bin",
         false,
         false,
         false},
        // The long options also with one dash.
        {{"-demo", "-port", "COM2", "fw.bin"},
         Mode::kConsole,
         "COM2",
         57600,
         "fw.bin",
         true,
         false,
         false},
        {{"--gui", "--demo", "fw.bin"}, Mode::kDialog, "", 57600, "fw.bin", true, false, false},
        {{"--list-ports", "--demo"}, Mode::kListPorts, "", 57600, "", true, false, false},
        {{"--list-ports", "--json"}, Mode::kListPorts, "", 57600, "", false, false, false},
        // Without --port the console chooses one (QINTARA_PORT, or the only USB adapter).
        {{"fw.bin"}, Mode::kConsole, "", 57600, "fw.bin", false, false, false},
        {{"-p", "auto", "fw.bin"}, Mode::kConsole, "auto", 57600, "fw.bin", false, false, false},
        {{"--port=usb:A50285BI", "fw.bin"},
         Mode::kConsole,
         "usb:A50285BI",
         57600,
         "fw.bin",
         false,
         false,
         false},
        {{"--help"}, Mode::kHelp, "", 57600, "", false, false, false},
        {{"-h"}, Mode::kHelp, "", 57600, "", false, false, false},
        {{"--version"}, Mode::kVersion, "", 57600, "", false, false, false},
        {{"-V"}, Mode::kVersion, "", 57600, "", false, false, false},
        // Help, or the version, whichever comes first, wins over anything else on the line.
        {{"--frobnicate", "--help"}, Mode::kHelp, "", 57600, "", false, false, false},
        {{"--version", "--help", "--port"}, Mode::kVersion, "", 57600, "", false, false, false},
    };
    for (const Accepted& c : cases) {
        // The joined arguments label any failure inside the loop. Without the label a failed
        // comparison would show two values but not which of the many rows gave them.
        std::string shown;
        for (const std::string& arg : c.arguments) {
            shown += " " + arg;
        }
        SCOPED_TRACE(shown);
        const CommandLine line = ParseCommandLine(c.arguments);
        // ASSERT_EQ leaves the whole test at the first wrong mode, so later rows are not tried.
        // That spares the field checks below, which mean nothing for a refused line, and the
        // message then shows the parser's own reason for refusing.
        ASSERT_EQ(line.mode, c.mode) << line.error;
        EXPECT_EQ(line.port, c.port);
        EXPECT_EQ(line.baudRate, c.baudRate);
        EXPECT_EQ(line.file, c.file);
        EXPECT_EQ(line.demo, c.demo);
        EXPECT_EQ(line.quiet, c.quiet);
        EXPECT_EQ(line.verbose, c.verbose);
    }
}

// Plain --demo is left out of this line on purpose: demo must still come out true, turned on by
// the more specific demo options. Two of the values arrive differently as well, the fault as a
// separate argument and the image name after '='.
TEST(CommandLineTest, TheDemoOptionsAndTheSavedImage) {
    const CommandLine line = ParseCommandLine(
        {"--demo-unpaced", "--demo-fault", "no-last-ack", "--save-received=out.bin", "fw.bin"});
    ASSERT_EQ(line.mode, Mode::kConsole) << line.error;
    EXPECT_TRUE(line.demo);
    EXPECT_TRUE(line.demoUnpaced);
    EXPECT_EQ(line.demoFault, "no-last-ack");
    EXPECT_EQ(line.saveReceived, "out.bin");
    EXPECT_FALSE(line.gui);
}

// --port once per device, in the order given, in any of its forms; the first is the port of a
// one-device run.
TEST(CommandLineTest, SeveralPortsAndTheReceiptsFolder) {
    // Each row needs at least one port, because the loop calls back() and front() on the expected
    // list, and both are undefined on an empty vector. Lines without a port belong in another
    // test.
    const struct {
        std::vector<std::string> arguments;
        std::vector<std::string> ports;
    } cases[] = {
        {{"--port", "COM3", "fw.bin"}, {"COM3"}},
        {{"--port", "COM3", "-p", "/dev/ttyUSB0", "--port=usb:A50285BI", "fw.bin"},
         {"COM3", "/dev/ttyUSB0", "usb:A50285BI"}},
        {{"--port", "all-usb", "--receipts", "out", "fw.bin"}, {"all-usb"}},
        {{"--receipts=out", "fw.bin", "-p", "COM2", "-p", "COM1"}, {"COM2", "COM1"}},
    };
    for (const auto& c : cases) {
        // The last port serves as the label since it differs from row to row: COM3, usb:A50285BI,
        // all-usb and COM1.
        SCOPED_TRACE(c.ports.back());
        const CommandLine line = ParseCommandLine(c.arguments);
        ASSERT_EQ(line.mode, Mode::kConsole) << line.error;
        EXPECT_EQ(line.ports, c.ports);
        // The single port field must agree with the head of the list. The row that gives COM2 and
        // then COM1 expects COM2, which rules out both sorting and letting the last one win.
        EXPECT_EQ(line.port, c.ports.front());
        EXPECT_EQ(line.file, "fw.bin");
    }
    // The table has no column for the receipts folder, so its value and its empty default are
    // checked here on their own.
    EXPECT_EQ(ParseCommandLine({"--receipts", "out", "--demo", "fw.bin"}).receipts, "out");
    EXPECT_EQ(ParseCommandLine({"--demo", "fw.bin"}).receipts, "");
}

// A file name that is not valid UTF-8 reaches the loader byte for byte.
TEST(CommandLineTest, NamesKeepTheirBytes) {
    // In UTF-8 the byte E9 announces two continuation bytes, and the 't' after it is not one, so
    // this name is malformed as UTF-8. In the C++ literal each \xE9 ends by itself, because
    // neither 't' nor '.' is a hexadecimal digit. A letter such as 'a' in that place would be
    // swallowed into the escape.
    const std::string latin1 = "fw-\xE9t\xE9.bin";
    const std::string utf8 = "固件 v2.bin";
    // FF occurs nowhere in valid UTF-8, so a parser that validated or converted its arguments
    // would change or refuse this port. The valid name beside it shows that ordinary non-ASCII
    // text passes just the same.
    const CommandLine line =
        ParseCommandLine({"--demo", "--save-received", latin1, "--port=/dev/serial/\xFF", utf8});
    ASSERT_EQ(line.mode, Mode::kConsole) << line.error;
    EXPECT_EQ(line.saveReceived, latin1);
    EXPECT_EQ(line.port, "/dev/serial/\xFF");
    EXPECT_EQ(line.file, utf8);
}

TEST(CommandLineTest, RefusedLinesSayWhy) {
    // Only the start of each reason is given, so the wording after it may change freely. Some rows
    // depend on which check comes first: {"--verbose", "--quiet"} has no file either, yet it must
    // be refused for the pair of options.
    const struct {
        std::vector<std::string> arguments;
        const char* error;  // the start of the reason
    } cases[] = {
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"--frobnicate=3", "fw.bin"}, "unknown option '--frobnicate'"},
        {{"-x", "fw.bin"}, "unknown option '-x'"},
        {{"-qv"}, "unknown option '-qv'"},
        {{"--=x"}, "unknown option '--=x'"},
        {{"--port", "COM3"}, "no firmware file given"},
        {{"--port"}, "--port needs a port: COM3, '\\\\.\\COM3', a device path, usb:SERIAL or auto"},
        {{"fw.bin", "-p"}, "--port needs a port"},
        {{"--port=", "fw.bin"}, "--port needs a port"},
        {{"--port", "", "fw.bin"}, "--port needs a port"},
        {{"--demo", "--baud", "fast", "fw.bin"}, "--baud needs a rate"},
        {{"--demo", "--baud", "0", "fw.bin"}, "--baud needs a rate"},
        {{"--demo", "-b=99999999999", "fw.bin"}, "--baud needs a rate"},
        {{"--demo", "-b"}, "--baud needs a rate"},
        {{"--demo", "fw.bin", "fw.bin"}, "only one firmware file"},
        {{"--demo", "fw.bin", "--", "more.bin"}, "only one firmware file"},
        {{"--demo-fault", "sometimes", "fw.bin"}, "--demo-fault needs one of"},
        {{"fw.bin", "--demo-fault"}, "--demo-fault needs one of"},
        {{"--demo", "--save-received"}, "--save-received needs a file name"},
        {{"--demo", "--save-received=", "fw.bin"}, "--save-received needs a file name"},
        {{"--demo=yes", "fw.bin"}, "--demo takes no value"},
        {{"--quiet=1", "--demo", "fw.bin"}, "--quiet takes no value"},
        {{"--demo", "-v=1", "fw.bin"}, "--verbose takes no value"},
        // An option with a value is given once: which of two was meant cannot be known. --port
        // names a device each time, but one device twice would be opened twice.
        {{"-p", "COM1", "--port=COM1", "fw.bin"}, "--port COM1 given twice"},
        {{"--port", "COM1", "--port", "COM2", "--port", "COM1", "fw.bin"},
         "--port COM1 given twice"},
        {{"--port", "COM1", "--port", "", "fw.bin"}, "--port needs a port"},
        {{"--gui", "--port", "COM1", "--port", "COM2", "fw.bin"}, "--gui takes one --port"},
        {{"fw.bin", "--receipts"}, "--receipts needs a folder"},
        // An option of ours where a value should be is no value.
        {{"--receipts", "-p", "COM5", "fw.bin"}, "--receipts needs a folder"},
        {{"--receipts", "--station", "fw.bin"}, "--receipts needs a folder"},
        {{"--port", "--demo", "fw.bin"}, "--port needs a port"},
        {{"--demo", "-b", "--json=stream", "fw.bin"}, "--baud needs a rate"},
        // Only the demo device's image can be saved: not ignored without it.
        {{"--save-received", "out.bin", "--port", "COM3", "fw.bin"},
         "--save-received goes with --demo"},
        {{"--station", "--save-received", "out.bin", "fw.bin"}, "--save-received goes with --demo"},
        {{"--gui", "--save-received", "out.bin", "fw.bin"}, "--save-received goes with --demo"},
        {{"--demo", "--receipts", "a", "--receipts=b", "fw.bin"}, "--receipts given twice"},
        {{"--demo", "-b", "9600", "--baud", "115200", "fw.bin"}, "--baud given twice"},
        {{"--demo-fault", "silent", "--demo-fault=no-ack", "fw.bin"}, "--demo-fault given twice"},
        {{"--demo", "--save-received", "a", "--save-received", "b", "fw.bin"},
         "--save-received given twice"},
        {{"-q", "-v", "--demo", "fw.bin"}, "--quiet and --verbose cannot be given together"},
        {{"--verbose", "--quiet"}, "--quiet and --verbose cannot be given together"},
        {{"--json=lines", "--demo", "fw.bin"}, "--json takes no value but stream"},
        {{"--json=", "--demo", "fw.bin"}, "--json takes no value but stream"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const std::string& arg : c.arguments) {
            // Brackets keep an empty argument visible. The row {"--port", "", "fw.bin"} is
            // labelled " [--port] [] [fw.bin]", where spaces alone would make it look like a line
            // with the value left out.
            shown += " [" + arg + "]";
        }
        SCOPED_TRACE(shown);
        const CommandLine line = ParseCommandLine(c.arguments);
        // The checks here are EXPECT, not ASSERT: nothing after them relies on the result, so one
        // wrong row does not hide the others.
        EXPECT_EQ(line.mode, Mode::kError);
        // rfind with position 0 can match at the very start only, which makes this a prefix test:
        // it gives 0 when the reason begins with c.error and npos otherwise. An empty reason fails
        // too, so a line that is accepted by mistake is reported here as well as by the mode
        // check.
        EXPECT_EQ(line.error.rfind(c.error, 0), 0u) << line.error;
    }
}

TEST(CommandLineTest, JsonAloneOrAsAStream) {
    // The file is part of each row because --json must not take the argument after it as its
    // value. The stream form is written with '=', and after "--" the same text is merely a file
    // name and leaves json at kNone.
    const struct {
        std::vector<std::string> arguments;
        CommandLine::Json json;
        std::string file;
    } cases[] = {
        {{"--demo", "fw.bin"}, CommandLine::Json::kNone, "fw.bin"},
        {{"--json", "--demo", "fw.bin"}, CommandLine::Json::kFinal, "fw.bin"},
        {{"--demo", "fw.bin", "-json"}, CommandLine::Json::kFinal, "fw.bin"},
        {{"--json=stream", "-q", "--demo", "fw.bin"}, CommandLine::Json::kStream, "fw.bin"},
        // After "--" it is the file.
        {{"--demo", "--", "--json=stream"}, CommandLine::Json::kNone, "--json=stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.front() + " ... " + c.arguments.back());
        const CommandLine line = ParseCommandLine(c.arguments);
        ASSERT_EQ(line.mode, Mode::kConsole) << line.error;
        EXPECT_EQ(line.json, c.json);
        EXPECT_EQ(line.file, c.file);
    }
    // Help still wins over a bad value.
    EXPECT_EQ(ParseCommandLine({"--json=x", "--help"}).mode, Mode::kHelp);
}

TEST(CommandLineTest, HelpNamesEveryOptionAndQuotesTheDeviceName) {
    // Called without a scope, the text has to include the simulated device, the dialog and the
    // port list, since the strings below ask for all three. Each string is searched for by itself,
    // so their order in the help is not tested here.
    const std::string help = UsageText("qintara-upgrade");
    for (const char* text : {"usage: qintara-upgrade",
                             "-p, --port PORT",
                             "-b, --baud RATE",
                             "-q, --quiet",
                             "print errors only",
                             "-v, --verbose",
                             "print every frame sent and reply received",
                             "'\\\\.\\COMn'",
                             "--baud=115200",
                             "--demo-unpaced",
                             "--demo-fault KIND",
                             "no-last-ack",
                             "--save-received OUT",
                             "--gui",
                             "--list-ports",
                             "-h, --help",
                             "--version",
                             "--json[=stream]",
                             "--station",
                             "130 stopped with Ctrl-C"}) {
        // The device name in the list is written with doubled backslashes for C++. What is looked
        // for is '\\.\COMn' with its single quotes, the form in which a user can paste it into a
        // shell that treats a backslash as an escape.
        EXPECT_NE(help.find(text), std::string::npos) << text;
    }
}

// Columns a line takes on a terminal: the wide (East Asian) characters take two.
std::size_t Columns(const std::string& line) {
    std::size_t columns = 0;
    // The index moves by whole UTF-8 sequences, not by bytes, so at the top of each round it must
    // stand on the first byte of a character. The text is expected to be valid UTF-8, as the lead
    // byte alone decides how far to go.
    for (std::size_t i = 0; i < line.size();) {
        // Plain char may be signed. Without the cast a lead byte such as E5 would be negative,
        // compare below 0x80 and be counted as a one-byte character.
        const unsigned char lead = static_cast<unsigned char>(line[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // The shift leaves just the payload bits of the lead byte: a mask of 1F for two bytes, 0F
        // for three and 07 for four. For 升, stored as E5 8D 87, the lead gives 5, the next byte
        // makes it 14D and the last 5347.
        char32_t code = length == 1 ? lead : lead & (0x3F >> (length - 1));
        // The second condition stops at the end of the line, so a character cut off there is not
        // read past the string.
        for (std::size_t k = 1; k < length && i + k < line.size(); ++k) {
            code = (code << 6) | (static_cast<unsigned char>(line[i + k]) & 0x3F);
        }
        // 升, at 5347, falls in the second range and takes two columns. The gap between FF60 and
        // FFE0 keeps the halfwidth forms at one column, and anything above FFE6, emoji included,
        // also counts as one.
        const bool wide =
            (code >= 0x1100 && code <= 0x115F) || (code >= 0x2E80 && code <= 0xA4CF) ||
            (code >= 0xAC00 && code <= 0xD7A3) || (code >= 0xF900 && code <= 0xFAFF) ||
            (code >= 0xFF00 && code <= 0xFF60) || (code >= 0xFFE0 && code <= 0xFFE6);
        columns += wide ? 2 : 1;
        i += length;
    }
    return columns;
}

// Each program's help fits a terminal of 80 columns, is grouped, ends with examples, and names
// only what works where that program runs.
TEST(CommandLineTest, HelpFitsEightyColumnsAndListsOnlyWhatTheProgramCanDo) {
    // The name is only a label for failures. Members of the scope that a row does not set keep the
    // defaults of HelpScope, which is what the first row relies on throughout. The absent texts
    // are searched for anywhere in the help, so for the console program even an explanatory
    // sentence must not contain the word "dialog".
    const struct {
        const char* name;
        HelpScope scope;
        std::vector<std::string> absent;
    } programs[] = {
        {"Linux", {}, {}},
        {"Windows dialog",
         {.demo = false, .dialog = true, .unixPorts = false},
         {"--demo", "--save-received", "/dev", "SIGTERM", "SIGHUP"}},
        {"Windows console twin",
         {.demo = false, .dialog = false, .unixPorts = false},
         {"--demo", "--save-received", "--gui", "dialog", "/dev", "SIGTERM", "SIGHUP"}},
    };
    for (const auto& program : programs) {
        SCOPED_TRACE(program.name);
        const std::string help = UsageText("qintara-upgrade", program.scope);
        std::size_t start = 0;
        while (start < help.size()) {
            const std::size_t end = help.find('\n', start);
            // On a last line without a newline, end is npos and the length becomes huge, but
            // substr cuts it down to what is left. The assignment to start below tests for npos as
            // well, because npos + 1 would wrap to 0 and the loop would begin again from the top.
            const std::string line = help.substr(start, end - start);
            EXPECT_LE(Columns(line), 80u) << line;
            start = end == std::string::npos ? help.size() : end + 1;
        }
        // The newlines around each heading require it to fill a line of its own, so the same word
        // inside a description does not count.
        for (const char* group :
             {"\nPorts:\n", "\nOutput:\n", "\nProduction:\n", "\nExamples:\n"}) {
            EXPECT_NE(help.find(group), std::string::npos) << group;
        }
        // Comparing two booleans tests both directions: the group must be present when the scope
        // has the demo and absent when it has not.
        EXPECT_EQ(help.find("\nThe simulated device:\n") != std::string::npos, program.scope.demo);
        // "Examples:" has 9 characters and its newline makes 10, so the sum is the start of the
        // next line. As find returns the first match, the check also says that no such command
        // appears earlier in the help, in the usage lines for instance.
        EXPECT_EQ(help.find("  qintara-upgrade --port "), help.find("Examples:") + 10);
        for (const std::string& text : program.absent) {
            EXPECT_EQ(help.find(text), std::string::npos) << text << "\n" << help;
        }
    }
    // This tests the measuring function itself: four wide characters take 8 columns and the ASCII
    // exclamation mark one more. The byte count would be 13, so a line of Chinese could not be
    // judged by its size.
    EXPECT_EQ(Columns("升级成功!"), 9u);
    // Where ASCII is due, the exit codes go without their Chinese messages.
    HelpScope ascii;
    ascii.chinese = false;
    const std::string help = UsageText("qintara-upgrade", ascii);
    for (const char c : help) {
        // The cast matters for the result. With a signed char, a byte of a Chinese character would
        // be negative, compare below 0x80 and let the test pass.
        EXPECT_LT(static_cast<unsigned char>(c), 0x80u) << help;
    }
    // The newline directly after "upgraded" shows that the message was dropped together with
    // whatever separated it from the code, leaving nothing trailing on the line.
    EXPECT_NE(help.find("\n  0 upgraded\n"), std::string::npos) << help;
}

// A station serves every --port given, in order; what a station cannot do is refused.
TEST(CommandLineTest, StationTakesEveryPortAndRefusesWhatCannotGoWithIt) {
    // Unlike a console run, a station may be given no port at all, so the expected list can be
    // empty. The rows also place --station after a port and mix the ways of writing --port, and
    // the order of the ports must survive both.
    const struct {
        std::vector<std::string> arguments;
        std::vector<std::string> ports;
    } accepted[] = {
        {{"--station", "fw.bin"}, {}},
        {{"--station", "--demo", "-q", "fw.bin"}, {}},
        {{"--station", "--port", "COM3", "fw.bin"}, {"COM3"}},
        {{"-p", "usb:A1", "--station", "-p=/dev/serial/by-id/x", "--port", "COM3", "fw.bin"},
         {"usb:A1", "/dev/serial/by-id/x", "COM3"}},
        {{"--station", "--json", "--port", "all-usb", "fw.bin"}, {"all-usb"}},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.arguments.front() + " ... " + c.arguments.back());
        const CommandLine line = ParseCommandLine(c.arguments);
        ASSERT_EQ(line.mode, Mode::kStation) << line.error;
        EXPECT_TRUE(line.station);
        EXPECT_EQ(line.ports, c.ports);
        // With no ports the single port field must be the empty string. The condition is needed
        // because front() on an empty vector is undefined.
        EXPECT_EQ(line.port, c.ports.empty() ? "" : c.ports.front());
        EXPECT_EQ(line.file, "fw.bin");
    }
    // Read together with the accepted rows, these mark the limits: a station takes -q but not -v,
    // and --json but not --json=stream. A missing file is refused whether or not a port is named.
    const struct {
        std::vector<std::string> arguments;
        const char* error;  // the start of the reason
    } refused[] = {
        {{"--station"}, "no firmware file given"},
        {{"--station", "--port", "COM3"}, "no firmware file given"},
        {{"--station", "--port", "COM3", "--port=", "fw.bin"}, "--port needs a port"},
        {{"--station", "--gui", "fw.bin"}, "--station runs on the console: not with --gui"},
        {{"--station", "--list-ports"}, "--station runs on the console: not with --list-ports"},
        {{"--station", "-v", "fw.bin"}, "--verbose cannot be given with --station"},
        {{"--station", "--json=stream", "fw.bin"}, "--json=stream cannot be given with --station"},
        {{"--station=1", "fw.bin"}, "--station takes no value"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.arguments.front() + " ... " + c.arguments.back());
        const CommandLine line = ParseCommandLine(c.arguments);
        EXPECT_EQ(line.mode, Mode::kError);
        EXPECT_EQ(line.error.rfind(c.error, 0), 0u) << line.error;
    }
}

TEST(CommandLineTest, TheLinesLabelsForTheReceipts) {
    const CommandLine none = ParseCommandLine({"--port", "COM3", "fw.bin"});
    // The concatenation is empty only if all four labels are, so one comparison covers the four
    // defaults.
    EXPECT_EQ(none.stationId + none.operatorName + none.workOrder + none.lot, "");
    for (const Mode mode : {Mode::kConsole, Mode::kStation}) {
        // Both modes start from the same arguments, and --station is added after the file for the
        // second. The lot contains a space and a slash, which must stay in the value because it
        // reaches the parser as one argument.
        std::vector<std::string> arguments{
            "--station-id", "L3-S2",   "--operator=王伟", "--work-order", "WO-1187",
            "--lot",        "LOT 7/B", "--port",          "COM3",         "fw.bin"};
        if (mode == Mode::kStation) {
            arguments.push_back("--station");
        }
        const CommandLine line = ParseCommandLine(arguments);
        ASSERT_EQ(line.mode, mode) << line.error;
        EXPECT_EQ(line.stationId, "L3-S2");
        EXPECT_EQ(line.operatorName, "王伟");
        EXPECT_EQ(line.workOrder, "WO-1187");
        EXPECT_EQ(line.lot, "LOT 7/B");
    }
    // For each label an empty value must be refused with a reason that starts with that option's
    // own name, and a second value must be refused instead of replacing the first. The latter
    // message is compared in full, so nothing may follow "given twice".
    for (const char* option : {"--station-id", "--operator", "--work-order", "--lot"}) {
        SCOPED_TRACE(option);
        const CommandLine empty = ParseCommandLine({std::string(option) + "=", "--demo", "fw"});
        EXPECT_EQ(empty.mode, Mode::kError);
        EXPECT_EQ(empty.error.rfind(std::string(option) + " needs", 0), 0u) << empty.error;
        const CommandLine twice = ParseCommandLine({option, "a", option, "b", "--demo", "fw"});
        EXPECT_EQ(twice.error, std::string(option) + " given twice");
    }
}

TEST(CommandLineTest, ReportTakesAFolderABoundedShiftAndAForm) {
    // The expected times are in one full form down to the second, whatever was typed: 06:00
    // becomes 06:00:00, and the Z of 14:00:30Z is dropped. The same day as both limits becomes
    // T00:00:00 and T24:00:00, which keeps the start before the end and covers the whole day.
    const struct {
        std::vector<std::string> arguments;
        std::string since;
        std::string until;
        CommandLine::Json json;
        bool csv;
    } accepted[] = {
        {{"--report", "receipts"}, "", "", CommandLine::Json::kNone, false},
        {{"--report=receipts", "--json"}, "", "", CommandLine::Json::kFinal, false},
        {{"--csv", "--report", "receipts"}, "", "", CommandLine::Json::kNone, true},
        // A day alone is all of it; a time starts or ends the shift there (UTC).
        {{"--report", "receipts", "--since", "2026-12-22", "--until", "2026-12-22"},
         "2026-12-22T00:00:00",
         "2026-12-22T24:00:00",
         CommandLine::Json::kNone,
         false},
        {{"--report", "receipts", "--since=2026-12-22T06:00", "--until", "2026-12-22T14:00:30Z"},
         "2026-12-22T06:00:00",
         "2026-12-22T14:00:30",
         CommandLine::Json::kNone,
         false},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.arguments.back());
        const CommandLine line = ParseCommandLine(c.arguments);
        ASSERT_EQ(line.mode, Mode::kReport) << line.error;
        EXPECT_EQ(line.report, "receipts");
        EXPECT_EQ(line.since, c.since);
        EXPECT_EQ(line.until, c.until);
        EXPECT_EQ(line.json, c.json);
        EXPECT_EQ(line.csv, c.csv);
    }
    // The date rows cover separate ways to fail: a different notation, a month 13, a space where
    // the T belongs, an hour 25 and an offset other than Z. The last two rows show that the limits
    // and --csv are refused outside a report, not ignored.
    const struct {
        std::vector<std::string> arguments;
        const char* error;  // the start of the reason
    } refused[] = {
        {{"--report"}, "--report needs the folder of receipts"},
        {{"--report", "r", "fw.bin"}, "--report sums up receipts: no port, file"},
        {{"--report", "r", "--port", "COM3"}, "--report sums up receipts"},
        {{"--report", "r", "--station"}, "--report sums up receipts"},
        {{"--report", "r", "--json", "--csv"}, "--csv and --json cannot be given together"},
        {{"--report", "r", "--json=stream"}, "--json=stream cannot be given with --report"},
        {{"--report", "r", "--since", "22.12.2026"}, "--since needs a date"},
        {{"--report", "r", "--since", "2026-13-01"}, "--since needs a date"},
        {{"--report", "r", "--until", "2026-12-22 06:00"}, "--until needs a date"},
        {{"--report", "r", "--until", "2026-12-22T25:00"}, "--until needs a date"},
        {{"--report", "r", "--until", "2026-12-22T06:00+01:00"}, "--until needs a date"},
        {{"--report", "r", "--since", "2026-12-23", "--until", "2026-12-22"},
         "--since must come before --until"},
        {{"--since", "2026-12-22", "--demo", "fw.bin"}, "--since goes with --report"},
        {{"--csv", "--demo", "fw.bin"}, "--csv goes with --report"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.arguments.back());
        const CommandLine line = ParseCommandLine(c.arguments);
        EXPECT_EQ(line.mode, Mode::kError);
        EXPECT_EQ(line.error.rfind(c.error, 0), 0u) << line.error;
    }
}

// --raw sends the file as it stands, on the console and in station mode; the dialog, which reads
// a record file as its image, does not take it. The help names it.
TEST(CommandLineTest, RawIsForTheConsoleAndTheStation) {
    // The outer vector is a temporary, which the range-based for keeps alive until the loop ends,
    // so binding each line by reference is valid.
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"--raw", "--demo", "fw.hex"},
                                               {"--station", "--raw", "fw.hex"},
                                               {"--port", "COM3", "fw.hex", "--raw"}}) {
        const CommandLine line = ParseCommandLine(arguments);
        // The rows end in different modes, two on the console and one in a station, so the test
        // asks only that none is refused.
        EXPECT_NE(line.mode, Mode::kError) << line.error;
        EXPECT_TRUE(line.raw);
        EXPECT_EQ(line.file, "fw.hex");
    }
    EXPECT_FALSE(ParseCommandLine({"--demo", "fw.hex"}).raw);
    const CommandLine gui = ParseCommandLine({"--gui", "--raw", "fw.hex"});
    EXPECT_EQ(gui.mode, Mode::kError);
    EXPECT_EQ(gui.error.rfind("--raw is the console's", 0), 0u) << gui.error;
    EXPECT_EQ(ParseCommandLine({"--raw=yes", "fw.hex"}).error, "--raw takes no value");
    EXPECT_NE(UsageText("qintara-upgrade").find("--raw"), std::string::npos);
}

}  // namespace

namespace {

// The same 64 digits in capitals and in small letters. Tests may pass either form but expect the
// second back, so the two constants have to be changed together.
const std::string kDigest = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
const std::string kDigestLower = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// A settings file of the test's own.
class SettingsFile {
  public:
    // The stream is a temporary that is destroyed at the end of the statement. That flushes and
    // closes the file, so its full text is on disk before a test hands the path to
    // ParseCommandLine.
    explicit SettingsFile(const std::string& text) : path_(dir_.Path() + "/line.conf") {
        std::ofstream(path_) << text;
    }
    const std::string& Path() const { return path_; }

  private:
    // dir_ has to be declared before path_. Members are initialised in the order of declaration,
    // and path_ is built from dir_.Path().
    testsupport::TempDir dir_;
    std::string path_;
};

}  // namespace

TEST(CommandLineTest, ExpectSha256TakesADigestInEitherCaseInEveryMode) {
    // The bases are a run with one port, one with two, a station, the dialog asked for by --gui,
    // and an empty line. The option is added at the end, so wherever there is a file it also
    // follows that file.
    const std::vector<std::vector<std::string>> lines = {
        {"--port", "COM3", "fw.bin"},
        {"--port", "COM3", "--port", "COM4", "fw.bin"},
        {"--station", "fw.bin"},
        {"--gui", "fw.bin"},
        {},
    };
    for (const auto& base : lines) {
        for (const std::string& digest : {kDigest, kDigestLower}) {
            std::vector<std::string> arguments = base;
            arguments.insert(arguments.end(), {"--expect-sha256", digest});
            const CommandLine line = ParseCommandLine(arguments);
            EXPECT_NE(line.mode, Mode::kError) << line.error;
            EXPECT_EQ(line.expectSha256, kDigestLower);
        }
    }
    // The first two have the wrong length, 63 and 65 characters. The other two have exactly 64, so
    // a length check alone would let them through: "sha256:" is 7 characters in front of 57
    // digits, and the last ends in a letter that is not hexadecimal.
    for (const std::string& bad : {kDigest.substr(1), kDigest + "0", "sha256:" + kDigest.substr(7),
                                   kDigest.substr(0, 63) + "g"}) {
        const CommandLine line = ParseCommandLine({"--expect-sha256", bad, "fw.bin"});
        EXPECT_EQ(line.mode, Mode::kError) << bad;
        EXPECT_EQ(line.error, "--expect-sha256 needs the image's SHA-256: 64 hexadecimal digits");
    }
    EXPECT_EQ(ParseCommandLine({"fw.bin"}).expectSha256, "");
}

TEST(CommandLineTest, ConfigGivesTheSettingsTheCommandLineLeavesOut) {
    // The text mixes the forms a value can take: a list, a number, quoted strings, an unquoted
    // non-ASCII word and both boolean values. The digest is in capitals, so the comparison with
    // kDigestLower below shows that a value from the file is brought to the same form as one from
    // the command line.
    const SettingsFile file(
        "# line 3, station 2\n"
        "port = [\"COM101\", \"COM102\"]\n"
        "baud = 115200\n"
        "receipts = \"/srv/receipts\"\n"
        "station-id = \"L3 S2\"\n"
        "operator = 王伟\n"
        "expect-sha256 = \"" +
        kDigest +
        "\"\n"
        "quiet = false\n"
        "station = true\n");
    {
        SCOPED_TRACE("the file alone");
        const CommandLine line = ParseCommandLine({"--config", file.Path(), "fw.bin"});
        // Nothing on the command line asks for a station. The mode comes solely from "station =
        // true" in the file.
        ASSERT_EQ(line.mode, Mode::kStation) << line.error;
        EXPECT_EQ(line.ports, (std::vector<std::string>{"COM101", "COM102"}));
        EXPECT_EQ(line.port, "COM101");
        EXPECT_EQ(line.baudRate, 115200);
        EXPECT_EQ(line.receipts, "/srv/receipts");
        EXPECT_EQ(line.stationId, "L3 S2");
        EXPECT_EQ(line.operatorName, "王伟");
        EXPECT_EQ(line.expectSha256, kDigestLower);
        EXPECT_FALSE(line.quiet);
        EXPECT_EQ(line.file, "fw.bin");
        EXPECT_EQ(line.config, file.Path());
    }
    {
        SCOPED_TRACE("the command line wins");
        const CommandLine line = ParseCommandLine(
            {"--port", "COM7", "-b", "9600", "--config", file.Path(), "--receipts=", "fw.bin"});
        // The empty --receipts= counts as given, so it is refused like any empty value; the folder
        // in the file does not stand in for it.
        EXPECT_EQ(line.mode, Mode::kError);
        // The same file with a valid command line. Its port replaces the file's whole list, giving
        // COM7 alone and not three ports, while the settings it does not mention, such as the
        // receipts folder and the station mode, still come from the file.
        const CommandLine won =
            ParseCommandLine({"--port", "COM7", "-b=9600", "--config=" + file.Path(),
                              "--station-id", "L1", "fw.bin"});
        ASSERT_EQ(won.mode, Mode::kStation) << won.error;
        EXPECT_EQ(won.ports, (std::vector<std::string>{"COM7"}));
        EXPECT_EQ(won.baudRate, 9600);
        EXPECT_EQ(won.stationId, "L1");
        EXPECT_EQ(won.receipts, "/srv/receipts");
    }
    {
        SCOPED_TRACE("a value the command line would refuse is refused from the file too");
        const SettingsFile slow("baud = fast\n");
        const CommandLine line = ParseCommandLine({"--config", slow.Path(), "fw.bin"});
        EXPECT_EQ(line.mode, Mode::kError);
        // The reason is the one a bad --baud gets on the command line, without file name or line
        // number. Errors about the form of the file, tested next, do carry both.
        EXPECT_EQ(line.error, "--baud needs a rate in bits per second, for example 115200");
    }
}

TEST(CommandLineTest, ConfigNamesTheKeyAndTheLineItCannotTake) {
    const struct {
        const char* name;
        std::string text;
        std::string error;  // after "--config FILE"
    } cases[] = {
        {"an unknown key", "baud = 115200\n\n# ports\nprot = COM101\n",
         ", line 4: unknown key 'prot'"},
        {"a short name", "b = 115200\n", ", line 1: unknown key 'b'"},
        {"help is no setting", "port = COM1\nhelp = true\n", ", line 2: unknown key 'help'"},
        {"a section", "port = COM1\n[line]\nbaud = 1\n", ", line 2: unknown section 'line'"},
        {"a key set twice", "baud = 1200\nlot = 7\nbaud = 9600\n",
         ", line 3: 'baud' set a second time"},
        {"a # within quotes", "port = COM1\nreceipts = \"/srv/line#3\"\n",
         ", line 2: 'receipts' has a value without its closing quote (# begins a comment, also "
         "within quotes)"},
        {"a list for one value", "baud = [1200, 9600]\n", ", line 1: 'baud' takes one value"},
        {"a flag's value", "port = COM1\nstation = yes\n",
         ", line 2: 'station' takes true or false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SettingsFile file(c.text);
        const CommandLine line = ParseCommandLine({"--config", file.Path(), "fw.bin"});
        EXPECT_EQ(line.mode, Mode::kError);
        // The message is compared whole, path included, so any change of wording in these errors
        // has to be made in the table too.
        EXPECT_EQ(line.error, "--config " + file.Path() + c.error);
    }
    {
        SCOPED_TRACE("a missing file");
        const testsupport::TempDir dir;
        // The directory has just been made for this block and nothing is written to it, so no file
        // of this name can exist there.
        const std::string missing = dir.Path() + "/none.conf";
        const CommandLine line = ParseCommandLine({"--config", missing, "fw.bin"});
        EXPECT_EQ(line.mode, Mode::kError);
        EXPECT_EQ(line.error, "--config " + missing + ": no such file, or it cannot be read");
        // A directory given in place of a file must be refused as well. Only the mode is checked,
        // which leaves the wording of that reason open.
        EXPECT_EQ(ParseCommandLine({"--config", dir.Path(), "fw.bin"}).mode, Mode::kError);
        EXPECT_EQ(ParseCommandLine({"fw.bin", "--config"}).error,
                  "--config needs a file of settings");
        EXPECT_EQ(ParseCommandLine({"--config="}).error, "--config needs a file of settings");
    }
    {
        SCOPED_TRACE("help is given whatever the file holds");
        // The file holds an unknown key, which by itself would have the line refused, so kHelp
        // here shows that help takes precedence over errors in the settings.
        const SettingsFile file("prot = 1\n");
        EXPECT_EQ(ParseCommandLine({"--config", file.Path(), "--help"}).mode, Mode::kHelp);
    }
}
