/*
 * Turns the argument words into a CommandLine in one left-to-right pass and stops at the first
 * word it can't accept. Plain flags set a bool, while options with a value take the following word
 * and pass it through ParseInt, ParseTuple or ParseComNumber before it is stored. The fault and
 * timing settings go into the nested options, the rest into the CommandLine itself. Nothing is
 * printed or opened here: the caller gets true, or false with a message in error.
 */
#include "tools/devsim/CommandLine.h"

#include <charconv>

#include "tools/devsim/PortsDir.h"

namespace devsim {

// The defaults quoted for N and LEN repeat the starting values in ParseCommandLine, so the two
// have to change together.
const char* const kUsage =
    "usage: qintara-devsim [OPTION]...\n"
    "Opens a pty that answers as the device does, prints its path and serves it until\n"
    "interrupted (or until it hangs up on purpose).\n"
    "\n"
    "The pty:\n"
    "  --link COMn              also link the pty into the ports folder as COMn\n"
    "  --ports-dir DIR          the ports folder (default: $QINTARA_PORTS_DIR, else\n"
    "                           $XDG_RUNTIME_DIR/qintara/ports, else\n"
    "                           ~/.local/share/qintara/ports)\n"
    "  --save FILE              write the received image to FILE when it is complete\n"
    "  --quiet                  print the pty path only\n"
    "  --pace BAUD              take and send bytes at the line rate of BAUD (10 bits\n"
    "                           a byte)\n"
    "\n"
    "The device has room for an image of 524288 bytes: a header announcing more is\n"
    "refused as a device with no room refuses it, with no acknowledgement (nor of any\n"
    "block after it). A frame cut short is dropped after a pause of 100 ms on the\n"
    "line, or as soon as a whole new request follows it.\n"
    "\n"
    "Faults (block B: 0 is the header, 1 ... N the data blocks):\n"
    "  --silent                 never answer\n"
    "  --query-from K           answer CMD_QUERY only from attempt K on\n"
    "  --ignore-header          leave the header unanswered\n"
    "  --drop-block B:N         leave block B unanswered for its first N sends\n"
    "  --wrong-echo B[:N]       echo a wrong block number for block B (first N sends,\n"
    "                           default 1)\n"
    "  --garbage B[:N]          answer block B with bytes that are no reply\n"
    "  --truncate B[:N[:LEN]]   answer block B with the first LEN bytes of the reply\n"
    "                           (default 4)\n"
    "  --delay MS               wait MS milliseconds before every reply\n"
    "  --restart-after-last     take the last block, then answer nothing until the\n"
    "                           next CMD_START\n"
    "  --hang-up-after B        drop the line once block B has been answered\n"
    "\n"
    "Other:\n"
    "  -h, --help               this text\n"
    "  -V, --version            the simulator's name and version\n"
    "\n"
    "Examples:\n"
    "  qintara-devsim --link COM9 --save received.bin\n"
    "  qintara-devsim --link COM9 --drop-block 3:2 --pace 57600\n"
    "\n"
    "Exit status: 0 when interrupted or hung up, 1 when the pty or the link cannot be\n"
    "made, 2 for a bad command line.\n";

namespace {

// Use value only after a true result: a number outside low...high has already been written to it
// when the range check fails.
bool ParseInt(const std::string& text, long long low, long long high, long long& value) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // The ptr test demands that the whole text was read: "12x" stops at the x and is refused.
    // Empty text, a leading space or plus sign, and a number too big for long long fail as well.
    return ec == std::errc() && ptr == end && value >= low && value <= high;
}

// "B", "B:N" or "B:N:L" into up to three numbers; missing ones keep their defaults.
bool ParseTuple(const std::string& text, std::size_t maxParts, std::vector<long long>& parts) {
    std::size_t start = 0;
    std::size_t index = 0;
    for (;;) {
        const std::size_t colon = text.find(':', start);
        // At the last piece colon is npos, and the huge count that results makes substr take the
        // rest. For "3:2" the pieces are "3" (start 0) and "2" (start 2).
        const std::string piece = text.substr(start, colon - start);
        // The index is tested first, so a piece too many never reaches parts[index]; parts must
        // come in with at least maxParts entries. An empty piece, as in "3:" or ":2", fails in
        // ParseInt.
        if (index >= maxParts || !ParseInt(piece, 0, 1'000'000, parts[index]))
            return false;
        ++index;
        if (colon == std::string::npos)
            return true;
        start = colon + 1;
    }
}

}  // namespace

// result is filled as the words are read, so after a false return it still holds what came before
// the bad word. error is written only on failure.
bool ParseCommandLine(const std::vector<std::string>& args, CommandLine& result,
                      std::string& error) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Moves the loop's own index, so the value isn't read again as an option. The next word is
        // taken whatever it looks like, even with leading dashes. arg stays bound to the option's
        // word, which lets later messages name it.
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) {
                error = arg + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        std::string text;
        Options& o = result.options;
        if (arg == "--help" || arg == "-h") {
            // The pass goes on after this, so a bad word later in the line still makes the call
            // fail.
            result.help = true;
        } else if (arg == "--version" || arg == "-V") {
            result.version = true;
        } else if (arg == "--quiet") {
            result.quiet = true;
        } else if (arg == "--silent") {
            o.silent = true;
        } else if (arg == "--ignore-header") {
            o.ignoreHeader = true;
        } else if (arg == "--restart-after-last") {
            o.restartAfterLastBlock = true;
        } else if (arg == "--link") {
            if (!value(text))
                return false;
            result.linkNumber = ParseComNumber(text);
            // Zero is ParseComNumber's answer for a name it refuses.
            if (result.linkNumber == 0) {
                error = "--link takes COM1 ... COM1024, not '" + text + "'";
                return false;
            }
        } else if (arg == "--ports-dir") {
            if (!value(result.portsDir))
                return false;
        } else if (arg == "--save") {
            if (!value(result.savePath))
                return false;
        } else if (arg == "--query-from" || arg == "--delay" || arg == "--hang-up-after" ||
                   arg == "--pace") {
            if (!value(text))
                return false;
            long long n = 0;
            // The upper limit fits an int, so the narrowing casts below lose nothing.
            if (!ParseInt(text, 0, 100'000'000, n)) {
                error = arg + " takes a number, not '" + text + "'";
                return false;
            }
            if (arg == "--query-from")
                o.queryAnswerFrom = static_cast<int>(n);
            if (arg == "--delay")
                o.replyDelay = std::chrono::milliseconds(n);
            if (arg == "--hang-up-after")
                o.hangUpAfterBlock = static_cast<int>(n);
            if (arg == "--pace")
                o.paceBaud = static_cast<unsigned>(n);
        } else if (arg == "--drop-block" || arg == "--wrong-echo" || arg == "--garbage" ||
                   arg == "--truncate") {
            if (!value(text))
                return false;
            const bool truncate = arg == "--truncate";
            // Starting values for block, sends and length, overwritten from the left: "3" gives 3,
            // 1, 4 and "3:2" gives 3, 2, 4. Only --truncate may supply the third.
            std::vector<long long> parts = {0, 1, 4};
            if (!ParseTuple(text, truncate ? 3 : 2, parts)) {
                error =
                    arg + " takes " + (truncate ? "B[:N[:LEN]]" : "B[:N]") + ", not '" + text + "'";
                return false;
            }
            const int block = static_cast<int>(parts[0]);
            const int sends = static_cast<int>(parts[1]);
            if (arg == "--drop-block") {
                // Each kind of fault holds one block, so repeating an option replaces its earlier
                // setting, while different kinds can be combined.
                o.dropBlock = block;
                o.dropSends = sends;
            } else if (arg == "--wrong-echo") {
                o.wrongEchoBlock = block;
                o.wrongEchoSends = sends;
            } else if (arg == "--garbage") {
                o.garbageBlock = block;
                o.garbageSends = sends;
            } else {
                o.truncateBlock = block;
                o.truncateSends = sends;
                o.truncateLength = static_cast<std::size_t>(parts[2]);
            }
        } else {
            // Words without dashes end here too, since no positional arguments are taken.
            error = "unknown option '" + arg + "'";
            return false;
        }
    }
    return true;
}

}  // namespace devsim
