#include "ui/UpgradeThread.h"

#include "protocol/UpgradeRun.h"
#include "ui/UpgradeDlg.h"

namespace {

// The run's view of the dialog: each call is a window call that the dialog's thread carries out
// while this thread waits.
class CDialogTarget final : public CUpgradeTarget {
  public:
    explicit CDialogTarget(CUpgradeDlg& dialog) : m_dialog(dialog) {}

    CComPort& Port() override { return m_dialog.m_port; }
    int SendFrame(int command, const BYTE* payload, int length) override {
        return m_dialog.SendFrame(command, payload, length);
    }
    int ReceiveReply(int expectedCommand, BYTE dataLength, BYTE* destination,
                     UINT timeoutMs) override {
        return m_dialog.ReceiveReply(expectedCommand, dataLength, destination, timeoutMs);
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
        m_dialog.SendMessage(WM_COMMAND, ID_RUN_MESSAGE, 0);
    }

  private:
    CUpgradeDlg& m_dialog;
};

}  // namespace

UINT UpgradeThreadProc(LPVOID dialog) {
    auto* upgradeDialog = static_cast<CUpgradeDlg*>(dialog);
    CDialogTarget target(*upgradeDialog);
    return RunUpgrade(target, upgradeDialog->m_upgradeStop);
}
