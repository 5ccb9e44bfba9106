// The class-library layer over user32: dialogs from compiled templates with their initialisation
// data and data exchange, the message maps and the dialog manager's defaults, window calls from a
// worker, the system menu, the string table, message boxes (with a detail), tooltips and the file
// dialog. Boxes and common dialogs are answered from hooks on this thread as soon as their loops
// run: nothing waits on a clock. The windows are read through the wide functions: the same tests
// run with the manifest's UTF-8 code page and without it, in one with no Chinese (1252).
//
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/afxdlgs.h"
#include "platform/afxwin.h"
#include "platform/message_detail.h"
#include "tests/windows/mfc/layer_test_res.h"

namespace {

std::string Utf8(const std::wstring& text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

std::wstring Utf16(const std::string& text) {
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// What the system itself holds as a window's text, in UTF-8.
std::string SystemText(HWND window) {
    wchar_t text[1024] = {};
    GetWindowTextW(window, text, 1024);
    return Utf8(text);
}

constexpr UINT kWorkerCommand = 0x7E01;
constexpr UINT kScriptCommand = 0x7E02;
constexpr WPARAM kAnswerMarker = 0x51A7;

class ScriptedDialog : public CDialog {
  public:
    ScriptedDialog() : CDialog(IDD_LAYER_TEST) {}

    CComboBox m_list;
    CEdit m_edit;
    CButton m_button;
    CProgressCtrl m_progress;
    CString m_text = "起始";
    int m_listIndex = 1;

    std::function<void(ScriptedDialog&)> onInit;
    std::function<void(ScriptedDialog&)> onOk;
    std::function<void(ScriptedDialog&)> onCommand;  // kScriptCommand, once the loop runs
    int clicks = 0;
    int sysCommands = 0;
    DWORD workerCommandThread = 0;

  protected:
    void DoDataExchange(CDataExchange* dx) override {
        CDialog::DoDataExchange(dx);
        DDX_Control(dx, IDC_TEST_LIST, m_list);
        DDX_Control(dx, IDC_TEST_EDIT, m_edit);
        DDX_Control(dx, IDC_TEST_BUTTON, m_button);
        DDX_Control(dx, IDC_TEST_PROGRESS, m_progress);
        DDX_Text(dx, IDC_TEST_EDIT, m_text);
        DDX_CBIndex(dx, IDC_TEST_LIST, m_listIndex);
    }
    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        if (onInit) {
            onInit(*this);
        }
        return TRUE;
    }
    void OnOK() override {
        if (onOk) {
            onOk(*this);
        }
        CDialog::OnOK();
    }
    afx_msg void OnButton() { ++clicks; }
    afx_msg void OnSysCommand(UINT id, LPARAM lParam) {
        ++sysCommands;
        CDialog::OnSysCommand(id, lParam);
    }
    afx_msg void OnWorkerCommand() { workerCommandThread = GetCurrentThreadId(); }
    afx_msg void OnScriptCommand() {
        if (onCommand) {
            onCommand(*this);
        }
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(ScriptedDialog, CDialog)
ON_BN_CLICKED(IDC_TEST_BUTTON, OnButton)
ON_WM_SYSCOMMAND()
ON_COMMAND(kWorkerCommand, OnWorkerCommand)
ON_COMMAND(kScriptCommand, OnScriptCommand)
END_MESSAGE_MAP()

std::vector<std::string> ListItems(const CComboBox& list) {
    std::vector<std::string> items;
    for (int i = 0; i < list.GetCount(); ++i) {
        CString text;
        list.GetLBText(i, text);
        items.push_back(text.str());
    }
    return items;
}

// Answers the next top-level window this thread makes (a message box, a common dialog): once its
// own loop takes the marker posted at its creation, `answer` runs on it.
class NextWindowAnswer {
  public:
    explicit NextWindowAnswer(std::function<void(HWND)> answer) {
        s_current = this;
        m_answer = std::move(answer);
        m_cbt = SetWindowsHookExA(WH_CBT, &Cbt, nullptr, GetCurrentThreadId());
        m_getMessage =
            SetWindowsHookExA(WH_GETMESSAGE, &GetMessageHook, nullptr, GetCurrentThreadId());
    }
    ~NextWindowAnswer() {
        UnhookWindowsHookEx(m_cbt);
        UnhookWindowsHookEx(m_getMessage);
        s_current = nullptr;
    }
    NextWindowAnswer(const NextWindowAnswer&) = delete;
    NextWindowAnswer& operator=(const NextWindowAnswer&) = delete;

    std::string caption;  // the window's caption when it was answered
    bool answered = false;

  private:
    static LRESULT CALLBACK Cbt(int code, WPARAM wParam, LPARAM lParam) {
        NextWindowAnswer* self = s_current;
        if (code == HCBT_CREATEWND && self != nullptr && self->m_window == nullptr) {
            const CREATESTRUCTA* cs = reinterpret_cast<CBT_CREATEWNDA*>(lParam)->lpcs;
            if (!(cs->style & WS_CHILD)) {
                self->m_window = reinterpret_cast<HWND>(wParam);
                PostMessageA(self->m_window, WM_NULL, kAnswerMarker, 0);
            }
        }
        return CallNextHookEx(nullptr, code, wParam, lParam);
    }
    static LRESULT CALLBACK GetMessageHook(int code, WPARAM wParam, LPARAM lParam) {
        NextWindowAnswer* self = s_current;
        auto* msg = reinterpret_cast<MSG*>(lParam);
        if (code == HC_ACTION && wParam == PM_REMOVE && self != nullptr && !self->answered &&
            msg->hwnd == self->m_window && msg->message == WM_NULL &&
            msg->wParam == kAnswerMarker) {
            self->answered = true;
            // A box takes its caption when it initialises, after its creation.
            self->caption = SystemText(self->m_window);
            self->m_answer(self->m_window);
        }
        return CallNextHookEx(nullptr, code, wParam, lParam);
    }

    static inline NextWindowAnswer* s_current = nullptr;
    std::function<void(HWND)> m_answer;
    HWND m_window = nullptr;
    HHOOK m_cbt = nullptr;
    HHOOK m_getMessage = nullptr;
};

std::string ModuleBaseName() {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string name = path;
    name.erase(0, name.find_last_of("\\/") + 1);
    return name.substr(0, name.find_last_of('.'));
}

// ---------------------------------------------------------------------------------------------

TEST(LayerDialog, TemplateInitialisationDataAndExchangeFillTheControls) {
    ScriptedDialog dialog;
    std::vector<std::string> list, sorted;
    int selected = -2;
    std::string edit, systemCaption, systemItem, systemEdit;
    HWND window = nullptr;
    dialog.onInit = [&](ScriptedDialog& d) {
        window = d.m_hWnd;
        list = ListItems(d.m_list);
        CComboBox* other = static_cast<CComboBox*>(d.GetDlgItem(IDC_TEST_SORTED));
        ASSERT_NE(other, nullptr);
        sorted = ListItems(*other);
        selected = d.m_list.GetCurSel();
        CString shown;
        d.m_edit.GetWindowText(shown);
        edit = shown.str();
        systemCaption = SystemText(d.m_hWnd);
        wchar_t item[64] = {};
        SendMessageW(d.m_list.m_hWnd, CB_GETLBTEXT, 2, reinterpret_cast<LPARAM>(item));
        systemItem = Utf8(item);
        d.m_edit.SetWindowText("新的");
        systemEdit = SystemText(d.m_edit.m_hWnd);
        d.m_list.SetCurSel(2);
        d.PostMessage(WM_COMMAND, IDOK, 0);
    };
    EXPECT_EQ(dialog.DoModal(), IDOK);
    // The 32-bit and the 16-bit "add a string", an odd length padded to a WORD, UTF-8 text.
    EXPECT_EQ(list, (std::vector<std::string>{"HV310", "AB", "帧率"}));
    EXPECT_EQ(sorted, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(selected, 1);
    EXPECT_EQ(edit, "起始");
    // What the system itself holds, read wide: the same texts, whatever the code page.
    EXPECT_EQ(systemCaption, "层测试");
    EXPECT_EQ(systemItem, "帧率");
    EXPECT_EQ(systemEdit, "新的");
    // OK took the controls back into the members; the window is gone and nothing names it.
    EXPECT_EQ(dialog.m_text, "新的");
    EXPECT_EQ(dialog.m_listIndex, 2);
    EXPECT_EQ(dialog.m_hWnd, nullptr);
    EXPECT_EQ(CWnd::FromHandlePermanent(window), nullptr);
}

// The build without the manifest's UTF-8 code page runs in another one (1252 under the test run):
// else its passing would prove nothing.
TEST(LayerCodePage, TheProcessRunsInTheCodePageItsBuildMeans) {
#ifdef QINTARA_LAYER_TEST_ANSI
    EXPECT_NE(GetACP(), static_cast<UINT>(CP_UTF8));
    std::printf("ANSI code page %u\n", GetACP());
#else
    EXPECT_EQ(GetACP(), static_cast<UINT>(CP_UTF8));
#endif
}

TEST(LayerDialog, MissingTemplateGivesMinusOne) {
    CDialog dialog(IDD_NO_SUCH_TEMPLATE);
    EXPECT_EQ(dialog.DoModal(), -1);
    EXPECT_EQ(dialog.m_hWnd, nullptr);
}

TEST(LayerDialog, MessagesReachTheMapsOnceAndTheDialogManagersDefaultsStillRun) {
    ScriptedDialog dialog;
    std::string caption;
    dialog.onInit = [&](ScriptedDialog& d) {
        // A click, then the close box: the map's handler passes it on to the default, which
        // ends the dialog through Cancel.
        d.PostMessage(WM_COMMAND, MAKEWPARAM(IDC_TEST_BUTTON, BN_CLICKED),
                      reinterpret_cast<LPARAM>(d.m_button.m_hWnd));
        d.PostMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
        // No map handles WM_GETTEXT: the default answers with the template's caption.
        CString shown;
        d.GetWindowText(shown);
        caption = shown.str();
    };
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    EXPECT_EQ(dialog.clicks, 1);
    EXPECT_EQ(dialog.sysCommands, 1);
    EXPECT_EQ(caption, "层测试");
}

TEST(LayerDialog, SystemMenuTakesAppendedItems) {
    ScriptedDialog dialog;
    int before = -1, after = -1;
    CString text;
    bool sameWrapper = false;
    dialog.onInit = [&](ScriptedDialog& d) {
        CMenu* menu = d.GetSystemMenu(FALSE);
        ASSERT_NE(menu, nullptr);
        before = menu->GetMenuItemCount();
        menu->AppendMenu(MF_SEPARATOR);
        menu->AppendMenu(MF_STRING, 0x0010, "关于(&A)...");
        after = menu->GetMenuItemCount();
        menu->GetMenuString(0x0010, text, MF_BYCOMMAND);
        sameWrapper = d.GetSystemMenu(FALSE) == menu;
        d.EndDialog(IDOK);
    };
    EXPECT_EQ(dialog.DoModal(), IDOK);
    EXPECT_GT(before, 0);
    EXPECT_EQ(after, before + 2);
    EXPECT_EQ(text, "关于(&A)...");
    EXPECT_TRUE(sameWrapper);
}

UINT WorkerCalls(LPVOID param) {
    auto* d = static_cast<ScriptedDialog*>(param);
    d->m_button.EnableWindow(FALSE);
    d->m_button.SetWindowText("停止");
    d->m_progress.SendMessage(PBM_SETPOS, 42, 0);
    d->SendMessage(WM_COMMAND, kWorkerCommand, 0);
    d->PostMessage(WM_COMMAND, IDOK, 0);
    return 7;
}

TEST(LayerDialog, WorkerWindowCallsAreCarriedOutForItByTheDialogsThread) {
    ScriptedDialog dialog;
    CWinThread* worker = nullptr;
    BOOL enabled = TRUE;
    CString text;
    int position = -1;
    dialog.onInit = [&](ScriptedDialog& d) {
        worker = AfxBeginThread(WorkerCalls, &d, THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
        ASSERT_NE(worker, nullptr);
        worker->m_bAutoDelete = FALSE;
        worker->ResumeThread();
    };
    dialog.onOk = [&](ScriptedDialog& d) {
        enabled = d.m_button.IsWindowEnabled();
        d.m_button.GetWindowText(text);
        position = d.m_progress.GetPos();
    };
    EXPECT_EQ(dialog.DoModal(), IDOK);
    ASSERT_NE(worker, nullptr);
    ASSERT_EQ(WaitForSingleObject(worker->m_hThread, 60000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(worker->m_hThread, &code);
    delete worker;
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(dialog.workerCommandThread, GetCurrentThreadId());
    EXPECT_FALSE(enabled);
    EXPECT_EQ(text, "停止");
    EXPECT_EQ(position, 42);
}

TEST(LayerStrings, LoadStringReadsTheModulesTableAsUtf8) {
    CString text = "之前";
    EXPECT_TRUE(text.LoadString(IDS_LAYER_TEST));
    EXPECT_EQ(text, "关于层测试(&A)...");
    EXPECT_FALSE(text.LoadString(IDS_LAYER_TEST + 50));
    EXPECT_TRUE(text.IsEmpty());
}

TEST(LayerMessageBox, CaptionIsTheApplicationsNameAndTheAnswerComesBack) {
    struct Case {
        const char* appExe;  // null: no application object
        std::string caption;
    };
    const Case cases[] = {{nullptr, ModuleBaseName()}, {"C:\\某处\\命名.exe", "命名"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caption);
        std::unique_ptr<CWinApp> app;
        if (c.appExe != nullptr) {
            app = std::make_unique<CWinApp>();
            AfxSetExecutableName(c.appExe);
        }
        NextWindowAnswer answer([](HWND box) { PostMessageA(box, WM_COMMAND, IDCANCEL, 0); });
        EXPECT_EQ(AfxMessageBox("正文", MB_OKCANCEL), IDCANCEL);
        EXPECT_TRUE(answer.answered);
        EXPECT_EQ(answer.caption, c.caption);
    }
}

TEST(LayerMessageBox, DetailStandsOnLinesOfItsOwnBelowTheText) {
    struct Case {
        const char* name;
        bool afx;  // AfxMessageBoxWithDetail, else MessageBoxWithDetail with its own caption
        const char* detail;
        std::string text;
        std::string caption;
    };
    const Case cases[] = {
        {"no detail", true, nullptr, "正文", ModuleBaseName()},
        {"empty detail", true, "", "正文", ModuleBaseName()},
        {"a reason", true, "端口被占用\n(进程 42)", "正文\n\n端口被占用\n(进程 42)",
         ModuleBaseName()},
        {"own caption", false, "原因", "正文\n\n原因", "标题"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        NextWindowAnswer answer([&text](HWND box) {
            // The box's text is its static control of id 0xFFFF, on Windows and under wine.
            text = SystemText(GetDlgItem(box, 0xFFFF));
            PostMessageA(box, WM_COMMAND, IDRETRY, 0);
        });
        const int result =
            c.afx ? qplat::AfxMessageBoxWithDetail("正文", c.detail, MB_RETRYCANCEL)
                  : qplat::MessageBoxWithDetail(nullptr, "正文", c.detail, "标题", MB_RETRYCANCEL);
        EXPECT_EQ(result, IDRETRY);
        EXPECT_TRUE(answer.answered);
        EXPECT_EQ(answer.caption, c.caption);
        EXPECT_EQ(text, c.text);
    }
}

RECT WindowRect(HWND window) {
    RECT rect{};
    GetWindowRect(window, &rect);
    return rect;
}

RECT WorkAreaOf(HWND window) {
    MONITORINFO info{};
    info.cbSize = sizeof info;
    GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &info);
    return info.rcWork;
}

void ExpectCentredOver(const RECT& inner, const RECT& outer) {
    EXPECT_LE(std::abs((inner.left + inner.right) - (outer.left + outer.right)), 2)
        << inner.left << " in " << outer.left << ".." << outer.right;
    EXPECT_LE(std::abs((inner.top + inner.bottom) - (outer.top + outer.bottom)), 2)
        << inner.top << " in " << outer.top << ".." << outer.bottom;
}

void MoveTo(HWND window, LONG x, LONG y) {
    SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// A template at 0,0 leaves the place to the system: the layer opens it centred on the work area,
// and one it owns centred over it wherever it has been moved, kept within the work area; a
// dialog that placed itself while it initialised stays where it put itself.
TEST(LayerPlacement, DialogsOpenCentredOnTheWorkAreaOrOverTheirOwner) {
    ScriptedDialog outer;
    RECT opened{}, area{};
    struct Seen {
        const char* name;
        RECT owner;
        RECT inner;
    };
    std::vector<Seen> seen;
    RECT placedItself{};
    POINT placedAt{};
    outer.onInit = [](ScriptedDialog& d) { d.PostMessage(WM_COMMAND, kScriptCommand, 0); };
    outer.onCommand = [&](ScriptedDialog& d) {
        // The template is not visible: the modal loop shows it once idle, after this command.
        d.ShowWindow(SW_SHOWNORMAL);
        opened = WindowRect(d.m_hWnd);
        area = WorkAreaOf(d.m_hWnd);
        const LONG width = opened.right - opened.left;
        const struct {
            const char* name;
            LONG x, y;
        } moves[] = {
            {"where it opened", opened.left, opened.top},
            {"moved up and left", area.left + 20, area.top + 30},
            {"half off the right edge", area.right - width / 3, area.top + 40},
        };
        for (const auto& move : moves) {
            MoveTo(d.m_hWnd, move.x, move.y);
            ScriptedDialog inner;
            inner.m_pParentWnd = &d;
            RECT innerRect{};
            inner.onInit = [](ScriptedDialog& i) { i.PostMessage(WM_COMMAND, IDOK, 0); };
            inner.onOk = [&](ScriptedDialog& i) { innerRect = WindowRect(i.m_hWnd); };
            EXPECT_EQ(inner.DoModal(), IDOK);
            seen.push_back({move.name, WindowRect(d.m_hWnd), innerRect});
        }
        ScriptedDialog self;
        self.m_pParentWnd = &d;
        placedAt = {area.left + 10, area.top + 15};
        self.onInit = [&](ScriptedDialog& i) {
            MoveTo(i.m_hWnd, placedAt.x, placedAt.y);
            i.PostMessage(WM_COMMAND, IDOK, 0);
        };
        self.onOk = [&](ScriptedDialog& i) { placedItself = WindowRect(i.m_hWnd); };
        EXPECT_EQ(self.DoModal(), IDOK);
        d.EndDialog(IDOK);
    };
    EXPECT_EQ(outer.DoModal(), IDOK);
    ExpectCentredOver(opened, area);
    ASSERT_EQ(seen.size(), 3u);
    for (const Seen& s : seen) {
        SCOPED_TRACE(s.name);
        if (s.owner.right <= area.right) {
            ExpectCentredOver(s.inner, s.owner);
        } else {
            EXPECT_EQ(s.inner.right, area.right);
            EXPECT_GE(s.inner.left, area.left);
        }
    }
    EXPECT_EQ(placedItself.left, placedAt.x);
    EXPECT_EQ(placedItself.top, placedAt.y);
}

// A box stands over the window that owns it; one without an owner stands in the middle of the
// work area and holds the whole program while it shows, not only a window.
TEST(LayerPlacement, BoxesStandOverTheirOwnerAndOneWithoutAnOwnerHoldsTheProgram) {
    ScriptedDialog dialog;
    struct Seen {
        RECT box{};
        BOOL ownerEnabled = TRUE;
        BOOL answered = FALSE;
    } owned, ownerless;
    RECT ownerRect{}, area{};
    BOOL enabledAfter = FALSE;
    dialog.onInit = [](ScriptedDialog& d) { d.PostMessage(WM_COMMAND, kScriptCommand, 0); };
    dialog.onCommand = [&](ScriptedDialog& d) {
        d.ShowWindow(SW_SHOWNORMAL);
        area = WorkAreaOf(d.m_hWnd);
        MoveTo(d.m_hWnd, area.left + 30, area.top + 40);
        ownerRect = WindowRect(d.m_hWnd);
        for (Seen* s : {&owned, &ownerless}) {
            NextWindowAnswer answer([&](HWND box) {
                s->box = WindowRect(box);
                s->ownerEnabled = IsWindowEnabled(d.m_hWnd);
                PostMessageA(box, WM_COMMAND, IDOK, 0);
            });
            qplat::MessageBoxWithDetail(s == &owned ? d.m_hWnd : nullptr, "正文", nullptr, "",
                                        MB_OK);
            s->answered = answer.answered;
        }
        enabledAfter = IsWindowEnabled(d.m_hWnd);
        d.EndDialog(IDOK);
    };
    EXPECT_EQ(dialog.DoModal(), IDOK);
    EXPECT_TRUE(owned.answered);
    EXPECT_TRUE(ownerless.answered);
    ExpectCentredOver(owned.box, ownerRect);
    ExpectCentredOver(ownerless.box, area);
    EXPECT_FALSE(owned.ownerEnabled);
    EXPECT_FALSE(ownerless.ownerEnabled);
    EXPECT_TRUE(enabledAfter);
}

// What comctl32's control holds for a tool: its text and how many tools it has.
int ToolCount(const CToolTipCtrl& tip) {
    return static_cast<int>(SendMessageA(tip.m_hWnd, TTM_GETTOOLCOUNT, 0, 0));
}

std::string TipText(const CToolTipCtrl& tip, CWnd* tool) {
    CString text;
    tip.GetText(text, tool);
    return text.str();
}

TEST(LayerToolTip, ToolsKeepTheirTextsUntilChangedOrRemoved) {
    ScriptedDialog dialog;
    CToolTipCtrl tip;
    // Longer than one read of the control's text, in characters of three bytes, over lines.
    std::string longText;
    for (int i = 0; i < 60; ++i) {
        longText += "端口说明\n";
    }
    struct Seen {
        BOOL created = FALSE, createdTwice = TRUE, added = FALSE, addedAgain = FALSE;
        std::string first, second, updated, inactive, removed, other;
        int countAfterAddingTwice = -1, countAfterRemoving = -1;
    } seen;
    dialog.onInit = [&](ScriptedDialog& d) {
        seen.created = tip.Create(&d);
        seen.createdTwice = tip.Create(&d);
        seen.added = tip.AddTool(&d.m_list, "甲");
        seen.first = TipText(tip, &d.m_list);
        seen.addedAgain = tip.AddTool(&d.m_list, "乙");
        seen.second = TipText(tip, &d.m_list);
        seen.countAfterAddingTwice = ToolCount(tip);
        tip.UpdateTipText(longText.c_str(), &d.m_list);
        seen.updated = TipText(tip, &d.m_list);
        tip.Activate(FALSE);
        seen.inactive = TipText(tip, &d.m_list);
        tip.Activate(TRUE);
        seen.other = TipText(tip, &d.m_button);
        tip.DelTool(&d.m_list);
        seen.removed = TipText(tip, &d.m_list);
        seen.countAfterRemoving = ToolCount(tip);
        d.EndDialog(IDOK);
    };
    EXPECT_EQ(dialog.DoModal(), IDOK);
    EXPECT_TRUE(seen.created);
    EXPECT_FALSE(seen.createdTwice);
    EXPECT_TRUE(seen.added);
    EXPECT_EQ(seen.first, "甲");
    // A tool added again takes the new text and stays one tool.
    EXPECT_TRUE(seen.addedAgain);
    EXPECT_EQ(seen.second, "乙");
    EXPECT_EQ(seen.countAfterAddingTwice, 1);
    EXPECT_EQ(seen.updated, longText);
    EXPECT_EQ(seen.inactive, longText);
    EXPECT_EQ(seen.other, "");
    EXPECT_EQ(seen.removed, "");
    EXPECT_EQ(seen.countAfterRemoving, 0);
}

TEST(LayerToolTip, WithoutItsWindowNothingIsAdded) {
    CToolTipCtrl tip;
    CWnd none;
    EXPECT_FALSE(tip.Create(nullptr));
    EXPECT_FALSE(tip.Create(&none));
    EXPECT_FALSE(tip.AddTool(&none, "甲"));
    CString text = "之前";
    tip.GetText(text, &none);
    EXPECT_TRUE(text.IsEmpty());
}

// The file name box of the common dialog: a combo box in the explorer style, an edit before it.
void TypeFileName(HWND dialog, const std::string& path) {
    HWND box = GetDlgItem(dialog, 0x047C);
    if (box == nullptr) {
        box = GetDlgItem(dialog, 0x0480);
    }
    SetWindowTextW(box, Utf16(path).c_str());
}

std::vector<std::string> FilterDescriptions(HWND dialog) {
    std::vector<std::string> out;
    HWND types = GetDlgItem(dialog, 0x0470);
    const int n = static_cast<int>(SendMessageA(types, CB_GETCOUNT, 0, 0));
    for (int i = 0; i < n; ++i) {
        wchar_t text[256] = {};
        SendMessageW(types, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
        out.push_back(Utf8(text));
    }
    return out;
}

class LayerFileDialog : public ::testing::Test {
  protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temp);
        // A Chinese folder and name: chosen and given back whatever the ANSI code page.
        m_dir = Utf8(temp) + "层测试-" + std::to_string(GetCurrentProcessId());
        CreateDirectoryW(Utf16(m_dir).c_str(), nullptr);
        m_file = m_dir + "\\固件.bin";
        HANDLE h = CreateFileW(Utf16(m_file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0,
                               nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << m_file << ": error " << GetLastError();
        CloseHandle(h);
    }
    void TearDown() override {
        DeleteFileW(Utf16(m_file).c_str());
        RemoveDirectoryW(Utf16(m_dir).c_str());
    }
    std::string m_dir;
    std::string m_file;
};

TEST_F(LayerFileDialog, OffersTheFilterListAndGivesTheChosenPath) {
    CFileDialog dialog(TRUE, nullptr, nullptr, OFN_HIDEREADONLY,
                       "bin文件(*.bin)|*.bin|全部文件(*.*)|*.*||");
    std::vector<std::string> filters;
    NextWindowAnswer answer([&](HWND box) {
        filters = FilterDescriptions(box);
        TypeFileName(box, m_file);
        PostMessageA(box, WM_COMMAND, IDOK, 0);
    });
    EXPECT_EQ(dialog.DoModal(), IDOK);
    EXPECT_EQ(filters, (std::vector<std::string>{"bin文件(*.bin)", "全部文件(*.*)"}));
    EXPECT_EQ(CompareStringOrdinal(Utf16(dialog.GetPathName().str()).c_str(), -1,
                                   Utf16(m_file).c_str(), -1, TRUE),
              CSTR_EQUAL)
        << dialog.GetPathName().str() << " is not " << m_file;
    // The path names the file: it opens by its wide name.
    HANDLE chosen = CreateFileW(Utf16(dialog.GetPathName().str()).c_str(), GENERIC_READ,
                                FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(chosen, INVALID_HANDLE_VALUE);
    if (chosen != INVALID_HANDLE_VALUE) {
        CloseHandle(chosen);
    }
    EXPECT_EQ(dialog.GetFileName(), "固件.bin");
    EXPECT_EQ(dialog.GetFileExt(), "bin");
}

TEST_F(LayerFileDialog, CancelLeavesNoPath) {
    CFileDialog dialog(TRUE, nullptr, nullptr, OFN_HIDEREADONLY, "全部文件(*.*)|*.*||");
    NextWindowAnswer answer([](HWND box) { PostMessageA(box, WM_COMMAND, IDCANCEL, 0); });
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    EXPECT_TRUE(dialog.GetPathName().IsEmpty());
}

}  // namespace
