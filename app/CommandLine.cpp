#include "app/CommandLine.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

// An option of the program. Those with a value say what they need when it is missing or unusable.
struct Option {
    const char* name;
    const char* shortName;  // "" for none
    const char* needs;      // nullptr for an option without a value
};

const Option kOptions[] = {
    {"help", "h", nullptr},
    {"version", "", nullptr},
    {"list-ports", "", nullptr},
    {"demo", "", nullptr},
    {"demo-unpaced", "", nullptr},
    {"gui", "", nullptr},
    {"quiet", "q", nullptr},
    {"verbose", "v", nullptr},
    {"json", "", nullptr},  // or --json=stream, taken apart before the parser sees it
    {"station", "", nullptr},
    {"raw", "", nullptr},
    {"port", "p", "--port needs a port: COM3, '\\\\.\\COM3', a device path, usb:SERIAL or auto"},
    {"baud", "b", "--baud needs a rate in bits per second, for example 115200"},
    {"demo-fault", "", "--demo-fault needs one of: silent, no-ack, no-last-ack"},
    {"save-received", "", "--save-received needs a file name"},
    {"receipts", "", "--receipts needs a folder to write the receipts in"},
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
    std::string missingValue;  // the last word was an option that needs a value
    std::string takesNoValue;  // the first option without a value given one
    bool jsonStream = false;
    std::string jsonError;
};

constexpr char kValueMark = '=';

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
                    "unknown option " + (name.empty() ? arg : arg.substr(0, dashes) + name);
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
        if (equals != std::string::npos) {
            spelled.arguments.push_back(longName + "=" + kValueMark + arg.substr(equals + 1));
        } else if (i + 1 < arguments.size()) {
            spelled.arguments.push_back(longName + "=" + kValueMark + arguments[++i]);
        } else {
            spelled.missingValue = option->needs;
        }
    }
    spelled.arguments.push_back("--");
    spelled.arguments.insert(spelled.arguments.end(), files.begin(), files.end());
    return spelled;
}

}  // namespace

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
    for (std::size_t i = 0; i < std::size(kOptions); ++i) {
        const std::string name = std::string("--") + kOptions[i].name;
        if (kOptions[i].needs == nullptr) {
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
    try {
        parser.parse(reversed);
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
            text.erase(0, text.size() > 0 && text[0] == kValueMark ? 1 : 0);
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
    if (files.size() > 1) {
        return fail("only one firmware file can be given");
    }
    if (!files.empty()) {
        line.file = files.front();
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

std::string UsageText(const std::string& program) {
    return "usage: " + program +
           " [--demo]                       show the upgrade dialog\n"
           "       " +
           program +
           " --port PORT [--baud RATE] FILE  upgrade from the console\n"
           "       " +
           program +
           " --port PORT --port PORT ... FILE  several devices at once (or --port all-usb)\n"
           "       " +
           program +
           " --demo [--baud RATE] FILE       upgrade the built-in simulated device\n"
           "       " +
           program +
           " --gui [--demo] FILE             the dialog, with FILE chosen and Start pressed\n"
           "       " +
           program +
           " --station [--port PORT ...] FILE  flash each board as it is plugged in\n"
           "       " +
           program +
           " --list-ports [--json] | --help | --version\n"
           "\n"
           "  -p, --port PORT       COMn, '\\\\.\\COMn' (quoted, as the shell needs it), a\n"
           "                        device path such as /dev/ttyUSB0 or, stable across\n"
           "                        replugging, /dev/serial/by-id/...; usb:SERIAL for the USB\n"
           "                        adapter with that serial number; auto for the only USB\n"
           "                        adapter plugged in. Without --port: $QINTARA_PORT, else\n"
           "                        auto (see --list-ports). Given more than once, or as\n"
           "                        all-usb (every USB serial adapter plugged in), every\n"
           "                        port is upgraded at the same time, one line each\n"
           "  -b, --baud RATE       any rate the port takes (default 57600)\n"
           "  -q, --quiet           print errors only\n"
           "  -v, --verbose         print every frame sent and reply received\n"
           "  --json[=stream]       one JSON object at the end on standard output, the rest\n"
           "                        on standard error; =stream: JSON lines of progress first\n"
           "  --demo                adds a simulated device as a COM port (paced at the line\n"
           "                        rate; --demo-unpaced delivers bytes at once)\n"
           "  --demo-fault KIND     the demo device misbehaves, to try the failures:\n"
           "                        silent (answers nothing), no-ack (acknowledges no block),\n"
           "                        no-last-ack (stores the last block without answering it)\n"
           "  --save-received OUT   with --demo: write the image the device received to OUT\n"
           "  --station             wait for boards to be plugged in (on the --port ports, any\n"
           "                        number of them; else on any USB serial adapter) and flash\n"
           "                        each as it comes, until Ctrl-C; a board is flashed again\n"
           "                        only once it has been unplugged. --json: a JSON line for\n"
           "                        each board\n"
           "  --receipts DIR        write a JSON receipt for each device and run into DIR\n"
           "                        (never replacing one there)\n"
           "  --raw                 send FILE's bytes as they are; without it an Intel\n"
           "                        HEX or S-record file goes as the image it describes\n"
           "  --list-ports          each port: COM name, device, USB id, maker and product,\n"
           "                        serial number, stable name, who has it open; --json: as\n"
           "                        one JSON array\n"
           "  -h, --help            this text\n"
           "\n"
           "  A value may also follow an equals sign: --baud=115200, -b=115200. An option with\n"
           "  a value is given once (--port once per device, or with --station once per port\n"
           "  to watch). After --, the argument is the file even if it begins with a dash.\n"
           "\n"
           "exit status: 0 upgraded (升级成功!), 1 bad command line or no display for the\n"
           "  dialog, 2 file problem (打开文件失败 / 文件太大!), 3 port not opened "
           "(打开串口失败!),\n"
           "  4 no answer (下位机无响应!), 5 transfer failed (升级失败!), 130 stopped with "
           "Ctrl-C,\n"
           "  143 stopped by SIGTERM, 129 stopped by SIGHUP; with several ports 0 when every\n"
           "  device was upgraded, else the highest of the devices' codes\n";
}
