#include "app/console/CommandLine.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <iterator>
#include <optional>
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

constexpr std::size_t kOptionCount = std::size(kOptions);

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

// The place in kOptions of one of our options' long names.
std::size_t IndexOf(const char* name) {
    return static_cast<std::size_t>(Find(name) - kOptions);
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

// Whether the values of an option go to the parser with kValueMark before them: all but those of
// --config, whose file the parser itself opens under the name as given.
bool IsMarked(const Option& option) {
    return std::strcmp(option.name, "config") != 0;
}

// A word with a dash or two before a name, and maybe '=' and a value: "--port=COM3".
struct OptionWord {
    std::size_t dashes;
    std::size_t equals;  // where the '=' is, npos for none
    std::string name;
};

// `word` has at least two characters, the first a dash.
OptionWord SplitOptionWord(const std::string& word) {
    const std::size_t dashes = word[1] == '-' ? 2 : 1;
    const std::size_t equals = word.find('=');
    return {dashes, equals, word.substr(dashes, equals - dashes)};
}

// "-p", "--json=stream", "--station": a word that is one of our options.
bool NamesAnOption(const std::string& word) {
    if (word.size() < 2 || word[0] != '-' || word == "--") {
        return false;
    }
    return Find(SplitOptionWord(word).name) != nullptr;
}

// An option without a value, `arg` as given: --json alone or with the one value it takes.
void SpellFlag(const Option& option, const std::string& arg, std::size_t equals, Spelled& spelled) {
    const std::string longName = std::string("--") + option.name;
    if (equals != std::string::npos) {
        if (std::strcmp(option.name, "json") == 0) {
            if (arg.substr(equals + 1) == "stream") {
                spelled.jsonStream = true;
            } else {
                spelled.jsonError = "--json takes no value but stream: --json or --json=stream";
            }
        } else if (spelled.takesNoValue.empty()) {
            spelled.takesNoValue = longName + " takes no value";
            return;
        }
    }
    spelled.arguments.push_back(longName);
}

// An option with a value, at `arguments[at]`. Returns where its value was: `at`, or the next
// word's place.
std::size_t SpellValued(const Option& option, const std::vector<std::string>& arguments,
                        std::size_t at, std::size_t equals, Spelled& spelled) {
    // The value follows the '=' or is the next word, taken as it stands. The parser drops an
    // empty value, which must be refused in our words: every value goes with a mark before it,
    // taken off again when read.
    // An option of ours as the next word is no value: "--receipts -p COM5 f" lacks the folder
    // (one named so is given as --receipts=-p).
    const bool valueGiven = equals != std::string::npos ||
                            (at + 1 < arguments.size() && !NamesAnOption(arguments[at + 1]));
    std::string given;
    if (equals != std::string::npos) {
        given = arguments[at].substr(equals + 1);
    } else if (valueGiven) {
        given = arguments[++at];
    }
    const std::string mark = IsMarked(option) ? std::string(1, kValueMark) : "";
    if (!valueGiven || (given.empty() && mark.empty())) {
        if (spelled.missingValue.empty()) {
            spelled.missingValue = option.needs;
        }
        return at;
    }
    spelled.arguments.push_back(std::string("--") + option.name + "=" + mark + given);
    return at;
}

// The option word at `arguments[at]`. Returns the place of the last word it took.
std::size_t SpellOption(const std::vector<std::string>& arguments, std::size_t at,
                        Spelled& spelled) {
    const std::string& arg = arguments[at];
    const OptionWord word = SplitOptionWord(arg);
    const Option* option = Find(word.name);
    if (option == nullptr) {
        if (spelled.unknown.empty()) {
            // Named with as many dashes as it was given with.
            spelled.unknown = "unknown option '" +
                              (word.name.empty() ? arg : arg.substr(0, word.dashes) + word.name) +
                              "'";
        }
        return at;
    }
    if (option->needs == nullptr) {
        SpellFlag(*option, arg, word.equals, spelled);
        return at;
    }
    return SpellValued(*option, arguments, at, word.equals, spelled);
}

Spelled Spell(const std::vector<std::string>& arguments) {
    Spelled spelled;
    std::vector<std::string> files;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            files.push_back(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else {
            i = SpellOption(arguments, i, spelled);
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
            const Option& option = KnownOption(text, item);
            RefuseSecondSetting(text, item, seen);
            seen.push_back(item.name);
            if (option.needs == nullptr) {
                if (!IsOn(text, item)) {
                    continue;  // as if absent
                }
            } else {
                MarkValues(text, option, item);
            }
            taken.push_back(std::move(item));
        }
        return taken;
    }

  private:
    // The option `item` sets; a section, a short name, a key we do not know or one that is no
    // setting is refused. From here on a key is the option's long name.
    static const Option& KnownOption(const std::string& text, const CLI::ConfigItem& item) {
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
        return *option;
    }

    static void RefuseSecondSetting(const std::string& text, const CLI::ConfigItem& item,
                                    const std::vector<std::string>& seen) {
        const int repeats = static_cast<int>(std::count(seen.begin(), seen.end(), item.name));
        if (repeats > 0) {
            throw SettingError(LineOfKey(text, item.name, repeats),
                               "'" + item.name + "' set a second time");
        }
    }

    // An option without a value: on with "true", as if absent with "false".
    static bool IsOn(const std::string& text, const CLI::ConfigItem& item) {
        if (item.inputs.size() != 1 || (item.inputs[0] != "true" && item.inputs[0] != "false")) {
            throw SettingError(LineOfKey(text, item.name),
                               "'" + item.name + "' takes true or false");
        }
        return item.inputs[0] == "true";
    }

    static void MarkValues(const std::string& text, const Option& option, CLI::ConfigItem& item) {
        if (item.inputs.size() != 1 && !MayRepeat(option)) {
            throw SettingError(LineOfKey(text, item.name), "'" + item.name + "' takes one value");
        }
        for (std::string& value : item.inputs) {
            // The reader cuts a line at '#' even within quotes, leaving the opening one: refused
            // rather than taken as a different value.
            if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
                throw SettingError(LineOfKey(text, item.name),
                                   "'" + item.name +
                                       "' has a value without its closing quote (# begins a "
                                       "comment, also within quotes)");
            }
            value.insert(value.begin(), kValueMark);
        }
    }
};

// What the parser took of each option, in the order of kOptions.
struct GivenOptions {
    const CLI::Option* parsed[kOptionCount] = {};
    std::string values[kOptionCount];  // the first value, its mark taken off; "" for none

    bool Set(const char* name) const { return parsed[IndexOf(name)]->count() > 0; }
    const std::string& Value(const char* name) const { return values[IndexOf(name)]; }
};

// Every option taken each time it is given, so that a second one is refused in our words.
void AddOptions(CLI::App& parser, GivenOptions& given, std::vector<std::string>& files) {
    parser.set_help_flag();  // --help is ours: its own text and exit status
    parser.config_formatter(std::make_shared<SettingsFile>());
    for (std::size_t i = 0; i < kOptionCount; ++i) {
        const std::string name = std::string("--") + kOptions[i].name;
        if (kOptions[i].needs == nullptr) {
            given.parsed[i] =
                parser.add_flag(name)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
            continue;
        }
        // The parser reads the file of --config once the command line is read, for the options
        // that line left out: the command line wins.
        CLI::Option* option = std::strcmp(kOptions[i].name, "config") == 0
                                  ? parser.set_config(name)
                                  : parser.add_option(name);
        given.parsed[i] = option->expected(1)->allow_extra_args(false)->multi_option_policy(
            CLI::MultiOptionPolicy::TakeAll);
    }
    parser.add_option("files", files)->expected(0, -1);
}

// The spelled line through the parser, and the settings file with it; what the parser could not
// take, "" for nothing.
std::string ParseSpelled(CLI::App& parser, const std::vector<std::string>& arguments,
                         const GivenOptions& given) {
    const auto configFile = [&given]() {
        const CLI::Option* config = given.parsed[IndexOf("config")];
        return config->count() > 0 ? config->results().front() : std::string();
    };
    // The parser takes its arguments from the back.
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    try {
        parser.parse(reversed);
    } catch (const SettingError& error) {
        return "--config " + configFile() +
               (error.Line() > 0 ? ", line " + std::to_string(error.Line()) : "") + ": " +
               error.what();
    } catch (const CLI::FileError&) {
        return "--config " + configFile() + ": no such file, or it cannot be read";
    } catch (const CLI::ParseError& error) {
        return error.what();
    }
    return "";
}

// Help or version, whichever came first, is given whatever else the line holds.
std::optional<CommandLine::Mode> HelpOrVersion(const CLI::App& parser, const GivenOptions& given) {
    for (const CLI::Option* option : parser.parse_order()) {
        if (option == given.parsed[IndexOf("help")]) {
            return CommandLine::Mode::kHelp;
        }
        if (option == given.parsed[IndexOf("version")]) {
            return CommandLine::Mode::kVersion;
        }
    }
    return std::nullopt;
}

std::string FirstSpellingError(const Spelled& spelled, const std::string& parseError) {
    for (const std::string* why : std::initializer_list<const std::string*>{
             &spelled.jsonError, &spelled.unknown, &spelled.missingValue, &spelled.takesNoValue,
             &parseError}) {
        if (!why->empty()) {
            return *why;
        }
    }
    return "";
}

// Every --port, in order, each once.
std::string TakePorts(const std::vector<std::string>& given, const Option& option,
                      std::vector<std::string>& ports) {
    for (std::size_t k = 0; k < given.size(); ++k) {
        const std::string& port = given[k];
        if (port.empty()) {
            return option.needs;
        }
        if (std::find(given.begin(), given.begin() + static_cast<std::ptrdiff_t>(k), port) !=
            given.begin() + static_cast<std::ptrdiff_t>(k)) {
            return "--port " + port + " given twice";
        }
        ports.push_back(port);
    }
    return "";
}

// The values of the options with one, their marks taken off: the first in `given.values`, every
// --port in `line.ports`. What is wrong, "" for nothing.
std::string TakeValues(GivenOptions& given, CommandLine& line) {
    for (std::size_t i = 0; i < kOptionCount; ++i) {
        const Option& option = kOptions[i];
        if (option.needs == nullptr || given.parsed[i]->count() == 0) {
            continue;
        }
        std::vector<std::string> results = given.parsed[i]->results();
        for (std::string& text : results) {
            text.erase(0, IsMarked(option) && text.size() > 0 && text[0] == kValueMark ? 1 : 0);
        }
        if (results.size() > 1 && !MayRepeat(option)) {
            return "--" + std::string(option.name) + " given twice";
        }
        given.values[i] = results.front();
        if (given.values[i].empty()) {
            return option.needs;
        }
        if (std::strcmp(option.name, "port") == 0) {
            if (std::string why = TakePorts(results, option, line.ports); !why.empty()) {
                return why;
            }
        }
    }
    return "";
}

// 64 hexadecimal digits, in `digest` in lower case.
bool ParseDigest(const std::string& text, std::string* digest) {
    if (text.size() != 64 ||
        text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return false;
    }
    for (const char c : text) {
        *digest += c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return true;
}

// The port, the rate, the image and the demo device; what is wrong with a value, "" for nothing.
std::string ReadUpgradeOptions(const GivenOptions& given, CommandLine& line) {
    line.port = given.Value("port");
    if (given.Set("baud") && !ParseBaud(given.Value("baud"), &line.baudRate)) {
        return Find("baud")->needs;
    }
    line.demoFault = given.Value("demo-fault");
    if (given.Set("demo-fault") && !IsDemoFault(line.demoFault)) {
        return Find("demo-fault")->needs;
    }
    line.demoUnpaced = given.Set("demo-unpaced");
    line.demo = given.Set("demo") || line.demoUnpaced || given.Set("demo-fault");
    line.saveReceived = given.Value("save-received");
    if (given.Set("expect-sha256") &&
        !ParseDigest(given.Value("expect-sha256"), &line.expectSha256)) {
        return Find("expect-sha256")->needs;
    }
    line.raw = given.Set("raw");
    line.gui = given.Set("gui");
    return "";
}

// Station mode and what the receipts say.
void ReadStationOptions(const GivenOptions& given, CommandLine& line) {
    line.station = given.Set("station");
    line.receipts = given.Value("receipts");
    line.stationId = given.Value("station-id");
    line.operatorName = given.Value("operator");
    line.workOrder = given.Value("work-order");
    line.lot = given.Value("lot");
}

// --since or --until (`until`) as its ReportBound key in `key`; false when it is no date.
bool ReadBound(const GivenOptions& given, const char* name, bool until, std::string* key) {
    if (!given.Set(name)) {
        return true;
    }
    *key = ReportBound(given.Value(name), until);
    return !key->empty();
}

// The folder of receipts to sum up and the report's form and bounds; what is wrong with a value,
// "" for nothing.
std::string ReadReportOptions(const GivenOptions& given, CommandLine& line) {
    line.report = given.Value("report");
    line.csv = given.Set("csv");
    if (!ReadBound(given, "since", false, &line.since)) {
        return Find("since")->needs;
    }
    if (!ReadBound(given, "until", true, &line.until)) {
        return Find("until")->needs;
    }
    return "";
}

void ReadOutputOptions(const GivenOptions& given, bool jsonStream, CommandLine& line) {
    line.quiet = given.Set("quiet");
    line.verbose = given.Set("verbose");
    if (given.Set("json")) {
        line.json = jsonStream ? CommandLine::Json::kStream : CommandLine::Json::kFinal;
    }
}

// Options that exclude or need each other, whatever the mode.
std::string CheckTogether(const CommandLine& line) {
    if (line.raw && line.gui) {
        return "--raw is the console's: the dialog reads a record file as its image";
    }
    if (line.quiet && line.verbose) {
        return "--quiet and --verbose cannot be given together";
    }
    if (!line.saveReceived.empty() && !line.demo) {
        return "--save-received goes with --demo: only the demo device's image can be saved";
    }
    return "";
}

std::string TakeFirmwareFile(const std::vector<std::string>& files, CommandLine& line) {
    if (files.size() > 1) {
        return "only one firmware file can be given";
    }
    if (!files.empty()) {
        line.file = files.front();
    }
    return "";
}

// --report: it sums up receipts and touches no device.
std::string ChooseReportMode(const GivenOptions& given, CommandLine& line) {
    if (line.station || line.gui || given.Set("list-ports") || line.demo || !line.ports.empty() ||
        !line.file.empty()) {
        return "--report sums up receipts: no port, file, --demo, --station, --gui or "
               "--list-ports with it";
    }
    if (line.csv && line.json != CommandLine::Json::kNone) {
        return "--csv and --json cannot be given together: one form of the report";
    }
    if (line.json == CommandLine::Json::kStream) {
        return "--json=stream cannot be given with --report: the report is one object";
    }
    if (!line.since.empty() && !line.until.empty() && line.since >= line.until) {
        return "--since must come before --until";
    }
    line.mode = CommandLine::Mode::kReport;
    return "";
}

// --station: several boards, one after another, on the console.
std::string ChooseStationMode(const GivenOptions& given, CommandLine& line) {
    if (given.Set("list-ports") || line.gui) {
        return std::string("--station runs on the console: not with ") +
               (line.gui ? "--gui" : "--list-ports");
    }
    if (line.verbose) {
        return "--verbose cannot be given with --station: the frames of several boards would be "
               "mixed";
    }
    if (line.json == CommandLine::Json::kStream) {
        return "--json=stream cannot be given with --station: --json prints a line for each "
               "board";
    }
    if (line.file.empty()) {
        return "no firmware file given";
    }
    line.mode = CommandLine::Mode::kStation;
    return "";
}

// The mode the options ask for, and what cannot be given with it; "" for nothing wrong.
std::string ChooseMode(const GivenOptions& given, CommandLine& line) {
    if (given.Set("report")) {
        return ChooseReportMode(given, line);
    }
    if (line.csv || !line.since.empty() || !line.until.empty()) {
        return std::string(line.csv              ? "--csv"
                           : !line.since.empty() ? "--since"
                                                 : "--until") +
               " goes with --report";
    }
    if (line.station) {
        return ChooseStationMode(given, line);
    }
    if (line.gui && line.ports.size() > 1) {
        return "--gui takes one --port: the dialog upgrades one device";
    }
    if (given.Set("list-ports")) {
        line.mode = CommandLine::Mode::kListPorts;
    } else if (line.gui || (line.file.empty() && line.port.empty())) {
        line.mode = CommandLine::Mode::kDialog;
    } else {
        line.mode = CommandLine::Mode::kConsole;
        // Without --port the console chooses the port (QINTARA_PORT, or the one USB adapter).
        if (line.file.empty()) {
            return "no firmware file given";
        }
    }
    return "";
}

// Each option's value read into `line` and checked, then the options together, then the mode
// chosen; the first fault found, "" for none.
std::string ReadOptions(GivenOptions& given, const std::vector<std::string>& files, bool jsonStream,
                        CommandLine& line) {
    if (std::string why = TakeValues(given, line); !why.empty()) {
        return why;
    }
    if (std::string why = ReadUpgradeOptions(given, line); !why.empty()) {
        return why;
    }
    ReadStationOptions(given, line);
    if (std::string why = ReadReportOptions(given, line); !why.empty()) {
        return why;
    }
    ReadOutputOptions(given, jsonStream, line);
    line.config = given.Value("config");
    if (std::string why = CheckTogether(line); !why.empty()) {
        return why;
    }
    if (std::string why = TakeFirmwareFile(files, line); !why.empty()) {
        return why;
    }
    return ChooseMode(given, line);
}

// The --help text's parts, each from its heading, with the blank line before it.

std::string UsageIntro(const std::string& program, const HelpScope& scope) {
    std::string text = "usage: " + program + " [OPTION]... [FILE]\n";
    if (scope.dialog) {
        text +=
            "Loads the firmware image FILE (at most 524288 bytes) into a device over a serial\n"
            "port: in the dialog without arguments (or with --gui), else from the console.\n";
    } else {
        text +=
            "Loads the firmware image FILE (at most 524288 bytes) into a device over a serial\n"
            "port, from the console.\n";
    }
    return text;
}

std::string PortsHelp(const HelpScope& scope) {
    std::string text =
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
        "                        serial number, stable name, who has it open\n";
    return text;
}

constexpr char kOutputHelp[] =
    "\n"
    "Output:\n"
    "  -q, --quiet           print errors only\n"
    "  -v, --verbose         print every frame sent and reply received\n"
    "      --json[=stream]   one JSON object at the end on standard output, the rest\n"
    "                        on standard error; =stream: JSON lines of progress\n"
    "                        first; with --list-ports, the ports as a JSON array\n"
    "      --raw             send FILE's bytes as they are; without it an Intel HEX\n"
    "                        or S-record file goes as the image it describes\n";

constexpr char kProductionHelp[] =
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

constexpr char kDemoHelp[] =
    "\n"
    "The simulated device:\n"
    "      --demo            adds a simulated device as a COM port (paced at the\n"
    "                        line rate; --demo-unpaced delivers bytes at once)\n"
    "      --demo-fault KIND the demo device misbehaves, to try the failures:\n"
    "                        silent (answers nothing), no-ack (acknowledges no\n"
    "                        block), no-last-ack (keeps the last block unanswered)\n"
    "      --save-received OUT\n"
    "                        write the image the demo device received to OUT\n";

// With how options and their values are written.
std::string OtherHelp(const HelpScope& scope) {
    std::string text =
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
        "the file even if it begins with a dash.\n";
    return text;
}

std::string ExitStatusHelp(const HelpScope& scope) {
    // Each code with the fixed message that goes with it, where the terminal can show it.
    const auto status = [&scope](const char* line, const char* message) {
        return std::string(line) + (scope.chinese ? std::string(" (") + message + ")" : "") + "\n";
    };
    std::string text =
        "\n"
        "Exit status:\n";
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
        "devices' codes.\n";
    return text;
}

std::string ExamplesHelp(const std::string& program, const HelpScope& scope) {
    const std::string& p = program;
    std::string text =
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
    const Spelled spelled = Spell(arguments);
    CLI::App parser;
    GivenOptions given;
    std::vector<std::string> files;
    AddOptions(parser, given, files);
    const std::string parseError = ParseSpelled(parser, spelled.arguments, given);

    CommandLine line;
    if (const std::optional<CommandLine::Mode> asked = HelpOrVersion(parser, given)) {
        line.mode = *asked;
        return line;
    }
    std::string why = FirstSpellingError(spelled, parseError);
    if (why.empty()) {
        why = ReadOptions(given, files, spelled.jsonStream, line);
    }
    if (!why.empty()) {
        line.mode = CommandLine::Mode::kError;
        line.error = why;
    }
    return line;
}

std::string UsageText(const std::string& program, const HelpScope& scope) {
    return UsageIntro(program, scope) + PortsHelp(scope) + kOutputHelp + kProductionHelp +
           (scope.demo ? kDemoHelp : "") + OtherHelp(scope) + ExitStatusHelp(scope) +
           ExamplesHelp(program, scope);
}
