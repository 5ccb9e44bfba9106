// The reason given beside a run's fixed message: what each end says, from the report's counts
// and from the platform's account of a failed open.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "protocol/OutcomeReason.h"

namespace {

// Checks the explanatory text that OutcomeReason builds, by feeding it hand-made reports and
// contexts and comparing the whole sentence. Three small builders fill in just what a row needs
// and leave the remaining fields at their defaults, so a row's wording depends on the fields it
// sets. Failed opens are tried first with a made-up OpenFailure passed as a third argument, then
// through the two-argument call, which gets its account from the platform. No upgrade is run and
// no port is opened for transfer. Expected strings are exact, so changing a word or a count in the
// production text means changing the row here too.
UpgradeReport Report(UpgradeOutcome outcome) {
    UpgradeReport report;
    report.outcome = outcome;
    return report;
}

// An empty group is meaningful: for kPermissionDenied it selects the udev advice, while a named
// group selects the usermod advice.
qplat::OpenFailure Failure(qplat::OpenFailureKind kind, std::string message,
                           std::string group = {}) {
    qplat::OpenFailure failure;
    failure.kind = kind;
    failure.message = std::move(message);
    failure.group = std::move(group);
    return failure;
}

// The defaults describe a valid choice, port 3 given as COM3. Number 0 stands for a name that did
// not resolve to a port, and the text then falls back on portGiven. The rate is fixed at 115200
// because several expected sentences quote it.
OutcomeContext Context(int portNumber = 3, std::string given = "COM3") {
    OutcomeContext context;
    context.portNumber = portNumber;
    context.portGiven = std::move(given);
    context.baudRate = 115200;
    return context;
}

TEST(OutcomeReason, APortThatDidNotOpenSaysWhyAndWhatToDo) {
    using Kind = qplat::OpenFailureKind;
    // The rows cover how the failure's message is used. With a kind such as kInUse it is passed on
    // unchanged; kPermissionDenied adds advice after a semicolon; kNone, where the port opens but
    // the run still failed, adds the line settings. With an empty message the context decides:
    // number 3 gives the general sentence, number 0 with a name quotes that name, and number 0
    // without one says that none is chosen.
    const struct {
        const char* name;
        OutcomeContext context;
        qplat::OpenFailure failure;
        std::string expected;
    } cases[] = {
        {"held by another program", Context(),
         Failure(Kind::kInUse, "\\\\.\\COM3 is in use by process 42 (minicom)"),
         "\\\\.\\COM3 is in use by process 42 (minicom)"},
        {"a group to join", Context(),
         Failure(Kind::kPermissionDenied,
                 "COM3: permission denied (the device's group is "
                 "'dialout')",
                 "dialout"),
         "COM3: permission denied (the device's group is 'dialout'); join that group: sudo "
         "usermod -aG dialout $USER, then log in again"},
        {"no group to join", Context(),
         Failure(Kind::kPermissionDenied, "COM3: permission denied (only root may open it)"),
         "COM3: permission denied (only root may open it); no group gives access to it: ask for "
         "a udev rule that gives it one (such as 'dialout'), or use it as its owner"},
        {"no such device", Context(), Failure(Kind::kNoSuchPort, "COM3: no such device"),
         "COM3: no such device"},
        {"opened but not configured", Context(), Failure(Kind::kNone, "COM3 can be opened"),
         "COM3 can be opened, but did not take the line settings (115200 baud, 8 data bits, no "
         "parity, one stop bit)"},
        {"nothing known", Context(), Failure(Kind::kOther, ""),
         "the port could not be opened or configured"},
        {"a name that is no port", Context(0, "/dev/nothing"), Failure(Kind::kNoSuchPort, ""),
         "/dev/nothing: no such port (try --list-ports)"},
        {"none chosen", Context(0, ""), Failure(Kind::kNoSuchPort, ""),
         "no serial port is chosen: none is listed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Passing the failure in keeps the result independent of the ports and permissions of the
        // machine running the test.
        EXPECT_EQ(OutcomeReason(Report(UpgradeOutcome::kPortNotOpened), c.context, c.failure),
                  c.expected);
    }
}

TEST(OutcomeReason, TheOtherEndsTellTheirCounts) {
    UpgradeReport refused = Report(UpgradeOutcome::kTransferFailed);
    refused.failedBlock = 4;
    refused.failedSends = 6;
    refused.acknowledged = 3;
    // Copied from the refused report so that lineDropped alone separates the two. It must change
    // the sentence: the six sends are no longer mentioned, and the image is called incomplete.
    UpgradeReport dropped = refused;
    dropped.lineDropped = true;
    UpgradeReport stoppedMidway = Report(UpgradeOutcome::kStopped);
    // Nine sends against eight acknowledgements: the sentence must quote the 8, not the 9. With
    // both left at zero, as in the "stopped before sending" row, it says that nothing was sent.
    stoppedMidway.blockSends = 9;
    stoppedMidway.acknowledged = 8;
    UpgradeReport strayBytes = Report(UpgradeOutcome::kNoResponse);
    strayBytes.pollBytes = 240;  // a byte before each reply: 30 reads of 8 bytes
    const BYTE first[] = {0x00, 0x55, 0xAA, 0x10, 0x04, 0x46, 0x03, 0x01,
                          0x00, 0x55, 0xAA, 0x20, 0x04, 0x46, 0x03, 0x01};
    std::copy(std::begin(first), std::end(first), strayBytes.pollFirstBytes);
    // The kept count must be set along with the bytes, as it tells how many of them are valid.
    // Here 16 of 240 are kept, so the list ends in "..."; in the next report 2 of 2 are kept and
    // no dots follow.
    strayBytes.pollBytesKept = 16;
    UpgradeReport fewBytes = Report(UpgradeOutcome::kNoResponse);
    fewBytes.pollBytes = 2;
    fewBytes.pollFirstBytes[0] = 0x55;
    fewBytes.pollFirstBytes[1] = 0xAA;
    fewBytes.pollBytesKept = 2;
    UpgradeReport neverReady = Report(UpgradeOutcome::kNoResponse);
    neverReady.pollBytes = 240;
    // Same 240 bytes, now counted as 30 replies of 8 bytes. A nonzero reply count turns the advice
    // away from the baud rate and leaves the first bytes out.
    neverReady.pollReplies = 30;
    UpgradeReport goneWhilePolled = strayBytes;
    // The stray bytes stay set, and the row also uses the context with other users, to show that a
    // vanished port outranks both: neither appears in the expected text.
    goneWhilePolled.lineDropped = true;
    UpgradeReport stoppedAtTheEnd = Report(UpgradeOutcome::kStopped);
    // The phase makes the difference between a stop that leaves an incomplete image and one after
    // all blocks went out.
    stoppedAtTheEnd.phase = UpgradePhase::kFinalWait;
    stoppedAtTheEnd.blocks = stoppedAtTheEnd.acknowledged = stoppedAtTheEnd.blockSends = 5;
    UpgradeReport stoppedAfterUnconfirmed = stoppedAtTheEnd;
    // One short of the 5 blocks, which gives "4 of 5" and marks the last block as unconfirmed.
    stoppedAfterUnconfirmed.acknowledged = 4;
    OutcomeContext heldOpen = Context();
    // Listed in the expected text in this order, so the process numbers are deliberately not
    // ascending: sorting them would fail the row.
    heldOpen.otherUsers = {{1200, "ModemManager"}, {77, "cat"}};
    // The programs that probe new adapters are the platform's own: Linux names two, Windows none.
    const std::string probers = qplat::UsualPortProbers();
#ifdef _WIN32
    EXPECT_EQ(probers, "");
#else
    EXPECT_EQ(probers, "ModemManager and brltty");
#endif
    // The closing parenthesis about probing programs is added only where the platform names some;
    // otherwise the sentence ends without it. The same condition is repeated in the rows below.
    const std::string noAnswer =
        "no answer at all from the device; check the cable, the baud rate (115200), that the "
        "device is in its boot mode, and that no other program has the port open" +
        (probers.empty() ? std::string()
                         : " (" + probers + " open new adapters and take the replies)");
    const struct {
        const char* name;
        UpgradeReport report;
        OutcomeContext context;
        std::string expected;
    } cases[] = {
        {"no answer", Report(UpgradeOutcome::kNoResponse), Context(), noAnswer},
        {"no answer, port held open", Report(UpgradeOutcome::kNoResponse), heldOpen,
         noAnswer + "; open in it now: process 1200 (ModemManager), process 77 (cat)"},
        {"bytes but no valid reply", strayBytes, Context(),
         "the device answered with 240 byte(s), of which none was a valid reply (first bytes 00 "
         "55 AA 10 04 46 03 01 00 55 AA 20 04 46 03 01 ...); check the baud rate (115200) and "
         "that the device is in its boot mode, and that no other program has the port open" +
             (probers.empty() ? std::string()
                              : " (" + probers + " open new adapters and take the replies)")},
        {"two bytes, all shown", fewBytes, Context(),
         "the device answered with 2 byte(s), of which none was a valid reply (first bytes 55 "
         "AA); check the baud rate (115200) and that the device is in its boot mode, and that no "
         "other program has the port open" +
             (probers.empty() ? std::string()
                              : " (" + probers + " open new adapters and take the replies)")},
        {"replies, never ready", neverReady, Context(),
         "the device answered 30 poll(s) but never said that it is ready; check that it is in "
         "its boot mode, and that no other program has the port open" +
             (probers.empty() ? std::string()
                              : " (" + probers + " open new adapters and take the replies)")},
        {"gone while polled", goneWhilePolled, heldOpen,
         "the device is gone (unplugged?): its port vanished while it was polled"},
        {"a block refused", refused, Context(),
         "block 4 was not acknowledged after 6 sends (3 block(s) were); the line may be noisy, "
         "the baud rate too high, or the device gone"},
        {"the device dropped off", dropped, Context(),
         "block 4 did not reach the device: it dropped off the line (unplugged?) after 3 "
         "block(s) were acknowledged; it holds an incomplete image"},
        {"last block unconfirmed", Report(UpgradeOutcome::kSucceededUnconfirmed), Context(),
         "the device did not confirm the last block (it may have restarted before answering)"},
        {"succeeded", Report(UpgradeOutcome::kSucceeded), Context(), ""},
        {"stopped mid-transfer", stoppedMidway, Context(),
         "the upgrade was ended before it completed (8 block(s) acknowledged); the device holds "
         "an incomplete image"},
        {"stopped in the final wait", stoppedAtTheEnd, Context(),
         "every block was acknowledged; stopped during the final wait"},
        {"stopped in the final wait after an unconfirmed last block", stoppedAfterUnconfirmed,
         Context(),
         "every block went out, the last one unconfirmed (4 of 5 block(s) acknowledged); stopped "
         "during the final wait"},
        {"stopped before sending", Report(UpgradeOutcome::kStopped), Context(),
         "the upgrade was ended before it completed; nothing was sent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a failure argument, since none of these ends concerns opening the port.
        EXPECT_EQ(OutcomeReason(c.report, c.context), c.expected);
    }
}

// A port that is not listed is asked about as the platform sees it now.
TEST(OutcomeReason, AsksThePlatformAboutTheFailedOpen) {
    // The test needs a machine on which no COM977 is listed; the high number makes that likely.
    OutcomeContext context = Context(977, "COM977");
    EXPECT_EQ(OpenFailureFor(context).kind, qplat::OpenFailureKind::kNoSuchPort);
    // The platform is asked twice, once inside OutcomeReason and once here, and both answers must
    // agree. For a missing port with a known number, its message is used with nothing added.
    EXPECT_EQ(OutcomeReason(Report(UpgradeOutcome::kPortNotOpened), context),
              OpenFailureFor(context).message);
    EXPECT_NE(OutcomeReason(Report(UpgradeOutcome::kPortNotOpened), context).find("COM977"),
              std::string::npos);
    // Once shownAs is set, the message starts with exactly that name, so the full text can be
    // compared; before it, only the presence of the name is checked.
    context.shownAs = "COM977";
    EXPECT_EQ(OutcomeReason(Report(UpgradeOutcome::kPortNotOpened), context),
              "COM977: no such port");
    // With neither number nor name there is nothing to report on, and the empty message lets
    // OutcomeReason supply its own "none is listed" sentence.
    EXPECT_EQ(OpenFailureFor(Context(0, "")).message, "");
}

}  // namespace
