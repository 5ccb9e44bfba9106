#include "app/CommandLine.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <iterator>
#include <sstream>

namespace {

// An option of the program. Those with a value say what they need when it is missing or unusable.
struct Option {
    const char* name;
    const char* shortName;  // "" for none
    const char* needs;      // nullptr for an option without a value
};

const Option kOptions[] = {
    {"help", "h", nullptr},
    {"version", "V", nullptr},
    {"list-ports", "", nullptr},
    {"demo", "", nullptr},
    {"demo-unpaced", "", nullptr},
    {"gui", "", nullptr},
    {"quiet", "q", nullptr},
    {"verbose", "v", nullptr},
    {"json", "", nullptr},  // or --json=stream, taken apart before the parser sees it
    {"station", "", nullptr},
    {"csv", "", nullptr},
    {"raw", "", nullptr},
    {"port", "p", "--port needs a port: COM3, '\\\\.\\COM3', a device path, usb:SERIAL or auto"},
    {"baud", "b", "--baud needs a rate in bits per second, for example 115200"},
    {"demo-fault", "", "--demo-fault needs one of: silent, no-ack, no-last-ack"},
    {"save-received", "", "--save-received needs a file name"},
    {"receipts", "", "--receipts needs a folder to write the receipts in"},
    {"station-id", "", "--station-id needs the station's name for the receipts"},
    {"operator", "", "--operator needs the operator's name for the receipts"},
    {"work-order", "", "--work-order needs the work order for the receipts"},
    {"lot", "", "--lot needs the lot for the receipts"},
    {"report", "", "--report needs the folder of receipts to sum up"},
    {"since", "", "--since needs a date (UTC) such as 2026-12-22 or 2026-12-22T06:00"},
    {"until", "", "--until needs a date (UTC) such as 2026-12-22 or 2026-12-22T14:00"},
    {"expect-sha256", "", "--expect-sha256 needs the image's SHA-256: 64 hexadecimal digits"},
    {"config", "", "--config needs a file of settings"},
};

// Whether an option with a value may be given more than once: --port, once for each device
// upgraded at the same time.
bool MayRepeat(const Option& option) {
    return std::strcmp(option.name, "port") == 0;
}

const Option* Find(const std::string& name) {
    for (const Option& option : kOptions) {
        if (name == option.name || (*option.shortName != '\0' && name == option.shortName)) {
            return &option;
        }
    }
    return nullptr;
}

bool ParseBaud(const std::string& text, int* baud) {
    if (text.empty() || text.size() > 8 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value < 50 || value > 12000000) {
        return false;
    }
    *baud = static_cast<int>(value);
    return true;
}

// The line in the one spelling the parser reads: every option as "--name" or "--name=value",
// the file names after "--". The parser alone reads "-port" as "-p" with the value "ort" and
// "-p=COM4" as the value "=COM4", and takes "--demo=yes" for a yes; our line has every option a
// word of its own with one dash or two, and a value after '=' or as the next word whatever it
// looks like. What cannot be read is kept here, in our words, and said once help and version
// have had their turn.
struct Spelled {
    std::vector<std::string> arguments;
    std::string unknown;       // the first option not known
    std::string missingValue;  // an option that needs a value had none (the end, or an option)
    std::string takesNoValue;  // the first option without a value given one
    bool jsonStream = false;
    std::string jsonError;
};

constexpr char kValueMark = '=';

// "-p", "--json=stream", "--station": a word that is one of our options.
bool NamesAnOption(const std::string& word) {
    if (word.size() < 2 || word[0] != '-' || word == "--") {
        return false;
    }
    const std::size_t dashes = word[1] == '-' ? 2 : 1;
    return Find(word.substr(dashes, word.find('=') - dashes)) != nullptr;
}

Spelled Spell(const std::vector<std::string>& arguments) {
    Spelled spelled;
    std::vector<std::string> files;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            files.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        const std::size_t dashes = arg[1] == '-' ? 2 : 1;
        const std::size_t equals = arg.find('=');
        const std::string name = arg.substr(dashes, equals - dashes);
        const Option* option = Find(name);
        if (option == nullptr) {
            if (spelled.unknown.empty()) {
                // Named with as many dashes as it was given with.
                spelled.unknown =
                    "unknown option '" + (name.empty() ? arg : arg.substr(0, dashes) + name) + "'";
            }
            continue;
        }
        const std::string longName = std::string("--") + option->name;
        if (option->needs == nullptr) {
            if (equals != std::string::npos) {
                // --json alone or with the one value it takes.
                if (std::strcmp(option->name, "json") == 0) {
                    if (arg.substr(equals + 1) == "stream") {
                        spelled.jsonStream = true;
                    } else {
                        spelled.jsonError =
                            "--json takes no value but stream: --json or --json=stream";
                    }
                } else if (spelled.takesNoValue.empty()) {
                    spelled.takesNoValue = longName + " takes no value";
                    continue;
                }
            }
            spelled.arguments.push_back(longName);
            continue;
        }
        // The value follows the '=' or is the next word, taken as it stands. The parser drops an
        // empty value, which must be refused in our words: every value goes with a mark
        // before it, taken off again when read.
        // An option of ours as the next word is no value: "--receipts -p COM5 f" lacks the
        // folder (one named so is given as --receipts=-p).
        // The parser itself opens the file of --config, under the name as given.
        const std::string mark =
            std::strcmp(option->name, "config") == 0 ? "" : std::string(1, kValueMark);
        if (equals != std::string::npos ||
            (i + 1 < arguments.size() && !NamesAnOption(arguments[i + 1]))) {
            const std::string given =
                equals != std::string::npos ? arg.substr(equals + 1) : arguments[++i];
            if (given.empty() && mark.empty()) {
                if (spelled.missingValue.empty()) {
                    spelled.missingValue = option->needs;
                }
                continue;
            }
            spelled.arguments.push_back(longName + "=" + mark + given);
        } else if (spelled.missingValue.empty()) {
            spelled.missingValue = option->needs;
        }
    }
    spelled.arguments.push_back("--");
    spelled.arguments.insert(spelled.arguments.end(), files.begin(), files.end());
    return spelled;
}

// What a settings file may set: every option of the command line but these.
bool Configurable(const Option& option) {
    return std::strcmp(option.name, "help") != 0 && std::strcmp(option.name, "version") != 0 &&
           std::strcmp(option.name, "config") != 0;
}

// A key of a settings file that cannot be taken, with the line it is on (0 when not found).
class SettingError : public CLI::ConfigError {
  public:
    SettingError(int line, const std::string& what) : CLI::ConfigError(what), m_line(line) {}
    int Line() const { return m_line; }

  private:
    int m_line;
};

std::string Trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The line (from 1) of the `occurrence`-th (from 0) line of `text` that sets `key`, as the parser
// splits a line into key and value; 0 when none does. The parser keeps no lines of its own.
int LineOfKey(const std::string& text, const std::string& key, int occurrence = 0) {
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        line = Trimmed(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') {
            continue;
        }
        std::string name = line;
        if (line.front() == '[' && line.back() == ']') {
            name = Trimmed(line.substr(1, line.size() - 2));
        } else if (const std::size_t equals = line.find('='); equals != std::string::npos) {
            name = Trimmed(line.substr(0, equals));
        } else {
            name = Trimmed(line.substr(0, line.find('#')));
        }
        if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') &&
            name.back() == name.front()) {
            name = name.substr(1, name.size() - 2);
        }
        if (name == key && occurrence-- == 0) {
            return number;
        }
    }
    return 0;
}

// The settings file of --config, read by the parser's own reader (`key = value`, `key = [a, b]`,
// `#` comments), with what that reader leaves to us: only our long options' names are keys
// (and a key the program does not know is named with its line), each key once, each value
// marked as the command line's are.
class SettingsFile final : public CLI::ConfigTOML {
  public:
    std::vector<CLI::ConfigItem> from_config(std::istream& input) const override {
        const std::string text{std::istreambuf_iterator<char>(input),
                               std::istreambuf_iterator<char>()};
        std::istringstream stream(text);
        std::vector<CLI::ConfigItem> items = CLI::ConfigTOML::from_config(stream);
        std::vector<CLI::ConfigItem> taken;
        std::vector<std::string> seen;
        for (CLI::ConfigItem& item : items) {
            // A section ("[name]") comes as markers around its keys, which have it as a parent.
            const bool section = item.name == "++" || item.name == "--";
            const std::string key = section ? item.parents.back() : item.fullname();
            const Option* option = item.parents.empty() ? Find(item.name) : nullptr;
            if (option == nullptr || item.name.size() == 1 || !Configurable(*option)) {
                // A key in a section is written there without the section's name.
                int at = LineOfKey(text, key);
                if (at == 0 && !section) {
                    at = LineOfKey(text, item.name);
                }
                throw SettingError(
                    at, section ? "unknown section '" + key + "'" : "unknown key '" + key + "'");
            }
            const int repeats = static_cast<int>(std::count(seen.begin(), seen.end(), item.name));
            if (repeats > 0) {
                throw SettingError(LineOfKey(text, key, repeats),
                                   "'" + key + "' set a second time");
            }
            seen.push_back(item.name);
            if (option->needs == nullptr) {
                // An option without a value: on with "true", as if absent with "false".
                if (item.inputs.size() != 1 ||
                    (item.inputs[0] != "true" && item.inputs[0] != "false")) {
                    throw SettingError(LineOfKey(text, key), "'" + key + "' takes true or false");
                }
                if (item.inputs[0] == "false") {
                    continue;
                }
            } else {
                if (item.inputs.size() != 1 && !MayRepeat(*option)) {
                    throw SettingError(LineOfKey(text, key), "'" + key + "' takes one value");
                }
                for (std::string& value : item.inputs) {
                    // The reader cuts a line at '#' even within quotes, leaving the opening one:
                    // refused rather than taken as a different value.
                    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
                        throw SettingError(LineOfKey(text, key),
                                           "'" + key +
                                               "' has a value without its closing quote (# begins "
                                               "a comment, also within quotes)");
                    }
                    value.insert(value.begin(), kValueMark);
                }
            }
            taken.push_back(std::move(item));
        }
        return taken;
    }
};

}  // namespace

std::string ReportBound(const std::string& text, bool until) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    int used = 0;
    const char* c = text.c_str();
    if (std::sscanf(c, "%4d-%2d-%2d%n", &y, &mo, &d, &used) != 3 || used != 10 || mo < 1 ||
        mo > 12 || d < 1 || d > 31) {
        return "";
    }
    char key[32];
    std::string rest = text.substr(10);
    if (rest.empty()) {
        // A day alone is the whole of it: "until" ends where the next day begins.
        std::snprintf(key, sizeof key, "%04d-%02d-%02dT%s", y, mo, d,
                      until ? "24:00:00" : "00:00:00");
        return key;
    }
    if (rest.back() == 'Z') {
        rest.pop_back();
    }
    used = 0;
    if (rest.size() == 6 && std::sscanf(rest.c_str(), "T%2d:%2d%n", &h, &mi, &used) == 2 &&
        used == 6) {
        s = 0;
    } else if (rest.size() != 9 ||
               std::sscanf(rest.c_str(), "T%2d:%2d:%2d%n", &h, &mi, &s, &used) != 3 || used != 9) {
        return "";
    }
    if (h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59 ||
        text.find_first_of(" +") != std::string::npos) {
        return "";
    }
    std::snprintf(key, sizeof key, "%04d-%02d-%02dT%02d:%02d:%02d", y, mo, d, h, mi, s);
    return key;
}

bool IsDemoFault(const std::string& name) {
    return name == "silent" || name == "no-ack" || name == "no-last-ack";
}

CommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
    CommandLine line;
    auto fail = [&line](const std::string& why) {
        line.mode = CommandLine::Mode::kError;
        line.error = why;
        return line;
    };

    const Spelled spelled = Spell(arguments);
    CLI::App parser;
    parser.set_help_flag();  // --help is ours: its own text and exit status
    const CLI::Option* options[std::size(kOptions)] = {};
    parser.config_formatter(std::make_shared<SettingsFile>());
    for (std::size_t i = 0; i < std::size(kOptions); ++i) {
        const std::string name = std::string("--") + kOptions[i].name;
        if (std::strcmp(kOptions[i].name, "config") == 0) {
            // The parser reads the file once the command line is read, for the options that
            // line left out: the command line wins.
            options[i] =
                parser.set_config(name)->expected(1)->allow_extra_args(false)->multi_option_policy(
                    CLI::MultiOptionPolicy::TakeAll);
        } else if (kOptions[i].needs == nullptr) {
            options[i] =
                parser.add_flag(name)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        } else {
            options[i] =
                parser.add_option(name)->expected(1)->allow_extra_args(false)->multi_option_policy(
                    CLI::MultiOptionPolicy::TakeAll);
        }
    }
    std::vector<std::string> files;
    parser.add_option("files", files)->expected(0, -1);
    std::vector<std::string> reversed(spelled.arguments.rbegin(), spelled.arguments.rend());
    std::string parseError;
    const auto configFile = [&options]() {
        const CLI::Option* config = options[static_cast<std::size_t>(Find("config") - kOptions)];
        return config->count() > 0 ? config->results().front() : std::string();
    };
    try {
        parser.parse(reversed);
    } catch (const SettingError& error) {
        parseError = "--config " + configFile() +
                     (error.Line() > 0 ? ", line " + std::to_string(error.Line()) : "") + ": " +
                     error.what();
    } catch (const CLI::FileError&) {
        parseError = "--config " + configFile() + ": no such file, or it cannot be read";
    } catch (const CLI::ParseError& error) {
        parseError = error.what();
    }
    auto option = [&options](const char* name) {
        return options[static_cast<std::size_t>(Find(name) - kOptions)];
    };

    // Help or version, whichever came first, is given whatever else the line holds.
    for (const CLI::Option* given : parser.parse_order()) {
        if (given == option("help")) {
            line.mode = CommandLine::Mode::kHelp;
            return line;
        }
        if (given == option("version")) {
            line.mode = CommandLine::Mode::kVersion;
            return line;
        }
    }
    for (const std::string* why : std::initializer_list<const std::string*>{
             &spelled.jsonError, &spelled.unknown, &spelled.missingValue, &spelled.takesNoValue,
             &parseError}) {
        if (!why->empty()) {
            return fail(*why);
        }
    }

    std::string values[std::size(kOptions)];
    for (std::size_t i = 0; i < std::size(kOptions); ++i) {
        const Option& option = kOptions[i];
        if (option.needs == nullptr || options[i]->count() == 0) {
            continue;
        }
        std::vector<std::string> given = options[i]->results();
        for (std::string& text : given) {
            const bool marked = std::strcmp(option.name, "config") != 0;
            text.erase(0, marked && text.size() > 0 && text[0] == kValueMark ? 1 : 0);
        }
        if (given.size() > 1 && !MayRepeat(option)) {
            return fail("--" + std::string(option.name) + " given twice");
        }
        values[i] = given.front();
        if (values[i].empty()) {
            return fail(option.needs);
        }
        if (option.name == std::string("port")) {
            for (std::size_t k = 0; k < given.size(); ++k) {
                const std::string& port = given[k];
                if (port.empty()) {
                    return fail(option.needs);
                }
                if (std::find(given.begin(), given.begin() + static_cast<std::ptrdiff_t>(k),
                              port) != given.begin() + static_cast<std::ptrdiff_t>(k)) {
                    return fail("--port " + port + " given twice");
                }
                line.ports.push_back(port);
            }
        }
    }
    auto value = [&values](const char* name) -> const std::string& {
        return values[static_cast<std::size_t>(Find(name) - kOptions)];
    };
    auto set = [&option](const char* name) { return option(name)->count() > 0; };
    const bool jsonStream = spelled.jsonStream;
    line.port = value("port");
    line.station = set("station");
    if (set("baud") && !ParseBaud(value("baud"), &line.baudRate)) {
        return fail(Find("baud")->needs);
    }
    line.demoFault = value("demo-fault");
    if (set("demo-fault") && !IsDemoFault(line.demoFault)) {
        return fail(Find("demo-fault")->needs);
    }
    line.saveReceived = value("save-received");
    line.receipts = value("receipts");
    line.stationId = value("station-id");
    line.operatorName = value("operator");
    line.workOrder = value("work-order");
    line.lot = value("lot");
    line.report = value("report");
    line.config = value("config");
    if (set("expect-sha256")) {
        const std::string& digest = value("expect-sha256");
        if (digest.size() != 64 ||
            digest.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
            return fail(Find("expect-sha256")->needs);
        }
        for (const char c : digest) {
            line.expectSha256 += c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
        }
    }
    line.csv = set("csv");
    for (const char* bound : {"since", "until"}) {
        if (set(bound)) {
            std::string& key = bound == std::string("since") ? line.since : line.until;
            key = ReportBound(value(bound), bound == std::string("until"));
            if (key.empty()) {
                return fail(Find(bound)->needs);
            }
        }
    }
    line.demoUnpaced = set("demo-unpaced");
    line.demo = set("demo") || line.demoUnpaced || set("demo-fault");
    line.gui = set("gui");
    line.raw = set("raw");
    if (line.raw && line.gui) {
        return fail("--raw is the console's: the dialog reads a record file as its image");
    }
    line.quiet = set("quiet");
    line.verbose = set("verbose");
    if (set("json")) {
        line.json = jsonStream ? CommandLine::Json::kStream : CommandLine::Json::kFinal;
    }
    if (line.quiet && line.verbose) {
        return fail("--quiet and --verbose cannot be given together");
    }
    if (!line.saveReceived.empty() && !line.demo) {
        return fail("--save-received goes with --demo: only the demo device's image can be saved");
    }
    if (files.size() > 1) {
        return fail("only one firmware file can be given");
    }
    if (!files.empty()) {
        line.file = files.front();
    }

    if (set("report")) {
        if (line.station || line.gui || set("list-ports") || line.demo || !line.ports.empty() ||
            !line.file.empty()) {
            return fail(
                "--report sums up receipts: no port, file, --demo, --station, --gui or "
                "--list-ports with it");
        }
        if (line.csv && line.json != CommandLine::Json::kNone) {
            return fail("--csv and --json cannot be given together: one form of the report");
        }
        if (jsonStream) {
            return fail("--json=stream cannot be given with --report: the report is one object");
        }
        if (!line.since.empty() && !line.until.empty() && line.since >= line.until) {
            return fail("--since must come before --until");
        }
        line.mode = CommandLine::Mode::kReport;
        return line;
    }
    if (line.csv || !line.since.empty() || !line.until.empty()) {
        return fail(std::string(line.csv              ? "--csv"
                                : !line.since.empty() ? "--since"
                                                      : "--until") +
                    " goes with --report");
    }
    if (line.station) {
        if (set("list-ports") || line.gui) {
            return fail(std::string("--station runs on the console: not with ") +
                        (line.gui ? "--gui" : "--list-ports"));
        }
        if (line.verbose) {
            return fail(
                "--verbose cannot be given with --station: the frames of several boards "
                "would be mixed");
        }
        if (jsonStream) {
            return fail(
                "--json=stream cannot be given with --station: --json prints a line for "
                "each board");
        }
        if (line.file.empty()) {
            return fail("no firmware file given");
        }
        line.mode = CommandLine::Mode::kStation;
    } else if (line.gui && line.ports.size() > 1) {
        return fail("--gui takes one --port: the dialog upgrades one device");
    } else if (set("list-ports")) {
        line.mode = CommandLine::Mode::kListPorts;
    } else if (line.gui || (line.file.empty() && line.port.empty())) {
        line.mode = CommandLine::Mode::kDialog;
    } else {
        line.mode = CommandLine::Mode::kConsole;
        // Without --port the console chooses the port (QINTARA_PORT, or the one USB adapter).
        if (line.file.empty()) {
            return fail("no firmware file given");
        }
    }
    return line;
}

std::string UsageText(const std::string& program, const HelpScope& scope) {
    const std::string& p = program;
    std::string text = "usage: " + p + " [OPTION]... [FILE]\n";
    if (scope.dialog) {
        text +=
            "Loads the firmware image FILE (at most 524288 bytes) into a device over a serial\n"
            "port: in the dialog without arguments (or with --gui), else from the console.\n";
    } else {
        text +=
            "Loads the firmware image FILE (at most 524288 bytes) into a device over a serial\n"
            "port, from the console.\n";
    }
    text +=
        "\n"
        "Ports:\n"
        "  -p, --port PORT       COMn or '\\\\.\\COMn' (quoted, as the shell needs it);\n";
    if (scope.unixPorts) {
        text +=
            "                        a device path such as /dev/ttyUSB0 or, stable across\n"
            "                        replugging, /dev/serial/by-id/...;\n";
    }
    text +=
        "                        usb:SERIAL for the USB adapter with that serial number;\n"
        "                        auto for the only USB adapter plugged in, the default\n"
        "                        after $QINTARA_PORT. Given more than once, or as all-usb\n"
        "                        (every USB serial adapter), all are upgraded at once\n"
        "  -b, --baud RATE       any rate the port takes (default 57600)\n"
        "      --list-ports      each port: COM name, device, USB id, maker and product,\n"
        "                        serial number, stable name, who has it open\n"
        "\n"
        "Output:\n"
        "  -q, --quiet           print errors only\n"
        "  -v, --verbose         print every frame sent and reply received\n"
        "      --json[=stream]   one JSON object at the end on standard output, the rest\n"
        "                        on standard error; =stream: JSON lines of progress\n"
        "                        first; with --list-ports, the ports as a JSON array\n"
        "      --raw             send FILE's bytes as they are; without it an Intel HEX\n"
        "                        or S-record file goes as the image it describes\n"
        "\n"
        "Production:\n"
        "      --station         wait for boards to be plugged in (on the --port ports,\n"
        "                        else on any USB serial adapter) and flash each as it\n"
        "                        comes, until Ctrl-C; a board is flashed again only once\n"
        "                        it has been unplugged. --json: a JSON line per board\n"
        "      --expect-sha256 HEX\n"
        "                        send only an image with this SHA-256, checked before\n"
        "                        any device is touched (exit 2 if not): the image sent,\n"
        "                        so of a record file the image it describes (as the\n"
        "                        receipts' sha256), of --raw the file's bytes\n"
        "      --receipts DIR    write a JSON receipt for each device and run into DIR\n"
        "                        (never replacing one there)\n"
        "      --station-id NAME the station's name in the receipts (default: the host)\n"
        "      --operator NAME   the operator's name in the receipts\n"
        "      --work-order ID   the work order in the receipts\n"
        "      --lot ID          the lot in the receipts\n"
        "      --report DIR      sum up the receipts in DIR: boards, passed, failed by\n"
        "                        outcome, yield, mean and slowest seconds, per port;\n"
        "                        --json: as one JSON object; --csv: a row per receipt\n"
        "      --since DATE, --until DATE\n"
        "                        with --report: the receipts from DATE on, or before it\n"
        "                        ends (UTC: 2026-12-22, or 2026-12-22T06:00 for a shift)\n";
    if (scope.demo) {
        text +=
            "\n"
            "The simulated device:\n"
            "      --demo            adds a simulated device as a COM port (paced at the\n"
            "                        line rate; --demo-unpaced delivers bytes at once)\n"
            "      --demo-fault KIND the demo device misbehaves, to try the failures:\n"
            "                        silent (answers nothing), no-ack (acknowledges no\n"
            "                        block), no-last-ack (keeps the last block unanswered)\n"
            "      --save-received OUT\n"
            "                        write the image the demo device received to OUT\n";
    }
    text +=
        "\n"
        "Other:\n"
        "      --config FILE     the settings the command line leaves out, from FILE: a\n"
        "                        line per option, its long name as the key, such as\n"
        "                        port = [\"COM101\", \"COM102\"] or station = true\n"
        "                        (# starts a comment); the command line wins\n";
    if (scope.dialog) {
        text += "      --gui             the dialog, with FILE chosen and Start pressed\n";
    }
    text +=
        "  -h, --help            this text\n"
        "  -V, --version         the program's name and version\n"
        "\n"
        "A value may also follow an equals sign: --baud=115200, -b=115200. An option\n"
        "with a value is given once (--port once per device). After --, the argument is\n"
        "the file even if it begins with a dash.\n"
        "\n"
        "Exit status:\n";
    // Each code with the fixed message that goes with it, where the terminal can show it.
    const auto status = [&scope](const char* line, const char* message) {
        return std::string(line) + (scope.chinese ? std::string(" (") + message + ")" : "") + "\n";
    };
    text += status("  0 upgraded", "升级成功!");
    text += scope.dialog ? "  1 bad command line, or no display for the dialog\n"
                         : "  1 bad command line\n";
    text += status("  2 file problem", "打开文件失败 / 文件太大!");
    text += status("  3 port not opened", "打开串口失败!");
    text += status("  4 no answer", "下位机无响应!");
    text += status("  5 transfer failed", "升级失败!");
    text += scope.unixPorts
                ? "  130 stopped with Ctrl-C, 143 stopped by SIGTERM, 129 stopped by SIGHUP\n"
                : "  130 stopped with Ctrl-C or by closing the console\n";
    text +=
        "With several ports: 0 when every device was upgraded, else the highest of the\n"
        "devices' codes.\n"
        "\n"
        "Examples:\n";
    if (scope.unixPorts) {
        text += "  " + p + " --port /dev/ttyUSB0 --baud 115200 firmware.bin\n";
    } else {
        text += "  " + p + " --port COM3 --baud 115200 firmware.bin\n";
    }
    text += "  " + p + " --port usb:A50285BI --port COM102 firmware.bin\n";
    text += "  " + p + " --station --receipts receipts firmware.bin\n";
    text += "  " + p + " --report receipts --since 2026-12-22T06:00 --csv\n";
    if (scope.demo) {
        text += "  " + p + " --demo firmware.bin\n";
    }
    return text;
}
