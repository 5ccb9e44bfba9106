#include "app/CommandLine.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>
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

// Arguments travel through the parser as Latin-1, one character per byte, so that a file name
// that is not valid UTF-8 comes back byte for byte; option names are ASCII either way.
QString ToQt(const std::string& text) {
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}
std::string FromQt(const QString& text) {
    return text.toLatin1().toStdString();
}

const Option* Find(const QString& name) {
    for (const Option& option : kOptions) {
        if (name == QLatin1String(option.name) ||
            (*option.shortName != '\0' && name == QLatin1String(option.shortName))) {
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

// The arguments before "--", where options can stand.
std::vector<std::string> OptionArguments(const std::vector<std::string>& arguments) {
    std::vector<std::string> before;
    for (const std::string& arg : arguments) {
        if (arg == "--") {
            break;
        }
        before.push_back(arg);
    }
    return before;
}

// What was wrong when the parser refused the line, in our words rather than the parser's.
std::string Diagnose(const QCommandLineParser& parser, const std::vector<std::string>& arguments) {
    const QStringList unknown = parser.unknownOptionNames();
    if (!unknown.isEmpty()) {
        // Named with as many dashes as it was given with.
        const std::string name = FromQt(unknown.first());
        for (const std::string& arg : OptionArguments(arguments)) {
            if (name.empty() && (arg.rfind("-=", 0) == 0 || arg.rfind("--=", 0) == 0)) {
                return "unknown option " + arg;
            }
            if (arg == "-" + name || arg.rfind("-" + name + "=", 0) == 0) {
                return "unknown option -" + name;
            }
        }
        return "unknown option --" + name;
    }
    // A value is missing only after the last option given.
    const QStringList given = parser.optionNames();
    if (!given.isEmpty()) {
        const Option* last = Find(given.last());
        if (last != nullptr && last->needs != nullptr) {
            qsizetype times = 0;
            for (const QString& name : given) {
                times += Find(name) == last ? 1 : 0;
            }
            if (times > parser.values(QLatin1String(last->name)).size()) {
                return last->needs;
            }
        }
    }
    for (const std::string& arg : OptionArguments(arguments)) {
        const auto equals = arg.find('=');
        if (arg.size() > 1 && arg[0] == '-' && equals != std::string::npos) {
            const std::size_t dashes = arg[1] == '-' ? 2 : 1;
            const Option* option = Find(ToQt(arg.substr(dashes, equals - dashes)));
            if (option != nullptr && option->needs == nullptr) {
                return "--" + std::string(option->name) + " takes no value";
            }
        }
    }
    return FromQt(parser.errorText());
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

    QCommandLineParser parser;
    // Every option is a word of its own, with one dash or two: "-port=COM3" is --port, not -p
    // with the value "ort=COM3".
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    for (const Option& option : kOptions) {
        QStringList names;
        if (*option.shortName != '\0') {
            names << QLatin1String(option.shortName);
        }
        names << QLatin1String(option.name);
        parser.addOption(
            QCommandLineOption(names, QString(), option.needs != nullptr ? "value" : QString()));
    }
    // --json alone or with the one value it takes; the parser has no option with a value
    // that may be left out.
    bool jsonStream = false;
    std::string jsonError;
    QStringList list{QStringLiteral("qintara-upgrade")};
    bool optionsEnded = false;
    for (const std::string& arg : arguments) {
        optionsEnded = optionsEnded || arg == "--";
        if (!optionsEnded && (arg.rfind("--json=", 0) == 0 || arg.rfind("-json=", 0) == 0)) {
            if (arg.substr(arg.find('=') + 1) == "stream") {
                jsonStream = true;
            } else {
                jsonError = "--json takes no value but stream: --json or --json=stream";
            }
            list << QStringLiteral("--json");
            continue;
        }
        list << ToQt(arg);
    }
    const bool parsed = parser.parse(list);

    // Help or version, whichever came first, is given whatever else the line holds.
    for (const QString& name : parser.optionNames()) {
        const Option* option = Find(name);
        if (option == Find("help")) {
            line.mode = CommandLine::Mode::kHelp;
            return line;
        }
        if (option == Find("version")) {
            line.mode = CommandLine::Mode::kVersion;
            return line;
        }
    }
    if (!jsonError.empty()) {
        return fail(jsonError);
    }
    if (!parsed) {
        return fail(Diagnose(parser, arguments));
    }

    std::string values[std::size(kOptions)];
    for (std::size_t i = 0; i < std::size(kOptions); ++i) {
        const Option& option = kOptions[i];
        if (option.needs == nullptr || !parser.isSet(QLatin1String(option.name))) {
            continue;
        }
        const QStringList given = parser.values(QLatin1String(option.name));
        if (given.size() > 1 && !MayRepeat(option)) {
            return fail("--" + std::string(option.name) + " given twice");
        }
        values[i] = FromQt(given.first());
        if (values[i].empty()) {
            return fail(option.needs);
        }
        if (option.name == std::string("port")) {
            for (qsizetype k = 0; k < given.size(); ++k) {
                const std::string port = FromQt(given[k]);
                if (port.empty()) {
                    return fail(option.needs);
                }
                if (given.indexOf(given[k]) != k) {
                    return fail("--port " + port + " given twice");
                }
                line.ports.push_back(port);
            }
        }
    }
    auto value = [&values](const char* name) -> const std::string& {
        return values[static_cast<std::size_t>(Find(QLatin1String(name)) - kOptions)];
    };
    auto set = [&parser](const char* name) { return parser.isSet(QLatin1String(name)); };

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
    line.quiet = set("quiet");
    line.verbose = set("verbose");
    if (set("json")) {
        line.json = jsonStream ? CommandLine::Json::kStream : CommandLine::Json::kFinal;
    }
    if (line.quiet && line.verbose) {
        return fail("--quiet and --verbose cannot be given together");
    }
    const QStringList files = parser.positionalArguments();
    if (files.size() > 1) {
        return fail("only one firmware file can be given");
    }
    if (!files.isEmpty()) {
        line.file = FromQt(files.first());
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
