// The main dialog: construction, initialisation, painting, the system menu, and the selection of
// port, baud rate, model and file.
#include "ui/UpgradeDlg.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "image/ImageFile.h"
#include "platform/afxdlgs.h"
#include "platform/message_detail.h"
#include "platform/shellapi.h"
#include "platform/winreg.h"
#include "protocol/UpgradeGlobals.h"
#include "ui/AboutDlg.h"
#include "ui/UpgradeThread.h"

CWinThread* g_upgradeThread = nullptr;

const CString g_baudRateNames[BAUD_RATE_COUNT] = {"115200", "57600", "38400", "19200", "9600"};

namespace {

bool WorkerRuns() {
    return g_upgradeThread != nullptr &&
           WaitForSingleObject(g_upgradeThread->m_hThread, 0) == WAIT_TIMEOUT;
}

}  // namespace

CUpgradeDlg::CUpgradeDlg(CWnd* parent)
    : CDialog(CUpgradeDlg::IDD, parent), m_baudIndex(-1), m_modelIndex(-1) {
    m_port.m_options = PORT_EVENT_THREAD | PORT_OVERLAPPED;
    m_hIcon = AfxGetApp()->LoadIcon(IDR_MAINFRAME);
}

CUpgradeDlg::~CUpgradeDlg() {
    // The dialog's end has stopped a run already; this covers a dialog ended some other way. The
    // worker uses this object, so it must be gone before the members are.
    EndRunningWorker();
    delete g_upgradeThread;
    g_upgradeThread = nullptr;
}

void CUpgradeDlg::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_BROWSE, m_browseButton);
    DDX_Control(dx, IDC_UPGRADE, m_upgradeButton);
    DDX_Control(dx, IDC_PROGRESS, m_progress);
    DDX_Control(dx, IDC_PORT, m_portCombo);
    DDX_Text(dx, IDC_FILE_PATH, m_filePath);
    DDX_CBIndex(dx, IDC_BAUD_RATE, m_baudIndex);
    DDX_CBIndex(dx, IDC_MODEL, m_modelIndex);
}

BEGIN_MESSAGE_MAP(CUpgradeDlg, CDialog)
ON_WM_SYSCOMMAND()
ON_WM_CLOSE()
ON_WM_PAINT()
ON_WM_QUERYDRAGICON()
ON_CBN_SELCHANGE(IDC_PORT, OnSelchangePort)
ON_CBN_SELCHANGE(IDC_BAUD_RATE, OnSelchangeBaudRate)
ON_CBN_DROPDOWN(IDC_PORT, OnDropdownPort)
ON_CBN_SELCHANGE(IDC_MODEL, OnSelchangeModel)
ON_BN_CLICKED(IDC_BROWSE, OnBrowse)
ON_BN_CLICKED(IDC_UPGRADE, OnUpgrade)
ON_WM_DROPFILES()
ON_BN_CLICKED(IDC_STOP, OnStop)
ON_COMMAND(ID_RUN_MESSAGE, OnRunMessage)
END_MESSAGE_MAP()

BOOL CUpgradeDlg::OnInitDialog() {
    CDialog::OnInitDialog();

    // The About item at the end of the system menu.
    if (CMenu* sysMenu = GetSystemMenu(FALSE)) {
        CString aboutMenu;
        aboutMenu.LoadString(IDS_ABOUTBOX);
        if (!aboutMenu.IsEmpty()) {
            sysMenu->AppendMenu(MF_SEPARATOR);
            sysMenu->AppendMenu(MF_STRING, IDM_ABOUTBOX, aboutMenu);
        }
    }

    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);

    FillPortList();
    m_port.m_options = PORT_OVERLAPPED;
    m_port.m_notifyWnd = m_hWnd;

    for (const CString& name : g_baudRateNames) {
        SendDlgItemMessage(IDC_BAUD_RATE, CB_ADDSTRING, 0,
                           reinterpret_cast<LPARAM>(name.GetString()));
    }

    m_modelIndex = 2;
    m_baudIndex = 1;
    g_imageLength = 0;
    std::memset(g_image, 0, sizeof g_image);
    UpdateData(FALSE);
    g_baudRate = std::atoi(g_baudRateNames[m_baudIndex]);
    UpdatePortNumber();
    const CString& startPort = m_startPort.IsEmpty() ? m_demoPort : m_startPort;
    if (!startPort.IsEmpty()) {
        // The demo device's entry carries its mark after the name.
        for (int index = 0; index < m_portCombo.GetCount(); ++index) {
            CString text;
            m_portCombo.GetLBText(index, text);
            if (PortNameOf(text) == startPort) {
                m_portCombo.SendMessage(CB_SETCURSEL, static_cast<WPARAM>(index), 0);
                UpdatePortNumber();
                break;
            }
        }
    }
    if (m_startWhenShown) {
        PostMessage(WM_COMMAND, MAKEWPARAM(IDC_UPGRADE, BN_CLICKED),
                    reinterpret_cast<LPARAM>(m_upgradeButton.m_hWnd));
    }
    return TRUE;
}

void CUpgradeDlg::OnSysCommand(UINT id, LPARAM lParam) {
    if ((id & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg about;
        about.DoModal();
    } else {
        // SC_CLOSE (the close box, Alt+F4) goes on as WM_CLOSE, to OnClose.
        CDialog::OnSysCommand(id, lParam);
    }
}

void CUpgradeDlg::OnClose() {
    // Closing the window is meant, by the close box, Alt+F4 or a WM_CLOSE of another program: a
    // run in progress is stopped as Stop does, so that the worker is gone before the dialog and
    // its port are torn down; then the close goes on to Cancel as always.
    if (WorkerRuns()) {
        OnStop();
    }
    CDialog::OnClose();
}

void CUpgradeDlg::OnPaint() {
    if (IsIconic()) {
        CPaintDC dc(this);
        SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
        const int cxIcon = GetSystemMetrics(SM_CXICON);
        const int cyIcon = GetSystemMetrics(SM_CYICON);
        CRect rect;
        GetClientRect(&rect);
        const int x = (rect.Width() - cxIcon + 1) / 2;
        const int y = (rect.Height() - cyIcon + 1) / 2;
        dc.DrawIcon(x, y, m_hIcon);
    } else {
        CDialog::OnPaint();
    }
}

HCURSOR CUpgradeDlg::OnQueryDragIcon() {
    return static_cast<HCURSOR>(m_hIcon);
}

CString PortNameOf(const CString& entry) {
    const int space = entry.Find(' ');
    return space < 0 ? entry : entry.Left(space);
}

void CUpgradeDlg::FillPortList() {
    m_portCombo.ResetContent();
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) ==
        ERROR_SUCCESS) {
        char name[256];
        BYTE data[256];
        for (DWORD index = 0; index < 0x7FFF; ++index) {
            DWORD nameSize = sizeof name;
            DWORD dataSize = sizeof data;
            if (RegEnumValue(key, index, name, &nameSize, nullptr, nullptr, data, &dataSize) !=
                ERROR_SUCCESS) {
                break;
            }
            if (data[0] != 0) {
                data[sizeof data - 1] = 0;  // the data is text; keep it terminated
                const CString name = reinterpret_cast<const char*>(data);
                // The demo device is told apart from a real port of the machine.
                m_portCombo.AddString(
                    !m_demoPort.IsEmpty() && name == m_demoPort ? name + kDemoEntryMark : name);
            }
        }
        RegCloseKey(key);
    }
    m_portCombo.SetCurSel(0);
}

void CUpgradeDlg::UpdatePortNumber() {
    UpdatePortTip();
    const int selected = m_portCombo.GetCurSel();
    if (selected == CB_ERR) {
        g_portNumber = 0;
        return;
    }
    CString text;
    m_portCombo.GetLBText(selected, text);
    g_portNumber = text.GetLength() > 3 ? std::atoi(text.Mid(3)) : 0;
}

void CUpgradeDlg::OnSelchangePort() {
    UpdatePortNumber();
}

void CUpgradeDlg::OnSelchangeBaudRate() {
    UpdateData(TRUE);
    if (m_baudIndex >= 0 && m_baudIndex < BAUD_RATE_COUNT) {
        g_baudRate = std::atoi(g_baudRateNames[m_baudIndex]);
    }
}

void CUpgradeDlg::OnDropdownPort() {
    FillPortList();
    UpdatePortNumber();
}

void CUpgradeDlg::OnSelchangeModel() {
    UpdateData(TRUE);
}

void CUpgradeDlg::OnBrowse() {
    // The binary files first, as ever; then the record files firmware builds also write, which
    // Start reads as the image they describe.
    CFileDialog dialog(TRUE, nullptr, nullptr, OFN_HIDEREADONLY,
                       "bin文件(*.bin)|*.bin|"
                       "hex/s19文件(*.hex;*.s19;*.srec;*.mot)|*.hex;*.s19;*.srec;*.mot|"
                       "全部文件(*.*)|*.*||");
    if (dialog.DoModal() == IDOK) {
        m_filePath = dialog.GetPathName();
        UpdateData(FALSE);
    }
}

void CUpgradeDlg::OnDropFiles(HDROP drop) {
    // The whole path of the first item, however long: a path cut short could name another file.
    const UINT length = DragQueryFile(drop, 0, nullptr, 0);
    std::vector<char> path(static_cast<std::size_t>(length) + 1, '\0');
    DragQueryFile(drop, 0, path.data(), length + 1);
    DragFinish(drop);
    m_filePath = path.data();
    UpdateData(FALSE);
}

// The Upgrade and Stop commands.

void CUpgradeDlg::OnUpgrade() {
    // In the moments before a worker disables this button a second click can come: the run in
    // progress goes on and the click does nothing.
    if (WorkerRuns()) {
        return;
    }
    // What goes to the device is the file the window shows: a path typed into the edit, or an
    // edited browsed one, is taken now as a selection change takes it.
    if (CWnd* edit = GetDlgItem(IDC_FILE_PATH)) {
        edit->GetWindowText(m_filePath);
    }
    m_progress.SendMessage(PBM_SETPOS, 0, 0);
    if (m_filePath.IsEmpty()) {
        AfxMessageBox(kChooseFileText, MB_OK);
        return;
    }
    // A record file that cannot be used says why (its line, its span) below the box's text.
    ImageFileInfo image;
    switch (LoadImageFile(m_filePath, &image, ImageReading::kByContent, m_expectSha256)) {
        case ImageLoadResult::kLoaded:
            break;
        case ImageLoadResult::kCannotOpen:
            // No owner, as the system's own box: the layer keeps it modal for the whole program.
            qplat::MessageBoxWithDetail(nullptr, kOpenFileFailedText, image.reason.c_str(), "",
                                        MB_OK);
            return;
        case ImageLoadResult::kTooLarge:
            qplat::AfxMessageBoxWithDetail(kFileTooLargeText, image.reason.c_str(), MB_OK);
            return;
    }
    // The previous worker has ended; its object was kept for Stop until now.
    delete g_upgradeThread;
    g_upgradeThread = nullptr;
    m_upgradeStop.Arm();
    // Created suspended only to keep the object past the thread's end; it runs at once.
    CWinThread* thread = AfxBeginThread(UpgradeThreadProc, this, THREAD_PRIORITY_NORMAL, 0,
                                        CREATE_SUSPENDED, nullptr);
    if (thread == nullptr) {
        return;
    }
    thread->m_bAutoDelete = FALSE;
    g_upgradeThread = thread;
    thread->ResumeThread();
}

void CUpgradeDlg::EndRunningWorker() {
    if (WorkerRuns()) {
        EndUpgradeRun(m_upgradeStop, m_port, g_upgradeThread->m_hThread);
    }
}

void CUpgradeDlg::OnStop() {
    EndRunningWorker();
    m_progress.SendMessage(PBM_SETPOS, 0, 0);
    m_upgradeButton.SetWindowText("升级(&S)");
    m_browseButton.EnableWindow(TRUE);
    m_upgradeButton.EnableWindow(TRUE);
    if (m_port.m_hPort != INVALID_HANDLE_VALUE) {
        m_upgradeStop.ClosePort(m_port);
    }
}

void CUpgradeDlg::OnOK() {
    // Enter is too easily pressed to cut a firmware write short (a device left with part of an
    // image may no longer boot): during a run it does nothing.
    if (WorkerRuns()) {
        return;
    }
    CDialog::OnOK();
}

void CUpgradeDlg::OnCancel() {
    // Escape likewise; the close box and Alt+F4 stop the run first (OnClose) and end here.
    if (WorkerRuns()) {
        return;
    }
    CDialog::OnCancel();
}

void CUpgradeDlg::OnRunMessage() {
    if (!m_upgradeStop.IsRequested()) {
        qplat::AfxMessageBoxWithDetail(m_runMessage, m_runDetail, MB_OK);
    }
}
