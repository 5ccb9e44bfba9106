// The main dialog: port, baud-rate, model and file selection, the Upgrade and Stop commands, and
// the port and controls the upgrade worker drives.
#pragma once

#include "platform/afxwin.h"
#include "protocol/UpgradeStop.h"
#include "res/resource.h"
#include "serial/port/ComPort.h"

// The baud-rate list of IDC_BAUD_RATE, in list order.
constexpr int BAUD_RATE_COUNT = 5;
extern const CString g_baudRateNames[BAUD_RATE_COUNT];

class CUpgradeDlg : public CDialog {
  public:
    explicit CUpgradeDlg(CWnd* parent = nullptr);
    ~CUpgradeDlg() override;

    enum { IDD = IDD_UPGRADE_DIALOG };

    // The members below are shared with the upgrade worker (protocol/), which gets the dialog as
    // its argument: it talks through m_port, reads m_modelIndex for every reply and changes the two
    // buttons and the progress bar with window calls that this dialog's thread carries out.
    CComPort m_port;
    CButton m_browseButton;
    CButton m_upgradeButton;
    CProgressCtrl m_progress;
    CComboBox m_portCombo;
    CString m_filePath;
    int m_baudIndex;
    int m_modelIndex;

    // Frames of the upgrade protocol (protocol/).
    int SendFrame(int command, const BYTE* payload, int length);
    int ReceiveReply(int expectedCommand, BYTE dataLength, BYTE* destination, UINT timeoutMs);
    // Stop's way into a running upgrade: Start arms it, Stop ends the run through it.
    CUpgradeStop m_upgradeStop;

    // Selection (the handlers below call these).
    void FillPortList();
    void UpdatePortNumber();

  protected:
    HICON m_hIcon;

    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;

    afx_msg void OnSysCommand(UINT id, LPARAM lParam);
    afx_msg void OnPaint();
    afx_msg HCURSOR OnQueryDragIcon();
    afx_msg void OnSelchangePort();
    afx_msg void OnSelchangeBaudRate();
    afx_msg void OnDropdownPort();
    afx_msg void OnSelchangeModel();
    afx_msg void OnBrowse();
    afx_msg void OnUpgrade();
    afx_msg void OnDropFiles(HDROP drop);
    afx_msg void OnStop();
    DECLARE_MESSAGE_MAP()
};
