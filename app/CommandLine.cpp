#include "app/CommandLine.h"

#include <cerrno>
#include <cstdlib>

namespace {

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
    bool listPorts = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= arguments.size()) {
                return false;
            }
            *out = arguments[++i];
            return true;
        };
        if (arg == "--help" || arg == "-h") {
            line.mode = CommandLine::Mode::kHelp;
            return line;
        } else if (arg == "--version") {
            line.mode = CommandLine::Mode::kVersion;
            return line;
        } else if (arg == "--list-ports") {
            listPorts = true;
        } else if (arg == "--demo") {
            line.demo = true;
        } else if (arg == "--demo-unpaced") {
            line.demo = true;
            line.demoUnpaced = true;
        } else if (arg == "--demo-fault") {
            if (!value(&line.demoFault) || !IsDemoFault(line.demoFault)) {
                return fail("--demo-fault needs one of: silent, no-ack, no-last-ack");
            }
            line.demo = true;
        } else if (arg == "--gui") {
            line.gui = true;
        } else if (arg == "--port" || arg == "-p") {
            if (!value(&line.port) || line.port.empty()) {
                return fail("--port needs a port: COM3, \\\\.\\COM3 or a device path");
            }
        } else if (arg == "--baud" || arg == "-b") {
            std::string text;
            if (!value(&text) || !ParseBaud(text, &line.baudRate)) {
                return fail("--baud needs a rate in bits per second, for example 115200");
            }
        } else if (arg == "--save-received") {
            if (!value(&line.saveReceived) || line.saveReceived.empty()) {
                return fail("--save-received needs a file name");
            }
        } else if (arg == "--") {
            if (i + 1 < arguments.size()) {
                line.file = arguments[++i];
            }
        } else if (!arg.empty() && arg[0] == '-') {
            return fail("unknown option " + arg);
        } else if (line.file.empty()) {
            line.file = arg;
        } else {
            return fail("only one firmware file can be given");
        }
    }
    if (listPorts) {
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
           "  PORT   COMn, \\\\.\\COMn, or a device path such as /dev/ttyUSB0 (--list-ports)\n"
           "  RATE   any rate the port takes (default 57600)\n"
           "  --demo adds a simulated device as a COM port (paced at the line rate;\n"
           "         --demo-unpaced delivers bytes at once)\n"
           "  --demo-fault KIND     the demo device misbehaves, to try the failures:\n"
           "         silent (answers nothing), no-ack (acknowledges no block),\n"
           "         no-last-ack (stores the last block without answering it)\n"
           "  --save-received OUT   with --demo: write the image the device received to OUT\n"
           "\n"
           "exit status: 0 upgraded (升级成功!), 1 bad command line, 2 file problem\n"
           "  (打开文件失败 / 文件太大!), 3 port not opened (打开串口失败!), 4 no answer\n"
           "  (下位机无响应!), 5 transfer failed (升级失败!), 130 stopped with Ctrl-C,\n"
           "  143 stopped by SIGTERM, 129 stopped by SIGHUP\n";
}
