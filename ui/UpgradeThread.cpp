#include "ui/UpgradeThread.h"

#include <string>

#include "platform/open_failure.h"
#include "protocol/OutcomeReason.h"
#include "protocol/UpgradeGlobals.h"
#include "protocol/UpgradeRun.h"
#include "ui/UpgradeDlg.h"

namespace {

// The run's view of the dialog: each call is a window call that the dialog's thread carries out
// while this thread waits.
class CDialogTarget final : public CUpgradeTarget {
  public:
    // The port and rate are taken as the run takes them, at its start.
    explicit CDialogTarget(CUpgradeDlg& dialog) : m_dialog(dialog) {
        m_context.portNumber = g_portNumber.load();
        m_context.baudRate = g_baudRate.load();
        if (m_context.portNumber > 0) {
            m_context.portGiven = "COM" + std::to_string(m_context.portNumber);
            m_context.shownAs = m_context.portGiven;  // as the port list names it
        }
    }

    CComPort& Port() override { return m_dialog.m_port; }
    int SendFrame(int command, const BYTE* payload, int length) override {
        return m_dialog.SendFrame(command, payload, length);
    }
    int ReceiveReply(int expectedCommand, BYTE dataLength, BYTE* destination,
                     UINT timeoutMs) override {
        return m_dialog.ReceiveReply(expectedCommand, dataLength, destination, timeoutMs,
                                     &m_lastReply);
    }
    bool LastReply(ReplyDetail& detail) override {
        detail = m_lastReply;
        return true;
    }
    void EnableBrowse(BOOL enable) override { m_dialog.m_browseButton.EnableWindow(enable); }
    void EnableUpgrade(BOOL enable) override { m_dialog.m_upgradeButton.EnableWindow(enable); }
    void SetUpgradeCaption(LPCSTR caption) override {
        m_dialog.m_upgradeButton.SetWindowText(caption);
    }
    void SetProgress(int position) override {
        m_dialog.m_progress.SendMessage(PBM_SETPOS, static_cast<WPARAM>(position), 0);
    }
    // The dialog's thread shows the box (and waits for it to be dismissed) unless a Stop came.
    void ShowMessage(LPCSTR text) override {
        m_dialog.m_runMessage = text;
        m_dialog.m_runDetail = m_reason.c_str();
        m_dialog.SendMessage(WM_COMMAND, ID_RUN_MESSAGE, 0);
    }

    // A program that holds the port open takes the device's replies: named if no answer comes.
    void OnPhase(UpgradePhase phase, DWORD, int) override {
        if (phase == UpgradePhase::kWaiting) {
            m_context.otherUsers = qplat::OtherHoldersOf(m_dialog.m_port.m_portName);
        }
    }
    // Told before the run's last box: the box gives the reason below its text.
    void OnOutcome(const UpgradeReport& report) override {
        m_reason = OutcomeReason(report, m_context);
    }

  private:
    CUpgradeDlg& m_dialog;
    OutcomeContext m_context;
    std::string m_reason;
    ReplyDetail m_lastReply;
};

}  // namespace

UINT UpgradeThreadProc(LPVOID dialog) {
    auto* upgradeDialog = static_cast<CUpgradeDlg*>(dialog);
    CDialogTarget target(*upgradeDialog);
    return RunUpgrade(target, upgradeDialog->m_upgradeStop);
}
