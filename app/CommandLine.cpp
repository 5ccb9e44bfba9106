#include "app/CommandLine.h"

#include <cstddef>
#include <cstdlib>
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
    {"port", "p", "--port needs a port: COM3, '\\\\.\\COM3' or a device path"},
    {"baud", "b", "--baud needs a rate in bits per second, for example 115200"},
    {"demo-fault", "", "--demo-fault needs one of: silent, no-ack, no-last-ack"},
    {"save-received", "", "--save-received needs a file name"},
};

// Whether an option with a value may be given more than once; none may, so far.
bool MayRepeat(const Option& /*option*/) {
    return false;
}

// Every option is a word of its own, with one dash or two, and its long or short name:
// "-port=COM3" is --port, not -p with the value "ort=COM3"; "-qv" is no option.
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

// The line split into options and the file names, with what was wrong in it. The arguments keep
// their bytes: a file name that is not valid UTF-8 reaches the loader as it was given.
struct Scanned {
    std::vector<const Option*> given;              // every option, in the order given
    std::vector<std::vector<std::string>> values;  // per option of kOptions
    std::vector<std::string> files;
    std::string unknown;        // the first unknown option, as given (without "=value")
    std::string missingValue;   // the last option's need, when its value is missing
    std::string unwantedValue;  // the first option without a value given one
};

Scanned Scan(const std::vector<std::string>& arguments) {
    Scanned out;
    out.values.resize(std::size(kOptions));
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        if (arg == "--") {
            out.files.insert(out.files.end(),
                             arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                             arguments.end());
            break;
        }
        if (arg.size() < 2 || arg[0] != '-') {
            out.files.push_back(arg);  // "-" alone is a name too
            continue;
        }
        const std::size_t dashes = arg[1] == '-' ? 2 : 1;
        const std::size_t equals = arg.find('=', dashes);
        const std::string name =
            arg.substr(dashes, equals == std::string::npos ? std::string::npos : equals - dashes);
        const Option* option = name.empty() ? nullptr : Find(name);
        if (option == nullptr) {
            if (out.unknown.empty()) {
                out.unknown = name.empty() ? arg : arg.substr(0, dashes) + name;
            }
            continue;
        }
        out.given.push_back(option);
        std::vector<std::string>& values = out.values[static_cast<std::size_t>(option - kOptions)];
        if (option->needs == nullptr) {
            if (equals != std::string::npos && out.unwantedValue.empty()) {
                out.unwantedValue = "--" + std::string(option->name) + " takes no value";
            }
        } else if (equals != std::string::npos) {
            values.push_back(arg.substr(equals + 1));
        } else if (i + 1 < arguments.size()) {
            // The next argument is the value as it stands, even one that looks like an option.
            values.push_back(arguments[++i]);
        } else {
            out.missingValue = option->needs;
        }
    }
    return out;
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

    const Scanned scanned = Scan(arguments);

    // Help or version, whichever came first, is given whatever else the line holds.
    for (const Option* option : scanned.given) {
        if (option == Find("help")) {
            line.mode = CommandLine::Mode::kHelp;
            return line;
        }
        if (option == Find("version")) {
            line.mode = CommandLine::Mode::kVersion;
            return line;
        }
    }
    if (!scanned.unknown.empty()) {
        return fail("unknown option " + scanned.unknown);
    }
    if (!scanned.missingValue.empty()) {
        return fail(scanned.missingValue);
    }
    if (!scanned.unwantedValue.empty()) {
        return fail(scanned.unwantedValue);
    }

    std::string values[std::size(kOptions)];
    for (std::size_t i = 0; i < std::size(kOptions); ++i) {
        const Option& option = kOptions[i];
        const std::vector<std::string>& given = scanned.values[i];
        if (option.needs == nullptr || given.empty()) {
            continue;
        }
        if (given.size() > 1 && !MayRepeat(option)) {
            return fail("--" + std::string(option.name) + " given twice");
        }
        values[i] = given.front();
        if (values[i].empty()) {
            return fail(option.needs);
        }
    }
    auto value = [&values](const char* name) -> const std::string& {
        return values[static_cast<std::size_t>(Find(name) - kOptions)];
    };
    auto set = [&scanned](const char* name) {
        const Option* option = Find(name);
        for (const Option* given : scanned.given) {
            if (given == option) {
                return true;
            }
        }
        return false;
    };

    line.port = value("port");
    if (set("baud") && !ParseBaud(value("baud"), &line.baudRate)) {
        return fail(Find("baud")->needs);
    }
    line.demoFault = value("demo-fault");
    if (set("demo-fault") && !IsDemoFault(line.demoFault)) {
        return fail(Find("demo-fault")->needs);
    }
    line.saveReceived = value("save-received");
    line.demoUnpaced = set("demo-unpaced");
    line.demo = set("demo") || line.demoUnpaced || set("demo-fault");
    line.gui = set("gui");
    line.quiet = set("quiet");
    line.verbose = set("verbose");
    if (line.quiet && line.verbose) {
        return fail("--quiet and --verbose cannot be given together");
    }
    const std::vector<std::string>& files = scanned.files;
    if (files.size() > 1) {
        return fail("only one firmware file can be given");
    }
    if (!files.empty()) {
        line.file = files.front();
    }

    if (set("list-ports")) {
        line.mode = CommandLine::Mode::kListPorts;
    } else if (line.gui || (line.file.empty() && line.port.empty())) {
        line.mode = CommandLine::Mode::kDialog;
    } else {
        line.mode = CommandLine::Mode::kConsole;
        if (line.file.empty()) {
            return fail("no firmware file given");
        }
        if (line.port.empty() && !line.demo) {
            return fail("no port given: use --port COMn (see --list-ports) or --demo");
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
           " --demo [--baud RATE] FILE       upgrade the built-in simulated device\n"
           "       " +
           program +
           " --gui [--demo] FILE             the dialog, with FILE chosen and Start pressed\n"
           "       " +
           program +
           " --list-ports | --help | --version\n"
           "\n"
           "  -p, --port PORT       COMn, '\\\\.\\COMn' (quoted, as the shell needs it) or a\n"
           "                        device path such as /dev/ttyUSB0 (see --list-ports)\n"
           "  -b, --baud RATE       any rate the port takes (default 57600)\n"
           "  -q, --quiet           print errors only\n"
           "  -v, --verbose         print every frame sent and reply received\n"
           "  --demo                adds a simulated device as a COM port (paced at the line\n"
           "                        rate; --demo-unpaced delivers bytes at once)\n"
           "  --demo-fault KIND     the demo device misbehaves, to try the failures:\n"
           "                        silent (answers nothing), no-ack (acknowledges no block),\n"
           "                        no-last-ack (stores the last block without answering it)\n"
           "  --save-received OUT   with --demo: write the image the device received to OUT\n"
           "  -h, --help            this text\n"
           "\n"
           "  A value may also follow an equals sign: --baud=115200, -b=115200. An option with\n"
           "  a value is given once. After --, the argument is the file even if it begins with\n"
           "  a dash.\n"
           "\n"
           "  A value may also follow an equals sign: --baud=115200, -b=115200. An option with\n"
           "  a value is given once. After --, the argument is the file even if it begins with\n"
           "  a dash.\n"
           "\n"
           "exit status: 0 upgraded (升级成功!), 1 bad command line or no display for the\n"
           "  dialog, 2 file problem (打开文件失败 / 文件太大!), 3 port not opened "
           "(打开串口失败!),\n"
           "  4 no answer (下位机无响应!), 5 transfer failed (升级失败!), 130 stopped with "
           "Ctrl-C,\n"
           "  143 stopped by SIGTERM, 129 stopped by SIGHUP\n";
}
