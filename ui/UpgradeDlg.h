// The main dialog: port, baud-rate, model and file selection, the Upgrade and Stop commands, and
// the port and controls the upgrade worker drives.
#pragma once

#include <atomic>

#include "platform/afxwin.h"
#include "protocol/Frames.h"
#include "protocol/UpgradeStop.h"
#include "res/resource.h"
#include "serial/port/ComPort.h"

class CWinThread;

// The worker started by the last Start; kept (not auto-deleted) until the next Start replaces it,
// so that Stop can tell whether it still runs and wait for it.
extern CWinThread* g_upgradeThread;

// Command by which the worker has the dialog's thread show a run's message box, so that the test
// for a Stop and the box are made on the same thread and no box can follow a Stop.
constexpr UINT ID_RUN_MESSAGE = 0x7F01;

// The baud-rate list of IDC_BAUD_RATE, in list order.
constexpr int BAUD_RATE_COUNT = 5;
extern const CString g_baudRateNames[BAUD_RATE_COUNT];

// What follows the demo device's port in the port list: "COM1 (演示设备)" (the demo device).
inline constexpr char kDemoEntryMark[] = " (演示设备)";

// The port an entry of the port list names: "COM1" of "COM1" and of "COM1 (演示设备)".
CString PortNameOf(const CString& entry);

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
    // Read by the worker for every reply while UpdateData(TRUE) rewrites it here.
    std::atomic<int> m_modelIndex;

    // Frames of the upgrade protocol (protocol/); `detail`, when given, receives what the reply
    // read brought.
    int SendFrame(int command, const BYTE* payload, int length);
    int ReceiveReply(int expectedCommand, BYTE dataLength, BYTE* destination, UINT timeoutMs,
                     ReplyDetail* detail = nullptr);
    // Stop's way into a running upgrade: Start arms it, Stop ends the run through it.
    CUpgradeStop m_upgradeStop;
    // The text of the message box the worker asks for with ID_RUN_MESSAGE, and the reason shown
    // below it (empty for none).
    CString m_runMessage;
    CString m_runDetail;
    // Front-end options: select this port ("COMn") and press Start as soon as the dialog is
    // shown, on the m_filePath set beforehand.
    CString m_startPort;
    BOOL m_startWhenShown = FALSE;
    // The demo device's port ("COMn"; empty for none): its entry in the port list says so, and
    // it is the port selected at the start when m_startPort names none.
    CString m_demoPort;
    // The SHA-256 (lower-case hex) Start insists on for the image it sends; empty for any. Any
    // other image is refused as a file that cannot be used, the two digests below the text.
    std::string m_expectSha256;

    // Selection (the handlers below call these).
    void FillPortList();
    void UpdatePortNumber();
    // The port list's tooltip: which adapter (or the demo device) the selected port is.
    void UpdatePortTip();
    CToolTipCtrl m_portTip;
    BOOL m_portTipAdded = FALSE;

  protected:
    HICON m_hIcon;

    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    // Enter and Escape do nothing while a run is in progress; the close box, Alt+F4 (SC_CLOSE)
    // and a WM_CLOSE sent by another program (a task manager, a shutdown) first stop the run as
    // Stop does, then end the dialog.
    void OnOK() override;
    void OnCancel() override;
    // Stop's first step: ends a running worker, serving its window calls meanwhile.
    void EndRunningWorker();
    BOOL PreTranslateMessage(MSG* msg) override;

    afx_msg void OnSysCommand(UINT id, LPARAM lParam);
    afx_msg void OnClose();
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
    afx_msg void OnRunMessage();
    DECLARE_MESSAGE_MAP()
};
