/*
 * Turns the report of a finished upgrade into a short text telling a person what went wrong and
 * what to try. The two-argument OutcomeReason looks up why the port failed to open, only when that
 * was the outcome, and passes it to the three-argument one, which picks the text by outcome and
 * builds it from the report's counts and the context. Outcomes without a text here give an empty
 * string. Nothing is kept between calls.
 */
#include "protocol/OutcomeReason.h"

#include <algorithm>
#include <cstdio>

namespace {

// A port number below 1 means no port was resolved, so the failure is ignored and the text depends
// on whether the user named one.
std::string OpenFailureReason(const OutcomeContext& context, const qplat::OpenFailure& failure) {
    if (context.portNumber < 1) {
        return context.portGiven.empty() ? "no serial port is chosen: none is listed"
                                         : context.portGiven + ": no such port (try --list-ports)";
    }
    std::string why = failure.message;
    switch (failure.kind) {
        case qplat::OpenFailureKind::kPermissionDenied:
            // For a group "dialout" this adds "sudo usermod -aG dialout $USER"; the new login is
            // needed because a session takes its groups when it starts.
            if (!failure.group.empty()) {
                why += "; join that group: sudo usermod -aG " + failure.group +
                       " $USER, then log in again";
            } else {
                why +=
                    "; no group gives access to it: ask for a udev rule that gives it one "
                    "(such as 'dialout'), or use it as its owner";
            }
            break;
        case qplat::OpenFailureKind::kNone:
            // It opened: what failed was the configuration.
            why += ", but did not take the line settings (" + std::to_string(context.baudRate) +
                   " baud, 8 data bits, no parity, one stop bit)";
            break;
        default:
            break;
    }
    // Reached with an empty message when the kind added no advice, so the person still gets a
    // sentence.
    if (why.empty()) {
        why = "the port could not be opened or configured";
    }
    return why;
}

// "first bytes 00 55 AA 14 04 46 03 01 ...": what the polls brought, as hex.
std::string PollBytesShown(const UpgradeReport& report) {
    std::string shown = "first bytes";
    // Room for a space, two hex digits and the terminator.
    char hex[4];
    // Clamped so that a larger count in the report cannot read past the stored bytes.
    const int kept = std::min(report.pollBytesKept, UpgradeReport::kPollBytesKept);
    for (int i = 0; i < kept; ++i) {
        std::snprintf(hex, sizeof hex, " %02X", report.pollFirstBytes[i]);
        shown += hex;
    }
    // The dots show that more came than was kept: 5 bytes with 3 kept reads "first bytes 00 55 AA
    // ...".
    if (report.pollBytes > kept) {
        shown += " ...";
    }
    return shown;
}

}  // namespace

// Two users read "process 812 (a), process 900 (b)". No users give an empty string, which
// OutcomeReason takes as the sign to leave its clause out.
std::string DescribeUsers(const std::vector<qplat::PortHolder>& users) {
    std::string list;
    for (const qplat::PortHolder& user : users) {
        list += (list.empty() ? "" : ", ") + std::string("process ") + std::to_string(user.pid) +
                " (" + user.name + ")";
    }
    return list;
}

qplat::OpenFailure OpenFailureFor(const OutcomeContext& context) {
    // The same threshold as in OpenFailureReason, which words this case from the context alone; no
    // device name is built for it.
    if (context.portNumber < 1) {
        qplat::OpenFailure none;
        none.kind = qplat::OpenFailureKind::kNoSuchPort;
        return none;
    }
    char name[32];
    // Port 12 becomes \\.\COM12, the form Windows needs for COM10 and above. Even the largest int
    // takes 18 bytes with the terminator.
    std::snprintf(name, sizeof name, "\\\\.\\COM%d", context.portNumber);
    return qplat::DescribeOpenFailure(name, context.shownAs);
}

// The other outcomes get a default failure, which their branches do not read. A caller that
// already holds the failure can pass it to the overload below and avoid the lookup.
std::string OutcomeReason(const UpgradeReport& report, const OutcomeContext& context) {
    return OutcomeReason(report, context,
                         report.outcome == UpgradeOutcome::kPortNotOpened ? OpenFailureFor(context)
                                                                          : qplat::OpenFailure{});
}

std::string OutcomeReason(const UpgradeReport& report, const OutcomeContext& context,
                          const qplat::OpenFailure& failure) {
    switch (report.outcome) {
        case UpgradeOutcome::kPortNotOpened:
            return OpenFailureReason(context, failure);
        case UpgradeOutcome::kNoResponse: {
            // Tested before the poll counts, because advice on cable or baud rate would mislead
            // once the port itself has vanished.
            if (report.lineDropped) {
                return "the device is gone (unplugged?): its port vanished while it was polled";
            }
            const std::string others = DescribeUsers(context.otherUsers);
            const std::string probers = qplat::UsualPortProbers();
            const std::string rate = std::to_string(context.baudRate);
            std::string reason;
            // The order matters: no bytes also means no valid replies, so silence must be ruled
            // out first. Twelve bytes with no valid reply then take the second text, and any valid
            // reply the third.
            if (report.pollBytes == 0) {
                reason = "no answer at all from the device; check the cable, the baud rate (" +
                         rate +
                         "), that the device is in its boot mode, and that no other program has "
                         "the port open";
            } else if (report.pollReplies == 0) {
                // Something answers, but not in the protocol's frames: most often a rate the
                // device does not use, or a line that adds bytes of its own.
                reason = "the device answered with " + std::to_string(report.pollBytes) +
                         " byte(s), of which none was a valid reply (" + PollBytesShown(report) +
                         "); check the baud rate (" + rate +
                         ") and that the device is in its boot mode, and that no other program "
                         "has the port open";
            } else {
                reason = "the device answered " + std::to_string(report.pollReplies) +
                         " poll(s) but never said that it is ready; check that it is in its boot "
                         "mode, and that no other program has the port open";
            }
            // Each text above ends with "the port open", and both additions attach to that phrase:
            // the bracket says who may take the port, and "it" in the next clause is the port. A
            // new text here must end the same way.
            if (!probers.empty()) {
                reason += " (" + probers + " open new adapters and take the replies)";
            }
            if (!others.empty()) {
                reason += "; open in it now: " + others;
            }
            return reason;
        }
        case UpgradeOutcome::kTransferFailed:
            // A dropped line is told apart from a block that was sent repeatedly without
            // acknowledgement, since only the latter points to noise or baud rate.
            if (report.lineDropped) {
                return "block " + std::to_string(report.failedBlock) +
                       " did not reach the device: it dropped off the line (unplugged?) after " +
                       std::to_string(report.acknowledged) +
                       " block(s) were acknowledged; it holds an incomplete image";
            }
            return "block " + std::to_string(report.failedBlock) + " was not acknowledged after " +
                   std::to_string(report.failedSends) + " sends (" +
                   std::to_string(report.acknowledged) +
                   " block(s) were); the line may be noisy, the baud rate too high, or the device "
                   "gone";
        case UpgradeOutcome::kSucceededUnconfirmed:
            return "the device did not confirm the last block (it may have restarted before "
                   "answering)";
        case UpgradeOutcome::kStopped:
            // In the final wait every block has already gone out, so the image is not called
            // incomplete. With 40 blocks, 40 acknowledged gives the first text and 39 the second,
            // which shows "39 of 40".
            if (report.phase == UpgradePhase::kFinalWait && report.blocks > 0) {
                if (report.acknowledged == report.blocks) {
                    return "every block was acknowledged; stopped during the final wait";
                }
                return "every block went out, the last one unconfirmed (" +
                       std::to_string(report.acknowledged) + " of " +
                       std::to_string(report.blocks) +
                       " block(s) acknowledged); stopped during the final wait";
            }
            // Decided by sends, not acknowledgements: one block sent and none acknowledged may
            // already have changed what the device holds.
            if (report.blockSends > 0) {
                return "the upgrade was ended before it completed (" +
                       std::to_string(report.acknowledged) +
                       " block(s) acknowledged); the device holds an incomplete image";
            }
            return "the upgrade was ended before it completed; nothing was sent";
        case UpgradeOutcome::kNotStarted:
            return "the upgrade could not be started (no thread for it)";
        // These are listed instead of using a default, so a compiler can warn when a new outcome
        // has no case.
        case UpgradeOutcome::kSucceeded:
        case UpgradeOutcome::kNoFile:
        case UpgradeOutcome::kCannotOpenFile:
        case UpgradeOutcome::kImageNotExpected:
        case UpgradeOutcome::kFileTooLarge:
            // The file's reasons come from its loader, which knows what it found.
            break;
    }
    return {};
}
