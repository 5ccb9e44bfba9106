// The main dialog: start-up state, selection, drops, the file dialog, the system menu, the
// dialog's keys, and calls from a worker thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QComboBox>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFontInfo>
#include <QLabel>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScreen>
#include <QTest>
#include <QUrl>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/afxdlgs.h"
#include "platform/devmap.h"
#include "platform/linux/mfc/native.h"
#include "platform/linux/registry/testing.h"
#include "platform/ui_hooks.h"
#include "protocol/UpgradeGlobals.h"
#include "tests/ui/DialogTestSupport.h"

namespace {

// Runs the dialog under RunModal, whose callback acts while the dialog is up, and compares its
// controls, its members and the g_ variables with what the step should have left there. Before
// that, tests choose where the port list comes from, either ports registered in the device map or
// a substitute set of registry values, and may install hooks that answer the file dialog or the
// message box. These settings outlive a single test, so TearDown takes them back; port numbers are
// remembered in registered_ for that purpose. Key presses and sent events stand for the user, and
// later tests call the controls from a worker thread.
class UpgradeDlgTest : public ::testing::Test {
  protected:
    // std::nullopt drops the substitute registry values, so the next test reads the device map
    // again, and empty hooks bring back the real dialogs. Without this, one test's ports or canned
    // answers would leak into the next.
    void TearDown() override {
        qplat::registry::SetSerialCommForTesting(std::nullopt);
        qplat::SetMessageBoxHook({});
        qplat::SetFileDialogHook({});
        // The identifier must be built exactly as AddPort builds it, since both the number and the
        // string are handed back to undo a registration.
        for (int n : registered_) {
            qplat::devmap::UnregisterVirtual(n, "virtual:ui-test-" + std::to_string(n));
        }
    }
    // The registration must yield the very number asked for, because tests expect fixed names such
    // as COM4. On a mismatch ASSERT_EQ leaves this helper before push_back, so TearDown does not
    // try to unregister a port that was never obtained under that number. It may also be called
    // while a dialog is open, to imitate a port that arrives later.
    void AddPort(int number) {
        ASSERT_EQ(
            qplat::devmap::RegisterVirtual(number, "virtual:ui-test-" + std::to_string(number)),
            number);
        registered_.push_back(number);
    }
    // Returns the entries in list order. It works through the wrapper already bound to the
    // control, so it is meant for use inside the RunModal callback, once the dialog has attached
    // its port combo.
    std::vector<std::string> PortEntries(HWND dialog) {
        HWND combo = GetDlgItem(dialog, IDC_PORT);
        std::vector<std::string> out;
        CComboBox* list = static_cast<CComboBox*>(CWnd::FromHandlePermanent(combo));
        for (int i = 0; i < list->GetCount(); ++i) {
            CString text;
            list->GetLBText(i, text);
            out.push_back(text.str());
        }
        return out;
    }
    std::vector<int> registered_;
};

TEST_F(UpgradeDlgTest, StartsFromTheDefaults) {
    // Left-overs of an earlier run must not survive initialisation.
    std::memset(g_image, 0xA5, sizeof g_image);
    // Like the 0xA5 fill, these values differ from the ones expected after start-up (length 0,
    // rate 57600), so an initialisation that skipped one of them would show.
    g_imageLength = 1234;
    g_baudRate = 1;
    AddPort(4);
    TestDlg dlg;
    RunModal(dlg, [&] {
        HWND h = dlg.m_hWnd;
        EXPECT_EQ(WindowText(h), "Qintara升级V1.7    (qintara.example)");
        EXPECT_EQ(WindowText(GetDlgItem(h, IDC_BAUD_RATE)), "57600");
        EXPECT_EQ(g_baudRate.load(), 57600);
        // Indexes count from zero in the list checked further down: 115200 is 0 and 57600 is 1, so
        // index, text and rate all describe the same entry.
        EXPECT_EQ(dlg.m_baudIndex, 1);
        EXPECT_EQ(WindowText(GetDlgItem(h, IDC_MODEL)), "Orvik");
        EXPECT_EQ(dlg.m_modelIndex, 2);
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(h, IDC_MODEL)));
        EXPECT_EQ(SendMessageA(GetDlgItem(h, IDC_MODEL), CB_GETCOUNT, 0, 0), 3);
        EXPECT_EQ(WindowText(GetDlgItem(h, IDC_FILE_PATH)), "");
        EXPECT_TRUE(dlg.m_filePath.IsEmpty());
        EXPECT_EQ(dlg.m_progress.GetPos(), 0);
        EXPECT_EQ(g_imageLength, 0u);
        EXPECT_TRUE(
            std::all_of(g_image, g_image + IMAGE_BUFFER_SIZE, [](BYTE b) { return b == 0; }));
        EXPECT_EQ(GetFocus(), GetDlgItem(h, IDC_BROWSE));
        // COM4 is the sole port added, so it is entry zero, and the digits after "COM" give 4.
        EXPECT_EQ(g_portNumber.load(), 4);

        // The control wrappers are bound to their controls.
        EXPECT_EQ(dlg.m_browseButton.m_hWnd, GetDlgItem(h, IDC_BROWSE));
        EXPECT_EQ(dlg.m_upgradeButton.m_hWnd, GetDlgItem(h, IDC_UPGRADE));
        EXPECT_EQ(dlg.m_progress.m_hWnd, GetDlgItem(h, IDC_PROGRESS));
        EXPECT_EQ(dlg.m_portCombo.m_hWnd, GetDlgItem(h, IDC_PORT));
        EXPECT_EQ(dlg.m_port.m_options, static_cast<DWORD>(PORT_OVERLAPPED));
        EXPECT_EQ(dlg.m_port.m_notifyWnd, h);

        // The baud list, in its order.
        std::vector<std::string> bauds;
        // A temporary wrapper for reading the list by index. Between Attach and Detach there are
        // only EXPECT checks, which carry on after a failure, so the Detach is always reached.
        CComboBox baudList;
        ASSERT_TRUE(baudList.Attach(GetDlgItem(h, IDC_BAUD_RATE)));
        CComboBox* baud = &baudList;
        for (int i = 0; i < 5; ++i) {
            CString t;
            baud->GetLBText(i, t);
            bauds.push_back(t.str());
        }
        EXPECT_EQ(bauds, (std::vector<std::string>{"115200", "57600", "38400", "19200", "9600"}));
        EXPECT_EQ(baud->GetCount(), 5);
        // In MFC a wrapper destroyed while still attached takes its window with it, so the
        // dialog's control must be released before baudList goes out of scope.
        baudList.Detach();

        // Icons, and the system menu's last two items.
        ASSERT_NE(dlg.Icon(), nullptr);
        EXPECT_EQ(dlg.GetIcon(TRUE), dlg.Icon());
        EXPECT_EQ(dlg.GetIcon(FALSE), dlg.Icon());
        EXPECT_EQ(reinterpret_cast<HICON>(dlg.SendMessage(WM_QUERYDRAGICON)), dlg.Icon());
        CMenu* menu = dlg.GetSystemMenu(FALSE);
        ASSERT_NE(menu, nullptr);
        const int n = menu->GetMenuItemCount();
        // Guards the positions used next: with fewer than two items, n - 2 would be negative.
        ASSERT_GE(n, 2);
        EXPECT_EQ(menu->GetMenuState(n - 2, MF_BYPOSITION) & MF_SEPARATOR, MF_SEPARATOR);
        EXPECT_EQ(menu->GetMenuItemID(n - 1), static_cast<UINT>(IDM_ABOUTBOX));
        CString item;
        menu->GetMenuString(n - 1, item, MF_BYPOSITION);
        EXPECT_EQ(item.str(), "关于Qintara升级(&A)...");
    });
}

TEST_F(UpgradeDlgTest, PortListIsSortedAndStartsAtEntryZero) {
    // Registered out of order on purpose. The list sorts as text, not by number, so COM10 comes
    // before COM2 because '1' is less than '2'.
    for (int n : {2, 10, 1}) {
        AddPort(n);
    }
    TestDlg dlg;
    RunModal(dlg, [&] {
        EXPECT_EQ(PortEntries(dlg.m_hWnd), (std::vector<std::string>{"COM1", "COM10", "COM2"}));
        EXPECT_EQ(dlg.m_portCombo.GetCurSel(), 0);
        EXPECT_EQ(g_portNumber.load(), 1);
    });
}

TEST_F(UpgradeDlgTest, PortListTakesOnlyTheDataOfNonEmptyValues) {
    // Each pair is a value's name and its data. The list shows the data, COM3, and not the device
    // path; the second pair has empty data and must leave no blank entry.
    qplat::registry::SetSerialCommForTesting(
        qplat::registry::Values{{"/dev/ttyUSB0", "COM3"}, {"/dev/ttyS9", ""}});
    TestDlg dlg;
    RunModal(dlg, [&] {
        EXPECT_EQ(PortEntries(dlg.m_hWnd), (std::vector<std::string>{"COM3"}));
        EXPECT_EQ(g_portNumber.load(), 3);
    });
}

TEST_F(UpgradeDlgTest, PortListStopsAtAValueThatDoesNotFit) {
    // The 300-character value name ends the reading instead of being skipped: COM5 before it is
    // listed, while COM7 after it is not, although that value is short enough.
    qplat::registry::SetSerialCommForTesting(qplat::registry::Values{
        {"/dev/a", "COM5"}, {std::string(300, 'n'), "COM6"}, {"/dev/b", "COM7"}});
    TestDlg dlg;
    RunModal(dlg, [&] { EXPECT_EQ(PortEntries(dlg.m_hWnd), (std::vector<std::string>{"COM5"})); });
}

TEST_F(UpgradeDlgTest, NoPortsGiveAnEmptyListAndPortZero) {
    for (bool keyMissing : {true, false}) {
        SCOPED_TRACE(keyMissing ? "no key" : "no values");
        if (keyMissing) {
            qplat::registry::SetSerialCommForTesting(std::nullopt);  // the device map has none
        } else {
            qplat::registry::SetSerialCommForTesting(qplat::registry::Values{});
        }
        // A value that start-up has to overwrite; otherwise a zero left from before could pass for
        // the result of an empty list.
        g_portNumber = 99;
        TestDlg dlg;
        RunModal(dlg, [&] {
            EXPECT_TRUE(PortEntries(dlg.m_hWnd).empty());
            EXPECT_EQ(dlg.m_portCombo.GetCurSel(), CB_ERR);
            EXPECT_EQ(g_portNumber.load(), 0);
        });
    }
}

TEST_F(UpgradeDlgTest, PortNumberIsTheTextAfterThreeCharactersAsAtoiReadsIt) {
    struct Case {
        const char* name;
        int number;
    };
    // The first three characters are dropped unchecked and the rest is read as atoi does. "COM7A"
    // leaves "7A", hence 7; " COM" leaves "M", hence 0; "COM 5" and "COM+8" show that leading
    // blanks and a sign are accepted, and "COM-3" gives -3. "CO" is shorter than the prefix and
    // must give 0 too.
    const Case cases[] = {{"COM", 0},  {"COM7A", 7},     {"COM12", 12}, {" COM", 0},
                          {"CO", 0},   {"COM 5", 5},     {"COM+8", 8},  {"COM-3", -3},
                          {"COMX", 0}, {"com1024", 1024}};
    qplat::registry::Values values;
    for (const Case& c : cases) {
        values.emplace_back(std::string("/dev/") + c.name, c.name);
    }
    qplat::registry::SetSerialCommForTesting(values);
    TestDlg dlg;
    RunModal(dlg, [&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Looked up by text because the sorted list does not keep the order of the cases; -1
            // starts the search at the first entry.
            int index = dlg.m_portCombo.FindStringExact(-1, c.name);
            ASSERT_NE(index, CB_ERR);
            // Setting the selection from code sends no change notification, in contrast to a
            // user's choice, so UpdatePortNumber has to be called by hand.
            dlg.m_portCombo.SetCurSel(index);
            dlg.UpdatePortNumber();
            EXPECT_EQ(g_portNumber.load(), c.number);
        }
    });
}

TEST_F(UpgradeDlgTest, OpeningThePortListRereadsItAndSelectsEntryZero) {
    for (int n : {1, 5}) {
        AddPort(n);
    }
    TestDlg dlg;
    RunModal(dlg, [&] {
        HWND combo = dlg.m_portCombo.m_hWnd;
        // The user picks COM5: the control reports the change.
        QComboBox* box = static_cast<QComboBox*>(Widget(combo));
        box->setFocus();
        // A key press, not SetCurSel, so that the change travels through the control's
        // notification to g_portNumber. One step down goes from entry 0, COM1, to entry 1, COM5.
        QTest::keyClick(box, Qt::Key_Down);
        EXPECT_EQ(dlg.m_portCombo.GetCurSel(), 1);
        EXPECT_EQ(g_portNumber.load(), 5);

        AddPort(3);  // a port that came meanwhile
        // Opening the list reads the ports again and discards the user's choice: COM5 is still
        // present, now at index 2, but the selection returns to entry 0 and the port number from 5
        // to 1.
        dlg.m_portCombo.ShowDropDown(TRUE);
        EXPECT_EQ(PortEntries(dlg.m_hWnd), (std::vector<std::string>{"COM1", "COM3", "COM5"}));
        EXPECT_EQ(dlg.m_portCombo.GetCurSel(), 0);
        EXPECT_EQ(g_portNumber.load(), 1);
        dlg.m_portCombo.ShowDropDown(FALSE);
    });
}

// The port list's tooltip tells which port is which: the demo device by that name, a device by
// its path; a name the device map does not know has no tip. The tip follows the selection.
TEST_F(UpgradeDlgTest, ThePortListsTooltipNamesTheSelectedPort) {
    // A pseudo-terminal stands in for a real serial device. O_NOCTTY keeps it from becoming the
    // test's controlling terminal, and the slave side can be opened only after grantpt and
    // unlockpt.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // ptsname returns a pointer to a static buffer, so the name is copied at once.
    const std::string slave = ptsname(master);
    // The link's file name becomes the port name and its target the path shown in the tooltip.
    // QINTARA_PORTS_DIR must be set, because the result of getenv goes straight into the path.
    const std::filesystem::path link =
        std::filesystem::path(std::getenv("QINTARA_PORTS_DIR")) / "COM5";
    std::filesystem::create_symlink(slave, link);
    AddPort(1);
    TestDlg dlg;
    RunModal(dlg, [&] {
        QComboBox* box = static_cast<QComboBox*>(Widget(dlg.m_portCombo.m_hWnd));
        ASSERT_EQ(PortEntries(dlg.m_hWnd), (std::vector<std::string>{"COM1", "COM5"}));
        EXPECT_EQ(box->toolTip().toStdString(),
                  "COM1: 演示设备 (the demo device: simulated inside this program)");
        box->setFocus();
        QTest::keyClick(box, Qt::Key_Down);
        EXPECT_EQ(box->toolTip().toStdString(), "COM5: " + slave);
        // The control keeps the text; an inactive one shows none.
        CString text;
        dlg.m_portTip.GetText(text, &dlg.m_portCombo);
        EXPECT_EQ(text.str(), "COM5: " + slave);
        // Deactivating hides the tip without losing its text: activating it again brings back the
        // same string with no new selection.
        dlg.m_portTip.Activate(FALSE);
        EXPECT_TRUE(box->toolTip().isEmpty());
        dlg.m_portTip.Activate(TRUE);
        EXPECT_EQ(box->toolTip().toStdString(), "COM5: " + slave);
        QTest::keyClick(box, Qt::Key_Up);
        EXPECT_NE(box->toolTip().toStdString().find("演示设备"), std::string::npos);
    });
    // The link is not among the things TearDown undoes; if it stayed, COM5 would turn up in the
    // port lists of later tests. The master is closed only after the dialog that used the port has
    // ended.
    std::filesystem::remove(link);
    close(master);

    // COM9 exists only in the substitute registry values, so it is listed, but the device map
    // cannot say what it is and the tip stays empty.
    qplat::registry::SetSerialCommForTesting(qplat::registry::Values{{"/dev/ttyUSB9", "COM9"}});
    TestDlg unknown;
    RunModal(unknown, [&] {
        ASSERT_EQ(PortEntries(unknown.m_hWnd), (std::vector<std::string>{"COM9"}));
        EXPECT_TRUE(Widget(unknown.m_portCombo.m_hWnd)->toolTip().isEmpty());
    });
}

// With the demo device, its port is the one selected at the start, over a real port that comes
// first in the list, and its entry says it is the demo device; a port given wins over it.
TEST_F(UpgradeDlgTest, TheDemoDevicesPortIsPreselectedAndMarked) {
    AddPort(1);  // stands for a real port of the machine
    AddPort(3);
    TestDlg dlg;
    // Has to be set before RunModal, since the list is filled and its entry selected during
    // start-up.
    dlg.m_demoPort = "COM3";
    RunModal(dlg, [&] {
        EXPECT_EQ(PortEntries(dlg.m_hWnd), (std::vector<std::string>{"COM1", "COM3 (演示设备)"}));
        EXPECT_EQ(dlg.m_portCombo.GetCurSel(), 1);
        // The added mark does not disturb the number: after the first three characters "3 (演示设备)"
        // remains, and atoi stops at the blank.
        EXPECT_EQ(g_portNumber.load(), 3);
        EXPECT_EQ(Widget(dlg.m_portCombo.m_hWnd)->toolTip().toStdString(),
                  "COM3: 演示设备 (the demo device: simulated inside this program)");
    });
    // With both ports named, the start port decides: entry 0 is selected although COM3 is the demo
    // device.
    TestDlg given;
    given.m_demoPort = "COM3";
    given.m_startPort = "COM1";
    RunModal(given, [&] {
        EXPECT_EQ(given.m_portCombo.GetCurSel(), 0);
        EXPECT_EQ(g_portNumber.load(), 1);
    });
}

TEST_F(UpgradeDlgTest, ABaudChangeTakesTheTypedPathAndTheRate) {
    TestDlg dlg;
    RunModal(dlg, [&] {
        auto* edit = static_cast<QPlainTextEdit*>(Widget(GetDlgItem(dlg.m_hWnd, IDC_FILE_PATH)));
        edit->setFocus();
        QTest::keyClicks(edit, "/tmp/typed.bin");
        EXPECT_TRUE(dlg.m_filePath.IsEmpty());  // typing alone does not reach the member

        auto* baud = static_cast<QComboBox*>(Widget(GetDlgItem(dlg.m_hWnd, IDC_BAUD_RATE)));
        baud->setFocus();
        // Three steps from index 1 reach index 4, the last entry, 9600. The change notification
        // also reads the other controls, which is how the typed path gets into m_filePath.
        for (int i = 0; i < 3; ++i) {
            QTest::keyClick(baud, Qt::Key_Down);  // 57600 -> 9600
        }
        EXPECT_EQ(dlg.m_baudIndex, 4);
        EXPECT_EQ(g_baudRate.load(), 9600);
        EXPECT_EQ(dlg.m_filePath.str(), "/tmp/typed.bin");
        EXPECT_EQ(dlg.m_modelIndex, 2);
    });
}

// Drops files on the path edit, as the window system delivers them: the edit does not take the
// drop, so it reaches the dialog.
void DropOnEdit(HWND dialog, const QList<QUrl>& urls) {
    auto* edit = static_cast<QPlainTextEdit*>(Widget(GetDlgItem(dialog, IDC_FILE_PATH)));
    // The events hold only a pointer to this object, so it must outlive both sendEvent calls.
    QMimeData mime;
    mime.setUrls(urls);
    // QPlainTextEdit is a scroll area, and its viewport is the widget under the mouse, so the drag
    // has to arrive there and not at the edit itself.
    QWidget* target = edit->viewport();
    QPointF at(10, 10);
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    // The widget that accepts the drag gets the drop.
    QWidget* receiver = target;
    // Climbs from the viewport to the nearest ancestor that accepts drops. It must turn out to be
    // the dialog: if the edit accepted them, it would get the drop and the dialog would not learn
    // of the file.
    while (receiver != nullptr && !receiver->acceptDrops()) {
        receiver = receiver->parentWidget();
    }
    ASSERT_NE(receiver, nullptr);
    EXPECT_EQ(receiver, Widget(dialog));
    // The point is given in the viewport's coordinates, but a drop event carries those of its
    // receiver, so it is converted by way of the screen.
    QDropEvent drop(receiver->mapFromGlobal(target->mapToGlobal(at)), Qt::CopyAction, &mime,
                    Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(receiver, &drop);
    EXPECT_TRUE(drop.isAccepted());
}

class DropTest : public UpgradeDlgTest {
  protected:
    // The process id in the name keeps test programs running at the same time out of each other's
    // folder.
    void SetUp() override {
        dir_ =
            std::filesystem::temp_directory_path() / ("qintara-drop-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    // This override replaces the fixture's own clean-up, so it has to call it explicitly;
    // otherwise ports and hooks would stay in place.
    void TearDown() override {
        std::filesystem::remove_all(dir_);
        UpgradeDlgTest::TearDown();
    }
    // Creates a one-byte file below dir_ and returns its full path. Missing parent folders are
    // made first, so the name may contain slashes, as the long-path test needs.
    std::string Touch(const std::string& name) {
        auto p = dir_ / name;
        std::filesystem::create_directories(p.parent_path());
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its path is handed out.
        std::ofstream(p) << "x";
        return p.string();
    }
    std::filesystem::path dir_;
};

TEST_F(DropTest, TheFirstOfSeveralDroppedFilesIsTaken) {
    const std::string a = Touch("a.bin"), b = Touch("b.bin"), c = Touch("c.txt");
    TestDlg dlg;
    RunModal(dlg, [&] {
        DropOnEdit(dlg.m_hWnd, {QUrl::fromLocalFile(QString::fromStdString(a)),
                                QUrl::fromLocalFile(QString::fromStdString(b)),
                                QUrl::fromLocalFile(QString::fromStdString(c))});
        EXPECT_EQ(dlg.m_filePath.str(), a);
        EXPECT_EQ(WindowText(GetDlgItem(dlg.m_hWnd, IDC_FILE_PATH)), a);
    });
}

TEST_F(DropTest, AFolderIsTakenAsItComes) {
    const std::string folder = (dir_ / "firmware").string();
    std::filesystem::create_directories(folder);
    TestDlg dlg;
    RunModal(dlg, [&] {
        // The URL ends in a slash, but the path taken must not: the member and the edit both show
        // the folder's plain name.
        DropOnEdit(dlg.m_hWnd, {QUrl::fromLocalFile(QString::fromStdString(folder) + "/")});
        EXPECT_EQ(dlg.m_filePath.str(), folder);
        EXPECT_EQ(WindowText(GetDlgItem(dlg.m_hWnd, IDC_FILE_PATH)), folder);
    });
}

TEST_F(DropTest, ALongPathIsKeptWhole) {
    // Far beyond 259 bytes, with multi-byte characters: cut short it would name another file.
    std::string name;
    // Each of the ten folders with a one-digit number adds 14 bytes in UTF-8 and the last two add
    // 15 each, 170 together. The file name adds 150 + 11, so the relative part alone has 331
    // bytes. Spreading it over folders keeps every single component below the usual limit of 255
    // bytes.
    for (int i = 0; i < 12; ++i) {
        name += "固件目录" + std::to_string(i) + "/";
    }
    name += std::string(150, 'f') + "-升级.bin";
    const std::string path = Touch(name);
    ASSERT_GT(path.size(), 300u);
    TestDlg dlg;
    RunModal(dlg, [&] {
        DropOnEdit(dlg.m_hWnd, {QUrl::fromLocalFile(QString::fromStdString(path))});
        EXPECT_EQ(dlg.m_filePath.str(), path);
        EXPECT_EQ(WindowText(GetDlgItem(dlg.m_hWnd, IDC_FILE_PATH)), path);
    });
}

TEST_F(UpgradeDlgTest, TheFileDialogOffersBinRecordAndAllFilesAndACancelChangesNothing) {
    std::vector<qplat::FileDialogRequest> requests;
    // What the hook returns: a path stands for a file the user chose, an empty optional for a
    // cancel. The hook captures it by reference, so each click uses the value set just before it.
    std::optional<std::string> answer;
    qplat::SetFileDialogHook([&](const qplat::FileDialogRequest& r) {
        requests.push_back(r);
        return answer;
    });
    TestDlg dlg;
    RunModal(dlg, [&] {
        HWND browse = GetDlgItem(dlg.m_hWnd, IDC_BROWSE);
        HWND edit = GetDlgItem(dlg.m_hWnd, IDC_FILE_PATH);
        answer = "/data/fw/image.bin";
        SendMessageA(browse, BM_CLICK, 0, 0);
        EXPECT_EQ(dlg.m_filePath.str(), "/data/fw/image.bin");
        EXPECT_EQ(WindowText(edit), "/data/fw/image.bin");

        answer.reset();
        // Makes the edit differ from m_filePath, so the checks after the cancel catch a copy in
        // either direction: neither may the typed text reach the member, nor the old path
        // overwrite the edit.
        SetWindowTextA(edit, "typed but not taken");
        SendMessageA(browse, BM_CLICK, 0, 0);
        EXPECT_EQ(dlg.m_filePath.str(), "/data/fw/image.bin");
        EXPECT_EQ(WindowText(edit), "typed but not taken");
    });
    ASSERT_EQ(requests.size(), 2u);
    // In the filters checked next, letters are spelled in both cases, as in [bB][iI][nN], so that
    // FW.BIN also matches where file names are case-sensitive.
    EXPECT_TRUE(requests[0].open);
    // The binary files stay first and preselected; the record files come next.
    EXPECT_EQ(requests[0].nameFilters,
              (std::vector<std::string>{"bin文件(*.bin) (*.[bB][iI][nN])",
                                        "hex/s19文件(*.hex;*.s19;*.srec;*.mot) (*.[hH][eE][xX] "
                                        "*.[sS]19 *.[sS][rR][eE][cC] *.[mM][oO][tT])",
                                        "全部文件(*.*) (*)"}));
    EXPECT_EQ(requests[0].selectedFilter, 0);
    EXPECT_EQ(requests[0].flags, OFN_HIDEREADONLY);
}

// The file dialog opens in the folder of the file last chosen in one, as the platform's does; a
// cancel leaves it, and the program stores nothing of it.
TEST_F(UpgradeDlgTest, TheFileDialogOpensInTheFolderLastUsed) {
    namespace fs = std::filesystem;
    const fs::path dir =
        fs::temp_directory_path() / ("qintara-ui-folders-" + std::to_string(::getpid()));
    fs::create_directories(dir / "first");
    fs::create_directories(dir / "second");
    std::vector<std::string> openedIn;
    std::optional<std::string> answer;
    // Records the folder each dialog is asked to open in, before the answer to that same dialog
    // can change it.
    qplat::SetFileDialogHook([&](const qplat::FileDialogRequest& r) {
        openedIn.push_back(r.directory);
        return answer;
    });
    QString realDialogIn;
    TestDlg dlg;
    RunModal(dlg, [&] {
        HWND browse = GetDlgItem(dlg.m_hWnd, IDC_BROWSE);
        // Request 0 is answered with a file in "first" and request 1 with one in "second";
        // requests 2 and 3 are cancelled. As each answer affects the next request, entry 1 must
        // name "first" and entries 2 and 3 "second".
        for (const char* folder : {"first", "second"}) {
            answer = (dir / folder / "fw.bin").string();
            SendMessageA(browse, BM_CLICK, 0, 0);
        }
        answer.reset();
        SendMessageA(browse, BM_CLICK, 0, 0);  // cancelled
        SendMessageA(browse, BM_CLICK, 0, 0);

        // The dialog itself, as shown.
        qplat::SetFileDialogHook({});
        QElapsedTimer deadline;
        deadline.start();
        QTimer poll;
        poll.setInterval(10);
        // The click does not return while the file dialog is open, so the check has to run from a
        // timer inside that dialog's event loop. It reads the folder first and then rejects the
        // dialog to let the click return.
        QObject::connect(&poll, &QTimer::timeout, [&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (auto* files = qobject_cast<QFileDialog*>(w); files && files->isVisible()) {
                    realDialogIn = files->directory().absolutePath();
                    poll.stop();
                    files->reject();
                    return;
                }
            }
            if (deadline.elapsed() > 20000) {
                poll.stop();
            }
        });
        poll.start();
        SendMessageA(browse, BM_CLICK, 0, 0);
    });
    // Entry 0 is not compared below, since nothing in this test determines where the first dialog
    // opens.
    ASSERT_EQ(openedIn.size(), 4u);
    EXPECT_EQ(openedIn[1], (dir / "first").string());
    EXPECT_EQ(openedIn[2], (dir / "second").string());
    EXPECT_EQ(openedIn[3], (dir / "second").string()) << "a cancel keeps the folder";
    EXPECT_EQ(realDialogIn.toStdString(), (dir / "second").string());
    fs::remove_all(dir);
}

// Finds a visible top-level window by its exact title, or returns null. Hidden windows are passed
// over, so a dialog that exists but is not shown does not count.
QWidget* VisibleWindow(const char* title) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->isVisible() && w->windowTitle() == QString::fromUtf8(title)) {
            return w;
        }
    }
    return nullptr;
}

// Runs `command` through the dialog's WM_SYSCOMMAND and tells whether the About box opened.
bool OpensAbout(TestDlg& dlg, UINT command) {
    bool opened = false;
    // Queued before the command is sent, because SendMessage does not return while the About box
    // is open; the callback then runs in the box's own event loop and closes it.
    QTimer::singleShot(0, [&] {
        QWidget* modal = VisibleWindow("关于Qintara升级");
        if (modal != nullptr) {
            EXPECT_TRUE(modal->isModal());
            opened = true;
            QTest::keyClick(modal, Qt::Key_Return);  // the default button, "确定"
        }
    });
    dlg.SendMessage(WM_SYSCOMMAND, command, 0);
    // If no box opened, the queued callback may still be pending. It refers to the local `opened`,
    // so it must run before this function returns.
    QCoreApplication::processEvents();
    return opened;
}

TEST_F(UpgradeDlgTest, SystemCommandsTenToOneFOpenTheAboutBox) {
    TestDlg dlg;
    RunModal(dlg, [&] {
        // Both ends of the range and the values next to it. Clearing the low four bits, which
        // WM_SYSCOMMAND reserves for the system, turns 0x001F into 0x0010, but leaves 0x0020 as it
        // is and turns 0x000F into 0.
        EXPECT_TRUE(OpensAbout(dlg, 0x0010));
        EXPECT_TRUE(OpensAbout(dlg, 0x001F));
        EXPECT_FALSE(OpensAbout(dlg, 0x0020));
        EXPECT_FALSE(OpensAbout(dlg, 0x000F));
        // Other commands must still get their normal handling: this one really minimises the
        // dialog, which is then restored to show that it survived.
        EXPECT_FALSE(OpensAbout(dlg, SC_MINIMIZE));
        EXPECT_TRUE(dlg.IsIconic());
        dlg.SendMessage(WM_SYSCOMMAND, SC_RESTORE, 0);
        EXPECT_FALSE(dlg.IsIconic());
        EXPECT_TRUE(Running(dlg));
    });
}

TEST_F(UpgradeDlgTest, TheCloseCommandEndsTheDialogWithoutTheAboutBox) {
    TestDlg dlg;
    // Starts as true so that the false expected below can only come from OpensAbout having run to
    // its end.
    bool opened = true;
    INT_PTR result = RunModal(dlg, [&] { opened = OpensAbout(dlg, SC_CLOSE); });
    EXPECT_FALSE(opened);
    EXPECT_EQ(result, IDCANCEL);
}

TEST_F(UpgradeDlgTest, TheAboutBoxShowsItsTemplate) {
    TestDlg dlg;
    RunModal(dlg, [&] {
        std::vector<std::string> texts;
        QTimer::singleShot(0, [&] {
            QWidget* about = VisibleWindow("关于Qintara升级");
            ASSERT_NE(about, nullptr);
            for (QLabel* label : about->findChildren<QLabel*>()) {
                if (!label->text().isEmpty()) {
                    texts.push_back(label->text().toStdString());
                } else {
                    EXPECT_FALSE(label->pixmap().isNull());  // the icon
                }
            }
            QTest::keyClick(about, Qt::Key_Escape);
        });
        dlg.SendMessage(WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
        // The texts are searched for anywhere among the labels, so the test does not depend on the
        // order in which the box creates them.
        EXPECT_NE(std::find(texts.begin(), texts.end(), "Qintara升级"), texts.end());
        EXPECT_NE(std::find(texts.begin(), texts.end(),
                            "V1.0:第一版\nV1.1:优化低波特率的成功率\nV1.2:修正串口识别\nV1."
                            "3加入快捷键和声音提示"),
                  texts.end());
    });
}

// Both templates leave the place to the system (0,0): the main dialog opens centred on the
// screen, the About box centred over the dialog wherever that is, kept within the screen. (By
// the windows' own rectangles: the frames around them are the window manager's.)
TEST_F(UpgradeDlgTest, TheDialogsOpenCentred) {
    TestDlg dlg;
    RunModal(dlg, [&] {
        QWidget* main = Widget(dlg.m_hWnd);
        ASSERT_NE(main, nullptr);
        const QRect area = main->screen()->availableGeometry();
        const QRect opened = main->geometry();
        // QRect::center() is in whole pixels, so an odd and an even extent can be centred and
        // still differ by one.
        EXPECT_LE(std::abs(opened.center().x() - area.center().x()), 1) << opened.x();
        EXPECT_LE(std::abs(opened.center().y() - area.center().y()), 1) << opened.y();

        const struct {
            const char* name;
            QPoint mainAt;  // where the user has moved the main dialog; none: where it opened
            bool centred;   // the About box is centred over it, else only kept on the screen
        } cases[] = {
            {"where it opened", opened.topLeft(), true},
            {"moved up and left", area.topLeft() + QPoint(20, 30), true},
            {"half off the right edge", QPoint(area.right() - opened.width() / 3, area.top() + 40),
             false},
        };
        // In the last case the dialog starts a third of its width before the right edge, so its
        // centre lies off the screen. A box centred over it would stick out; it is expected to be
        // pushed back until its right edge meets that of the available area.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            main->move(c.mainAt);
            // Stays null unless the callback finds the box, which tells a box that never appeared
            // from one in the wrong place.
            QRect about;
            QTimer::singleShot(0, [&] {
                if (QWidget* box = VisibleWindow("关于Qintara升级")) {
                    about = box->geometry();
                    QTest::keyClick(box, Qt::Key_Escape);
                }
            });
            dlg.SendMessage(WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
            ASSERT_FALSE(about.isNull()) << "no About box";
            const QRect over = main->geometry();
            if (c.centred) {
                EXPECT_LE(std::abs(about.center().x() - over.center().x()), 1) << about.x();
                EXPECT_LE(std::abs(about.center().y() - over.center().y()), 1) << about.y();
            } else {
                EXPECT_TRUE(area.contains(about)) << about.x() << "," << about.y();
                EXPECT_EQ(about.right(), area.right());
            }
        }
    });
}

TEST_F(UpgradeDlgTest, EnterInThePathEditEndsTheDialogWithOk) {
    TestDlg dlg;
    INT_PTR result = RunModal(dlg, [&] {
        auto* edit = static_cast<QPlainTextEdit*>(Widget(GetDlgItem(dlg.m_hWnd, IDC_FILE_PATH)));
        edit->setFocus();
        QTest::keyClicks(edit, "fw.bin");
        // Return must go to the dialog as its OK key and not add a line break to the text, which
        // is why the path is compared exactly afterwards.
        QTest::keyClick(edit, Qt::Key_Return);
    });
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(dlg.m_filePath.str(), "fw.bin");  // IDOK reads the controls
}

TEST_F(UpgradeDlgTest, EscapeEndsTheDialogWithCancel) {
    TestDlg dlg;
    INT_PTR result = RunModal(
        dlg, [&] { QTest::keyClick(Widget(GetDlgItem(dlg.m_hWnd, IDC_BROWSE)), Qt::Key_Escape); });
    EXPECT_EQ(result, IDCANCEL);
}

TEST_F(UpgradeDlgTest, EnterOnAFocusedButtonPressesThatButton) {
    int asked = 0;
    // The empty answer cancels the dialog, so the count alone shows that the browse button was
    // pressed.
    qplat::SetFileDialogHook([&](const qplat::FileDialogRequest&) {
        ++asked;
        return std::optional<std::string>();
    });
    TestDlg dlg;
    bool stillRunning = false;
    RunModal(dlg, [&] {
        QWidget* browse = Widget(GetDlgItem(dlg.m_hWnd, IDC_BROWSE));
        browse->setFocus();
        QTest::keyClick(browse, Qt::Key_Return);
        // Has to be read inside the callback, while the dialog can still be running. It tells a
        // press of the focused button from Enter being taken as OK, which would have ended the
        // dialog.
        stillRunning = Running(dlg);
    });
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(stillRunning);
}

// A control wrapper that notes on which thread its window's messages are handled.
class RecordingButton : public CButton {
  public:
    std::atomic<DWORD> textThread{0};
    // Set by the test before the button is bound, because WindowProc follows this pointer at each
    // WM_SETTEXT.
    std::atomic<bool>* callerReturned = nullptr;
    std::atomic<bool> callerWasWaiting{false};
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == WM_SETTEXT) {
            textThread = GetCurrentThreadId();
            // The worker sets the flag only after its SetWindowText has returned, so a flag still
            // false here means that the worker is held inside the call.
            callerWasWaiting = !callerReturned->load();
        }
        // The message is still passed on, so the text really changes and the worker can read it
        // back.
        return CButton::WindowProc(message, wParam, lParam);
    }
};

TEST_F(UpgradeDlgTest, AControlCallFromAWorkerIsCarriedOutOnTheUiThreadWhileTheWorkerWaits) {
    TestDlg dlg;
    RunModal(dlg, [&] {
        RecordingButton stop;
        std::atomic<bool> returned{false};
        stop.callerReturned = &returned;
        ASSERT_TRUE(stop.SubclassDlgItem(IDC_STOP, &dlg));
        std::atomic<bool> done{false};
        std::string textSeen;
        int positionSeen = -1;
        BOOL enabledSeen = TRUE;
        DWORD workerId = 0;
        std::thread worker([&] {
            workerId = GetCurrentThreadId();
            stop.SetWindowText("等待响应");
            returned = true;
            CString t;
            stop.GetWindowText(t);
            textSeen = t.str();
            // The range ends at 100, so 250 is cut to that, both in the position read back and in
            // the widget's own value.
            dlg.m_progress.SetPos(250);  // above the range: shown full
            positionSeen = dlg.m_progress.GetPos();
            dlg.m_upgradeButton.EnableWindow(FALSE);
            enabledSeen = dlg.m_upgradeButton.IsWindowEnabled();
            done = true;
        });
        // The worker's calls are carried out on this thread, so it has to go on handling them
        // while it waits. Joining straight away would leave both threads waiting for each other.
        const bool finished = WaitUntil([&] { return done.load(); });
        worker.join();
        // Checked after the join, because a failed ASSERT returns at once, and destroying a
        // std::thread that is still joinable ends the program.
        ASSERT_TRUE(finished);
        EXPECT_EQ(stop.textThread.load(), qplat::UiThreadId());
        EXPECT_NE(stop.textThread.load(), workerId);
        EXPECT_TRUE(stop.callerWasWaiting.load());
        EXPECT_EQ(textSeen, "等待响应");
        EXPECT_EQ(positionSeen, 100);
        EXPECT_EQ(static_cast<QProgressBar*>(Widget(dlg.m_progress.m_hWnd))->value(), 100);
        EXPECT_FALSE(enabledSeen);
        EXPECT_FALSE(Widget(dlg.m_upgradeButton.m_hWnd)->isEnabled());
        // The wrapper is a local of this callback while the button belongs to the dialog, so it
        // must let go of the window before it is destroyed.
        stop.Detach();
    });
}

TEST_F(UpgradeDlgTest, AMessageBoxFromAWorkerBlocksItUntilDismissed) {
    std::atomic<bool> returned{false};
    std::vector<qplat::MessageBoxRequest> seen;
    std::vector<DWORD> hookThreads;
    std::vector<bool> workerWaiting;
    qplat::SetMessageBoxHook([&](const qplat::MessageBoxRequest& r) {
        seen.push_back(r);
        hookThreads.push_back(GetCurrentThreadId());
        workerWaiting.push_back(!returned.load());
        // The two boxes get different answers, so the worker's results show that each call
        // received its own.
        return seen.size() == 1 ? IDOK : IDCANCEL;
    });
    TestDlg dlg;
    RunModal(dlg, [&] {
        int first = 0, second = 0;
        DWORD workerId = 0;
        std::atomic<bool> done{false};
        std::thread worker([&] {
            workerId = GetCurrentThreadId();
            // The two calls differ in what they leave open: AfxMessageBox names neither owner nor
            // caption and gets the dialog and the program's name, while MessageBoxA passes a null
            // owner and an empty caption, which must stay so.
            first = AfxMessageBox("升级成功!", MB_OK);
            second = MessageBoxA(nullptr, "打开文件失败", "", MB_OKCANCEL);
            returned = true;
            done = true;
        });
        const bool finished = WaitUntil([&] { return done.load(); });
        worker.join();
        ASSERT_TRUE(finished);
        EXPECT_EQ(first, IDOK);
        EXPECT_EQ(second, IDCANCEL);  // the answers are the hook's: the worker waited for them
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].text, "升级成功!");
        EXPECT_EQ(seen[0].caption, "test_ui");  // the executable's name
        EXPECT_EQ(seen[0].owner, dlg.m_hWnd);
        EXPECT_EQ(seen[0].callerThreadId, workerId);
        EXPECT_EQ(seen[1].caption, "");
        EXPECT_EQ(seen[1].owner, nullptr);
        EXPECT_EQ(seen[1].type, MB_OKCANCEL);
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(hookThreads[i], qplat::UiThreadId());
            EXPECT_TRUE(workerWaiting[i]);
        }
    });
}

// 9-point "宋体", normal weight, not italic, the default character set (1).
TEST_F(UpgradeDlgTest, TheMainTemplatesFontIsNinePointSongtiInTheDefaultCharacterSet) {
    const qplat::DialogTemplate* tmpl = qplat::FindDialogTemplate(IDD_UPGRADE_DIALOG);
    ASSERT_NE(tmpl, nullptr);
    EXPECT_STREQ(tmpl->typeface, "宋体");
    EXPECT_EQ(tmpl->pointSize, 9);
    EXPECT_EQ(tmpl->weight, 400);
    EXPECT_FALSE(tmpl->italic);
    EXPECT_EQ(tmpl->charset, 1);
}

TEST_F(UpgradeDlgTest, ControlsSitWhereTheTemplatePutsThem) {
    const qplat::DialogTemplate* tmpl = qplat::FindDialogTemplate(IDD_UPGRADE_DIALOG);
    ASSERT_NE(tmpl, nullptr);
    const qplat::DialogBaseUnits base = qplat::DialogBaseUnitsFor("宋体", 9, 400, false);
    // Turns dialog units into pixels, rounding to nearest: horizontal units are quarters of
    // base.x, vertical ones eighths of base.y. With a base of 6 by 12, the width is (265 * 6 + 2)
    // / 4 = 398 and the height (138 * 12 + 4) / 8 = 207.
    auto px = [](int v, int unit, int div) { return (v * unit + div / 2) / div; };
    TestDlg dlg;
    RunModal(dlg, [&] {
        QWidget* dialog = Widget(dlg.m_hWnd);
        EXPECT_EQ(dialog->width(), px(265, base.x, 4));
        EXPECT_EQ(dialog->height(), px(138, base.y, 8));
        // The base units depend on the font that the system really supplies, so fixed pixel sizes
        // are checked only when it is this one; otherwise the computed values have to do.
        if (QFontInfo(dialog->font()).family() == QStringLiteral("AR PL UMing CN")) {
            EXPECT_EQ(base.x, 6);
            EXPECT_EQ(base.y, 12);
            EXPECT_EQ(dialog->size(), QSize(398, 207));
        }
        std::vector<QWidget*> tabOrder;
        for (const qplat::DialogItemTemplate& item : tmpl->items) {
            SCOPED_TRACE(item.text);
            QWidget* w = nullptr;
            // Only direct children are controls of the dialog; a deeper search would also meet the
            // inner parts of compound widgets, such as an edit's viewport.
            for (QWidget* child : dialog->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
                HWND h = qplat::mfc::HwndOf(child);
                // Static controls share the id IDC_STATIC, so they are told apart by their text as
                // well; for other items the id is enough.
                if (GetDlgCtrlID(h) == item.id &&
                    (item.id != IDC_STATIC || WindowText(h) == item.text)) {
                    w = child;
                }
            }
            ASSERT_NE(w, nullptr);
            EXPECT_EQ(w->x(), px(item.x, base.x, 4));
            EXPECT_EQ(w->y(), px(item.y, base.y, 8));
            EXPECT_EQ(w->width(), px(item.cx, base.x, 4));
            // A combo box's template height includes its drop-down list, so the closed control can
            // be checked only against an upper limit.
            if (std::strcmp(item.windowClass, "COMBOBOX") != 0) {
                EXPECT_EQ(w->height(), px(item.cy, base.y, 8));
            } else {
                EXPECT_LE(w->height(), px(item.cy, base.y, 8));  // the closed box
            }
            if (item.style & WS_TABSTOP) {
                tabOrder.push_back(w);
            }
        }
        // Tab goes through the tab stops in template order.
        for (std::size_t i = 0; i + 1 < tabOrder.size(); ++i) {
            // The focus chain also contains widgets that take no focus, and these are skipped. The
            // loop condition i + 1 < size() keeps the index valid for an empty list too, where
            // size() - 1 would wrap round.
            QWidget* next = tabOrder[i]->nextInFocusChain();
            while (next->focusPolicy() == Qt::NoFocus) {
                next = next->nextInFocusChain();
            }
            EXPECT_EQ(next, tabOrder[i + 1]) << i;
        }
    });
}

}  // namespace
