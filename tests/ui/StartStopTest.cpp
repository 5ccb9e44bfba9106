// Start and Stop on the dialog against a simulated device on a virtual line listed as COM7: the
// refusals of Start, a whole run as the controls show it, and Stop at every moment of a run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QTest>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

#include "platform/beep.h"
#include "platform/digest.h"
#include "platform/ui_hooks.h"
#include "protocol/UpgradeGlobals.h"
#include "tests/image/RecordFiles.h"
#include "tests/protocol/UpgradeFixture.h"
#include "tests/ui/DialogTestSupport.h"

namespace {

using namespace std::chrono_literals;
using upgrade_test::Bytes;
using upgrade_test::Pattern;
using upgrade_test::SimulatedDevice;
namespace fs = std::filesystem;

// What the user sees change, in order: control changes (as their windows receive them), message
// boxes, and marks the test sets.
class EventLog {
  public:
    void Add(const std::string& event) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    }
    std::vector<std::string> Events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::size_t Size() const {
        std::lock_guard lock(mutex_);
        return events_.size();
    }
    std::vector<std::string> Since(std::size_t index) const {
        std::lock_guard lock(mutex_);
        return {events_.begin() + static_cast<std::ptrdiff_t>(std::min(index, events_.size())),
                events_.end()};
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    int Count(const std::string& prefix) const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count_if(events_.begin(), events_.end(),
                                              [&](auto& e) { return e.rfind(prefix, 0) == 0; }));
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// Takes over a control from the dialog member bound to it, so that every message the control
// receives is seen first; gives it back when it goes. The member keeps its window handle, so the
// dialog's and the worker's calls through it reach this object.
template <class Control>
class Spy : public Control {
  public:
    Spy(Control& bound, std::string name, EventLog& log)
        : bound_(bound), name_(std::move(name)), log_(log) {
        window_ = bound_.Detach();
        this->Attach(window_);
        bound_.m_hWnd = window_;
    }
    ~Spy() override {
        this->Detach();
        bound_.m_hWnd = nullptr;
        bound_.Attach(window_);
    }
    // Called with every message the control handles, on the user-interface thread.
    std::function<void(UINT, WPARAM)> onMessage;

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == PBM_SETPOS) {
            log_.Add(name_ + " " + std::to_string(static_cast<int>(wParam)));
        } else if (message == WM_SETTEXT) {
            log_.Add(name_ + " caption " + reinterpret_cast<const char*>(lParam));
        } else if (message == WM_ENABLE) {
            log_.Add(name_ + (wParam ? " on" : " off"));
        }
        if (onMessage) {
            onMessage(message, wParam);
        }
        return Control::WindowProc(message, wParam, lParam);
    }

  private:
    Control& bound_;
    std::string name_;
    EventLog& log_;
    HWND window_ = nullptr;
};

struct Box {
    qplat::MessageBoxRequest request;
    bool browseEnabled;
    bool upgradeEnabled;
    std::string upgradeCaption;
};

bool WorkerEnded() {
    return g_upgradeThread == nullptr ||
           WaitForSingleObject(g_upgradeThread->m_hThread, 0) == WAIT_OBJECT_0;
}

class StartStopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qintara-startstop-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        qplat::SetBeepPlayer([](DWORD, DWORD) { return true; });
        qplat::SetMessageBoxHook([this](const qplat::MessageBoxRequest& request) {
            Box box{request, false, false, {}};
            if (dialog_ != nullptr) {
                box.browseEnabled = IsWindowEnabled(dialog_->m_browseButton.m_hWnd);
                box.upgradeEnabled = IsWindowEnabled(dialog_->m_upgradeButton.m_hWnd);
                box.upgradeCaption = WindowText(dialog_->m_upgradeButton.m_hWnd);
            }
            boxes_.push_back(box);
            log_.Add("box " + request.text);
            return IDOK;
        });
    }
    void TearDown() override {
        qplat::SetMessageBoxHook({});
        qplat::SetFileDialogHook({});
        qplat::SetBeepPlayer({});
        fs::remove_all(dir_);
    }

    std::string File(const std::string& name, const Bytes& bytes) {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }

    // The simulated device, listed before the dialog reads the port list.
    void Device(devsim::Options options = {}) {
        device_ = std::make_unique<SimulatedDevice>(options);
        ASSERT_NE(device_->comNumber, 0) << "no free COM number";
    }

    // Runs `body` in the dialog's modal loop with its progress bar and two buttons watched.
    INT_PTR Run(TestDlg& dlg, const std::function<void()>& body) {
        dialog_ = &dlg;
        const INT_PTR result = RunModal(dlg, [&] {
            progress_ = std::make_unique<Spy<CProgressCtrl>>(dlg.m_progress, "progress", log_);
            browse_ = std::make_unique<Spy<CButton>>(dlg.m_browseButton, "browse", log_);
            upgrade_ = std::make_unique<Spy<CButton>>(dlg.m_upgradeButton, "upgrade", log_);
            body();
            upgrade_.reset();
            browse_.reset();
            progress_.reset();
        });
        dialog_ = nullptr;
        return result;
    }

    // The path as the window shows it, in the path edit: what Start takes.
    static void ShowPath(TestDlg& dlg, const std::string& path) {
        CWnd::FromHandle(GetDlgItem(dlg.m_hWnd, IDC_FILE_PATH))->SetWindowText(path.c_str());
    }

    static void Click(TestDlg& dlg, int id) {
        SendMessageA(GetDlgItem(dlg.m_hWnd, id), BM_CLICK, 0, 0);
    }

    // Waits for a message box with `text`.
    bool WaitForBox(const std::string& text, int count = 1) {
        return WaitUntil([&] {
            return std::count_if(boxes_.begin(), boxes_.end(),
                                 [&](const Box& b) { return b.request.text == text; }) >= count;
        });
    }

    // Stop, checked for its outcome and for nothing happening after it: the worker is gone, the
    // line is quiet, and no control changes and no box follows.
    void StopAndCheck(TestDlg& dlg) {
        const std::size_t before = log_.Size();
        const auto asked = std::chrono::steady_clock::now();
        Click(dlg, IDC_STOP);
        const auto took = std::chrono::steady_clock::now() - asked;
        EXPECT_LT(took, 2s) << "Stop took "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                            << " ms";
        EXPECT_TRUE(WorkerEnded()) << "Stop returned while the worker still runs";
        log_.Add("stopped");
        const std::size_t mark = log_.Size();
        EXPECT_EQ(dlg.m_port.m_hPort, INVALID_HANDLE_VALUE);
        if (device_) {
            EXPECT_FALSE(device_->pair.a->IsOpen());
            ASSERT_TRUE(WaitUntil([&] { return device_->pair.b->Available() == 0; }));
            const std::size_t frames = device_->simulator.FrameCount();
            EXPECT_FALSE(device_->simulator.WaitForFrames(frames + 1, 300ms))
                << "a frame after Stop";
        }
        QCoreApplication::processEvents();
        EXPECT_EQ(log_.Since(mark), std::vector<std::string>{});
        // Stop's own changes come last among those it made.
        const auto made = log_.Since(before);
        EXPECT_GE(made.size(), 1u);
        EXPECT_EQ(made.front().rfind("progress 0", 0), made.size() > 0 ? 0u : std::string::npos);
        EXPECT_EQ(dlg.m_progress.GetPos(), 0);
        EXPECT_EQ(WindowText(dlg.m_upgradeButton.m_hWnd), "升级(&S)");
        EXPECT_TRUE(IsWindowEnabled(dlg.m_browseButton.m_hWnd));
        EXPECT_TRUE(IsWindowEnabled(dlg.m_upgradeButton.m_hWnd));
        EXPECT_EQ(log_.Count("box "), 0);
    }

    fs::path dir_;
    EventLog log_;
    std::vector<Box> boxes_;
    std::unique_ptr<SimulatedDevice> device_;
    TestDlg* dialog_ = nullptr;
    std::unique_ptr<Spy<CProgressCtrl>> progress_;
    std::unique_ptr<Spy<CButton>> browse_;
    std::unique_ptr<Spy<CButton>> upgrade_;
};

TEST_F(StartStopTest, RefusedFilesShowTheirBoxAndLeaveTheImageAlone) {
    fs::create_directories(dir_ / "folder.bin");
    // With no writer, opening a FIFO would hold Start (and the window) for good.
    ASSERT_EQ(::mkfifo((dir_ / "fifo.bin").c_str(), 0600), 0);
    const struct {
        const char* name;
        std::string path;
        const char* text;
        bool programCaption;  // AfxMessageBox: the executable's name, owned by the dialog
    } cases[] = {
        {"empty path", "", "请先选择文件!", true},
        {"missing file", (dir_ / "missing.bin").string(), "打开文件失败", false},
        {"a folder", (dir_ / "folder.bin").string(), "打开文件失败", false},
        {"a FIFO", (dir_ / "fifo.bin").string(), "打开文件失败", false},
        {"one byte too many", File("large.bin", Bytes(524289, 0x11)), "文件太大!", true},
    };
    TestDlg dlg;
    Run(dlg, [&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            boxes_.clear();
            std::memset(g_image, 0x5A, sizeof g_image);
            g_imageLength = 777;
            dlg.m_progress.SetPos(37);
            ShowPath(dlg, c.path);
            const std::size_t before = log_.Size();
            Click(dlg, IDC_UPGRADE);
            ASSERT_EQ(boxes_.size(), 1u);
            EXPECT_EQ(boxes_[0].request.text, c.text);
            EXPECT_EQ(boxes_[0].request.type, static_cast<UINT>(MB_OK));
            if (c.programCaption) {
                EXPECT_EQ(boxes_[0].request.caption, "test_ui");
                EXPECT_EQ(boxes_[0].request.owner, dlg.m_hWnd);
            } else {
                EXPECT_EQ(boxes_[0].request.caption, "");
                EXPECT_EQ(boxes_[0].request.owner, nullptr);
            }
            EXPECT_EQ(log_.Since(before),
                      (std::vector<std::string>{"progress 0", std::string("box ") + c.text}));
            EXPECT_EQ(g_upgradeThread, nullptr);
            EXPECT_EQ(g_imageLength, 777u);
            EXPECT_TRUE(std::all_of(g_image, g_image + IMAGE_BUFFER_SIZE,
                                    [](BYTE b) { return b == 0x5A; }));
        }
    });
}

// An Intel HEX or S-record file goes to the device as the image its records describe; one that
// cannot be used is refused with its box, which names the line or the span below its text.
TEST_F(StartStopTest, ARecordFileGoesAsItsImageAndABrokenOneSaysWhyInItsBox) {
    Device();
    const std::vector<image_test::Section> sections = {{0x08004000, Pattern(3000, 5)},
                                                       {0x08005000, Pattern(500, 6)}};
    std::uint32_t base = 0;
    const Bytes image = image_test::ImageOf(sections, &base);
    ASSERT_FALSE(
        image_test::MakeRecords(QINTARA_OBJCOPY, dir_, "fw.hex", "ihex", sections).empty());
    std::string broken = image_test::ReadFile(dir_ / "fw.hex");
    broken.insert(broken.find('\n') + 1, "garbage\r\n");
    image_test::WriteFile(dir_ / "broken.hex", broken);
    ASSERT_FALSE(image_test::MakeRecords(QINTARA_OBJCOPY, dir_, "wide.s19", "srec",
                                         {{0, Pattern(16)}, {0x80000, Pattern(16)}})
                     .empty());
    const struct {
        const char* name;
        std::string path;
        const char* text;
        bool programCaption;  // AfxMessageBox: the executable's name, owned by the dialog
        const char* detail;
    } refused[] = {
        {"a stray line", (dir_ / "broken.hex").string(), "打开文件失败", false,
         "Intel HEX, line 2: not an Intel HEX record"},
        {"records too far apart", (dir_ / "wide.s19").string(), "文件太大!", true,
         "S-record, line 3: the records span 524304 bytes, from 0x00000000 (line 2) to "
         "0x0008000F: more than the 524288 an image can have"},
    };
    TestDlg dlg;
    Run(dlg, [&] {
        for (const auto& c : refused) {
            SCOPED_TRACE(c.name);
            boxes_.clear();
            std::memset(g_image, 0x5A, sizeof g_image);
            g_imageLength = 777;
            ShowPath(dlg, c.path);
            Click(dlg, IDC_UPGRADE);
            ASSERT_EQ(boxes_.size(), 1u);
            EXPECT_EQ(boxes_[0].request.text, c.text);
            EXPECT_EQ(boxes_[0].request.detail, c.detail);
            EXPECT_EQ(boxes_[0].request.caption, c.programCaption ? "test_ui" : "");
            EXPECT_EQ(boxes_[0].request.owner, c.programCaption ? dlg.m_hWnd : nullptr);
            EXPECT_EQ(g_upgradeThread, nullptr);
            EXPECT_EQ(g_imageLength, 777u);
            EXPECT_EQ(device_->simulator.FrameCount(), 0u);
        }
        boxes_.clear();
        ShowPath(dlg, (dir_ / "fw.hex").string());
        Click(dlg, IDC_UPGRADE);
        ASSERT_TRUE(WaitForBox("升级成功!"));
        ASSERT_TRUE(WaitUntil(WorkerEnded));
        EXPECT_EQ(boxes_[0].request.detail, "");
    });
    EXPECT_EQ(device_->simulator.Image(), image);
    EXPECT_TRUE(device_->simulator.ImageComplete());
}

// With a pinned SHA-256 Start sends only that image (of a record file, the image its records
// describe): any other is refused with the file box, both digests below its text, the buffer
// and the device untouched.
TEST_F(StartStopTest, APinnedImageIsSentOnlyWhenItIsTheOnePinned) {
    Device();
    const std::vector<image_test::Section> sections = {{0x08004000, Pattern(3000, 7)}};
    std::uint32_t base = 0;
    const Bytes image = image_test::ImageOf(sections, &base);
    ASSERT_FALSE(
        image_test::MakeRecords(QINTARA_OBJCOPY, dir_, "fw.hex", "ihex", sections).empty());
    const std::string hex = (dir_ / "fw.hex").string();
    const std::string imageDigest = qplat::Sha256Hex(image.data(), image.size());
    const std::string records = image_test::ReadFile(dir_ / "fw.hex");
    const std::string fileDigest = qplat::Sha256Hex(records.data(), records.size());
    TestDlg dlg;
    Run(dlg, [&] {
        for (const std::string& pin : {fileDigest, std::string(64, '0')}) {
            SCOPED_TRACE(pin);
            boxes_.clear();
            std::memset(g_image, 0x5A, sizeof g_image);
            g_imageLength = 777;
            dlg.m_expectSha256 = pin;
            ShowPath(dlg, hex);
            Click(dlg, IDC_UPGRADE);
            ASSERT_EQ(boxes_.size(), 1u);
            EXPECT_EQ(boxes_[0].request.text, "打开文件失败");
            EXPECT_EQ(boxes_[0].request.detail, "the image its records describe has SHA-256 " +
                                                    imageDigest + ", not the expected " + pin);
            EXPECT_EQ(boxes_[0].request.caption, "");
            EXPECT_EQ(boxes_[0].request.owner, nullptr);
            EXPECT_EQ(g_upgradeThread, nullptr);
            EXPECT_EQ(g_imageLength, 777u);
            EXPECT_TRUE(std::all_of(g_image, g_image + IMAGE_BUFFER_SIZE,
                                    [](BYTE b) { return b == 0x5A; }));
            EXPECT_EQ(device_->simulator.FrameCount(), 0u);
        }
        boxes_.clear();
        dlg.m_expectSha256 = imageDigest;
        ShowPath(dlg, hex);
        Click(dlg, IDC_UPGRADE);
        ASSERT_TRUE(WaitForBox("升级成功!"));
        ASSERT_TRUE(WaitUntil(WorkerEnded));
    });
    EXPECT_EQ(device_->simulator.Image(), image);
    EXPECT_TRUE(device_->simulator.ImageComplete());
}

TEST_F(StartStopTest, TheLargestAndAnEmptyFileAreTaken) {
    // No port is listed: a run that starts ends at "打开串口失败!", which shows that it started.
    const Bytes largest = Pattern(524288, 3);
    const struct {
        const char* name;
        std::string path;
        std::size_t size;
    } cases[] = {
        {"524,288 bytes", File("largest.bin", largest), largest.size()},
        {"empty", File("empty.bin", {}), 0},
    };
    TestDlg dlg;
    Run(dlg, [&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            boxes_.clear();
            std::memset(g_image, 0x5A, sizeof g_image);
            ShowPath(dlg, c.path);
            Click(dlg, IDC_UPGRADE);
            ASSERT_TRUE(WaitForBox("打开串口失败!"));
            ASSERT_TRUE(WaitUntil(WorkerEnded));
            EXPECT_EQ(boxes_.size(), 1u);
            EXPECT_EQ(g_imageLength, c.size);
            if (c.size == largest.size()) {
                EXPECT_TRUE(std::equal(largest.begin(), largest.end(), g_image));
            }
            // The open failure leaves the controls as they were.
            EXPECT_TRUE(IsWindowEnabled(dlg.m_upgradeButton.m_hWnd));
            EXPECT_EQ(WindowText(dlg.m_upgradeButton.m_hWnd), "升级(&S)");
            EXPECT_EQ(dlg.m_progress.GetPos(), 0);
        }
    });
}

TEST_F(StartStopTest, AWholeRunAsTheDialogShowsIt) {
    Device();
    const Bytes image = Pattern(5000, 8);  // five blocks
    const std::string path = File("fw.bin", image);
    TestDlg dlg;
    Run(dlg, [&] {
        // While blocks go, both buttons are off and Stop is on.
        std::vector<std::string> duringBlocks;
        progress_->onMessage = [&](UINT message, WPARAM position) {
            if (message == PBM_SETPOS && position != 0) {
                duringBlocks.push_back(
                    std::string(IsWindowEnabled(dlg.m_browseButton.m_hWnd) ? "browse on" : "") +
                    (IsWindowEnabled(dlg.m_upgradeButton.m_hWnd) ? "upgrade on" : "") +
                    (IsWindowEnabled(GetDlgItem(dlg.m_hWnd, IDC_STOP)) ? "" : "stop off") +
                    WindowText(dlg.m_upgradeButton.m_hWnd));
            }
        };
        ASSERT_EQ(g_portNumber.load(), device_->comNumber);
        ShowPath(dlg, path);
        Click(dlg, IDC_UPGRADE);
        ASSERT_TRUE(WaitForBox("升级成功!"));
        ASSERT_TRUE(WaitUntil(WorkerEnded));
        progress_->onMessage = nullptr;

        EXPECT_EQ(log_.Events(),
                  (std::vector<std::string>{
                      "progress 0", "browse off", "upgrade off", "upgrade caption 等待响应",
                      "upgrade caption 开始升级", "progress 40", "progress 60", "progress 80",
                      "progress 100", "progress 120", "browse on", "upgrade on",
                      "upgrade caption 升级(&S)", "box 升级成功!"}));
        EXPECT_EQ(duringBlocks, std::vector<std::string>(5, "开始升级"));
        ASSERT_EQ(boxes_.size(), 1u);
        EXPECT_TRUE(boxes_[0].browseEnabled);
        EXPECT_TRUE(boxes_[0].upgradeEnabled);
        EXPECT_EQ(boxes_[0].upgradeCaption, "升级(&S)");
        EXPECT_EQ(boxes_[0].request.caption, "test_ui");
        EXPECT_EQ(dlg.m_progress.GetPos(), 100);  // 120 shows full, and stays
        EXPECT_EQ(device_->simulator.Image(), image);
        EXPECT_TRUE(device_->simulator.ImageComplete());
        EXPECT_EQ(dlg.m_port.m_hPort, INVALID_HANDLE_VALUE);
        EXPECT_FALSE(device_->pair.a->IsOpen());
    });
}

// Each end's box keeps its text and gains, below it, the reason the run ended so: the holder of
// a busy port, no port at all, no answer, the block that failed, the device gone, the last
// block unconfirmed. A plain success has nothing to add.
TEST_F(StartStopTest, EachOutcomeBoxGivesItsReasonBelowItsText) {
    devsim::Options silent;
    silent.silent = true;
    devsim::Options refusesBlock2;
    refusesBlock2.dropBlock = 2;
    refusesBlock2.dropSends = 6;
    devsim::Options dropsOff;
    dropsOff.hangUpAfterBlock = 0;
    devsim::Options restarts;
    restarts.restartAfterLastBlock = true;
    enum class Port { kNone, kDevice, kDeviceHeld };
    const struct {
        const char* name;
        Port port;
        devsim::Options options;
        const char* text;
        std::vector<std::string> detail;  // what the detail says, in this order; none: empty
    } cases[] = {
        {"no port listed",
         Port::kNone,
         {},
         "打开串口失败!",
         {"no serial port is chosen: none is listed"}},
        {"port held open",
         Port::kDeviceHeld,
         {},
         "打开串口失败!",
         {"@COM", "is in use by this program"}},  // @COM: the device's own COM name
        {"no answer",
         Port::kDevice,
         silent,
         "下位机无响应!",
         {"no answer at all from the device", "the cable", "the baud rate (57600)", "boot mode",
          "ModemManager"}},
        {"a block refused",
         Port::kDevice,
         refusesBlock2,
         "升级失败!",
         {"block 2 was not acknowledged after 6 sends (1 block(s) were)"}},
        {"the device dropped off",
         Port::kDevice,
         dropsOff,
         "升级失败!",
         {"block 1 did not reach the device: it dropped off the line", "incomplete image"}},
        {"last block unconfirmed",
         Port::kDevice,
         restarts,
         "升级成功!",
         {"the device did not confirm the last block"}},
        {"succeeded", Port::kDevice, {}, "升级成功!", {}},
    };
    const std::string path = File("fw.bin", Pattern(3000));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boxes_.clear();
        device_.reset();
        if (c.port != Port::kNone) {
            Device(c.options);
        }
        HANDLE held = INVALID_HANDLE_VALUE;
        if (c.port == Port::kDeviceHeld) {
            const std::string name = "\\\\.\\COM" + std::to_string(device_->comNumber);
            held = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
            ASSERT_NE(held, INVALID_HANDLE_VALUE);
        }
        TestDlg dlg;
        Run(dlg, [&] {
            ShowPath(dlg, path);
            Click(dlg, IDC_UPGRADE);
            ASSERT_TRUE(WaitForBox(c.text));
            ASSERT_TRUE(WaitUntil(WorkerEnded));
        });
        if (held != INVALID_HANDLE_VALUE) {
            CloseHandle(held);
        }
        ASSERT_EQ(boxes_.size(), 1u);
        const qplat::MessageBoxRequest& box = boxes_[0].request;
        EXPECT_EQ(box.text, c.text);
        EXPECT_EQ(box.caption, "test_ui");
        EXPECT_EQ(box.type, static_cast<UINT>(MB_OK));
        if (c.detail.empty()) {
            EXPECT_EQ(box.detail, "");
        }
        std::size_t at = 0;
        for (std::string part : c.detail) {
            if (part == "@COM")
                part = "COM" + std::to_string(device_->comNumber);
            const std::size_t found = box.detail.find(part, at);
            EXPECT_NE(found, std::string::npos) << "\"" << part << "\" in: " << box.detail;
            at = found == std::string::npos ? at : found + part.size();
        }
        EXPECT_EQ(box.detail.find('\n'), std::string::npos) << "one line: " << box.detail;
    }
}

TEST_F(StartStopTest, AShorterFileAfterALongerOneSendsZerosAfterItsBytes) {
    Device();
    const Bytes longer = Pattern(700, 1);
    const Bytes shorter = Pattern(300, 2);
    const std::string longPath = File("700.bin", longer);
    const std::string shortPath = File("300.bin", shorter);
    TestDlg dlg;
    Run(dlg, [&] {
        ShowPath(dlg, longPath);
        Click(dlg, IDC_UPGRADE);
        ASSERT_TRUE(WaitForBox("升级成功!"));
        ASSERT_TRUE(WaitUntil(WorkerEnded));
        Bytes expected = longer;
        expected.resize(1024, 0);
        EXPECT_EQ(device_->simulator.LastBlockPayload(), expected);

        ShowPath(dlg, shortPath);
        Click(dlg, IDC_UPGRADE);
        ASSERT_TRUE(WaitForBox("升级成功!", 2));
        ASSERT_TRUE(WaitUntil(WorkerEnded));
        // Not bytes 300 ... 699 of the earlier file: they are no part of this image.
        expected = shorter;
        expected.resize(1024, 0);
        EXPECT_EQ(device_->simulator.LastBlockPayload(), expected);
        EXPECT_EQ(device_->simulator.Image(), shorter);
    });
}

TEST_F(StartStopTest, StopWhileWaitingForTheDevice) {
    devsim::Options silent;
    silent.silent = true;
    Device(silent);
    const std::string path = File("fw.bin", Pattern(3000));
    TestDlg dlg;
    Run(dlg, [&] {
        ShowPath(dlg, path);
        Click(dlg, IDC_UPGRADE);
        // The wake-up and the first poll went out: the worker waits in a reply read.
        ASSERT_TRUE(WaitUntil([&] { return device_->simulator.FrameCount() >= 2; }));
        ASSERT_TRUE(WaitUntil([&] { return log_.Count("upgrade caption 等待响应") == 1; }));
        StopAndCheck(dlg);
        EXPECT_EQ(log_.Count("upgrade caption 开始升级"), 0);
    });
    EXPECT_EQ(log_.Count("box "), 0) << "no 下位机无响应! after Stop";
}

TEST_F(StartStopTest, StopMidTransfer) {
    Device();
    const std::string path = File("fw.bin", Pattern(40 * 1024));
    TestDlg dlg;
    Run(dlg, [&] {
        ShowPath(dlg, path);
        Click(dlg, IDC_UPGRADE);
        ASSERT_TRUE(WaitUntil([&] { return log_.Count("progress ") >= 4; }));  // 0 and 3 blocks
        StopAndCheck(dlg);
        EXPECT_LT(device_->simulator.BlocksStored(), 40u);
        EXPECT_FALSE(device_->simulator.ImageComplete());
    });
    EXPECT_EQ(log_.Count("box "), 0);
}

// The run has ended and asks the dialog's thread for its box, which is busy: a Stop clicked now
// must still wait for the worker, and the box must not follow.
TEST_F(StartStopTest, StopWhileTheSuccessBoxIsOnItsWay) {
    Device();
    std::mutex mutex;
    std::condition_variable beeped;
    bool beepDone = false;
    qplat::SetBeepPlayer([&](DWORD, DWORD) {
        std::lock_guard lock(mutex);
        beepDone = true;
        beeped.notify_all();
        return true;
    });
    const std::string path = File("fw.bin", Pattern(1500));
    TestDlg dlg;
    Run(dlg, [&] {
        ShowPath(dlg, path);
        // The last control change of the run: then the worker closes the port, beeps and asks
        // for the box, which this thread does not serve while it waits for the beep. The pass
        // of the event loop that served the control change may serve the box's request too,
        // before this thread waits; the box then came before Stop, which is no case of this
        // test: the run is done again.
        for (int attempt = 0;; ++attempt) {
            ASSERT_LT(attempt, 20) << "the box always came before Stop could";
            const int captionsBefore = log_.Count("upgrade caption 升级(&S)");
            {
                std::lock_guard lock(mutex);
                beepDone = false;
            }
            Click(dlg, IDC_UPGRADE);
            ASSERT_TRUE(WaitUntil(
                [&] { return log_.Count("upgrade caption 升级(&S)") == captionsBefore + 1; }));
            {
                std::unique_lock lock(mutex);
                ASSERT_TRUE(beeped.wait_for(lock, 20s, [&] { return beepDone; }));
            }
            if (log_.Count("box ") == 0)
                break;
            ASSERT_TRUE(WaitUntil(WorkerEnded));
            log_.Clear();
            boxes_.clear();
        }
        StopAndCheck(dlg);
    });
    EXPECT_EQ(log_.Count("box "), 0);
}

TEST_F(StartStopTest, StopWithNoRunPutsTheControlsBack) {
    TestDlg dlg;
    Run(dlg, [&] {
        dlg.m_progress.SetPos(55);
        dlg.m_upgradeButton.SetWindowText("开始升级");
        dlg.m_upgradeButton.EnableWindow(FALSE);
        dlg.m_browseButton.EnableWindow(FALSE);
        StopAndCheck(dlg);
        // Also after a run that ended by itself.
        const std::string path = File("fw.bin", Pattern(10));
        ShowPath(dlg, path);
        Click(dlg, IDC_UPGRADE);
        ASSERT_TRUE(WaitForBox("打开串口失败!"));
        ASSERT_TRUE(WaitUntil(WorkerEnded));
        ASSERT_NE(g_upgradeThread, nullptr);
        boxes_.clear();
        log_.Add("-");
        const std::size_t before = log_.Size();
        Click(dlg, IDC_STOP);
        EXPECT_TRUE(boxes_.empty());
        EXPECT_EQ(log_.Since(before).front(), "progress 0");
    });
}

// Enter and Escape wherever the focus is (the path edit, a list) would end the program in the
// middle of a firmware write: during a run they do nothing, and the run goes on to its end.
TEST_F(StartStopTest, EnterAndEscapeDoNothingDuringARun) {
    Device();
    device_->pair.SetPacing(true);  // blocks take their time on the line: the run lasts
    const Bytes image = Pattern(12 * 1024, 5);
    const std::string path = File("fw.bin", image);
    TestDlg dlg;
    const INT_PTR result = Run(dlg, [&] {
        ShowPath(dlg, path);
        Click(dlg, IDC_UPGRADE);
        ASSERT_TRUE(WaitUntil([&] { return log_.Count("progress ") >= 3; }));  // 0 and 2 blocks
        for (const int id : {IDC_FILE_PATH, IDC_PORT, IDC_BAUD_RATE}) {
            for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
                SCOPED_TRACE("control " + std::to_string(id) + ", key " + std::to_string(key));
                QWidget* widget = Widget(GetDlgItem(dlg.m_hWnd, id));
                widget->setFocus();
                QTest::keyClick(widget, key);
                EXPECT_TRUE(Running(dlg));
                EXPECT_FALSE(WorkerEnded());
            }
        }
        EXPECT_LT(device_->simulator.BlocksStored(), 12u) << "the keys came after the run";
        ASSERT_TRUE(WaitForBox("升级成功!"));
        ASSERT_TRUE(WaitUntil(WorkerEnded));
        EXPECT_EQ(device_->simulator.Image(), image);
        EXPECT_TRUE(Running(dlg));
        // Idle again: Escape ends the dialog as before.
        QWidget* edit = Widget(GetDlgItem(dlg.m_hWnd, IDC_FILE_PATH));
        edit->setFocus();
        QTest::keyClick(edit, Qt::Key_Escape);
        EXPECT_FALSE(Running(dlg));
    });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(boxes_.size(), 1u);
}

// Idle, Enter and Escape end the dialog as the dialog manager has them, from a list as from the
// edit.
TEST_F(StartStopTest, EnterAndEscapeEndTheIdleDialog) {
    for (const int id : {IDC_FILE_PATH, IDC_PORT, IDC_BAUD_RATE}) {
        for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
            SCOPED_TRACE("control " + std::to_string(id) + ", key " + std::to_string(key));
            TestDlg dlg;
            const INT_PTR result = Run(dlg, [&] {
                QWidget* widget = Widget(GetDlgItem(dlg.m_hWnd, id));
                widget->setFocus();
                QTest::keyClick(widget, key);
                EXPECT_FALSE(Running(dlg));
            });
            EXPECT_EQ(result, key == Qt::Key_Escape ? IDCANCEL : IDOK);
        }
    }
}

// The close box, Alt+F4 (the system menu's close) and a bare WM_CLOSE mean it: the run is stopped
// first, as Stop does, and the dialog ends.
TEST_F(StartStopTest, TheCloseBoxAltF4AndWmCloseStopTheRunAndClose) {
    Device();
    const std::string path = File("fw.bin", Pattern(40 * 1024));
    const struct {
        const char* name;
        std::function<void(TestDlg&)> close;
    } ways[] = {
        {"close box", [](TestDlg& dlg) { Widget(dlg.m_hWnd)->close(); }},
        {"Alt+F4", [](TestDlg& dlg) { dlg.SendMessage(WM_SYSCOMMAND, SC_CLOSE, 0); }},
        // Another program's close (a task manager, a shutdown): the message alone.
        {"WM_CLOSE", [](TestDlg& dlg) { dlg.SendMessage(WM_CLOSE, 0, 0); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        log_.Clear();
        boxes_.clear();
        std::size_t frames = 0;
        INT_PTR result = 0;
        {
            TestDlg dlg;
            result = Run(dlg, [&] {
                ShowPath(dlg, path);
                Click(dlg, IDC_UPGRADE);
                ASSERT_TRUE(WaitUntil([&] { return log_.Count("progress ") >= 3; }));
                way.close(dlg);
                EXPECT_FALSE(Running(dlg));
                EXPECT_TRUE(WorkerEnded());
            });
            EXPECT_EQ(dlg.m_port.m_hPort, INVALID_HANDLE_VALUE);
            EXPECT_FALSE(device_->pair.a->IsOpen());
            ASSERT_TRUE(WaitUntil([&] { return device_->pair.b->Available() == 0; }));
            frames = device_->simulator.FrameCount();
        }
        EXPECT_EQ(result, IDCANCEL);
        EXPECT_FALSE(device_->simulator.WaitForFrames(frames + 1, 300ms));
        QCoreApplication::processEvents();
        EXPECT_EQ(log_.Count("box "), 0);
        EXPECT_FALSE(device_->simulator.ImageComplete());
    }
}

// Start takes the path the edit shows, typed or edited, not the one last browsed or dropped.
TEST_F(StartStopTest, StartTakesThePathTheEditShows) {
    Device();
    const Bytes browsedImage = Pattern(900, 1);
    const Bytes editedImage = Pattern(1500, 2);
    const Bytes typedImage = Pattern(700, 3);
    const std::string browsed = File("a.bin", browsedImage);
    const std::string edited = File("b.bin", editedImage);
    const std::string typed = File("typed.bin", typedImage);
    qplat::SetFileDialogHook(
        [&](const qplat::FileDialogRequest&) { return std::optional<std::string>(browsed); });
    TestDlg dlg;
    Run(dlg, [&] {
        QWidget* edit = Widget(GetDlgItem(dlg.m_hWnd, IDC_FILE_PATH));
        const auto typeOver = [&](const std::string& text) {
            edit->setFocus();
            QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClick(edit, Qt::Key_Delete);
            QTest::keyClicks(edit, QString::fromStdString(text));
        };

        // Typed into an empty edit: no "请先选择文件!" while a path is shown.
        typeOver(typed);
        Click(dlg, IDC_UPGRADE);
        ASSERT_TRUE(WaitForBox("升级成功!"));
        ASSERT_TRUE(WaitUntil(WorkerEnded));
        EXPECT_EQ(device_->simulator.Image(), typedImage);

        // Browsed, then edited in place: the edited path.
        Click(dlg, IDC_BROWSE);
        ASSERT_EQ(WindowText(GetDlgItem(dlg.m_hWnd, IDC_FILE_PATH)), browsed);
        edit->setFocus();
        QTest::keyClick(edit, Qt::Key_End, Qt::ControlModifier);
        for (int i = 0; i < 5; ++i) {
            QTest::keyClick(edit, Qt::Key_Backspace);  // "a.bin"
        }
        QTest::keyClicks(edit, "b.bin");
        ASSERT_EQ(WindowText(GetDlgItem(dlg.m_hWnd, IDC_FILE_PATH)), edited);
        Click(dlg, IDC_UPGRADE);
        ASSERT_TRUE(WaitForBox("升级成功!", 2));
        ASSERT_TRUE(WaitUntil(WorkerEnded));
        EXPECT_EQ(device_->simulator.Image(), editedImage);
        EXPECT_EQ(dlg.m_filePath.str(), edited);

        // Typed over with a path that names no file: refused, nothing sent.
        const std::size_t frames = device_->simulator.FrameCount();
        typeOver((dir_ / "missing.bin").string());
        Click(dlg, IDC_UPGRADE);
        ASSERT_TRUE(WaitForBox("打开文件失败"));
        EXPECT_TRUE(WorkerEnded());
        EXPECT_EQ(device_->simulator.FrameCount(), frames);
    });
    EXPECT_EQ(boxes_.size(), 3u);
}

TEST_F(StartStopTest, StartAfterStopRunsAfreshAndTheSequenceGoesOn) {
    Device();
    const Bytes image = Pattern(6 * 1024, 4);
    const std::string path = File("fw.bin", image);
    TestDlg dlg;
    Run(dlg, [&] {
        ShowPath(dlg, path);
        Click(dlg, IDC_UPGRADE);
        ASSERT_TRUE(WaitUntil([&] { return log_.Count("progress ") >= 3; }));
        StopAndCheck(dlg);
        const auto first = device_->simulator.Frames();
        ASSERT_FALSE(first.empty());
        const int lastSequence = first.back()[2] >> 4;
        EXPECT_EQ((g_frameSequence & 0x0F), (lastSequence + 1) & 0x0F);

        Click(dlg, IDC_UPGRADE);
        ASSERT_TRUE(WaitForBox("升级成功!"));
        ASSERT_TRUE(WaitUntil(WorkerEnded));
        const auto all = device_->simulator.Frames();
        ASSERT_GT(all.size(), first.size());
        const Bytes& restart = all[first.size()];
        EXPECT_EQ((restart[4] << 8) | restart[5], CMD_START);
        EXPECT_EQ(restart[2] >> 4, (lastSequence + 1) & 0x0F) << "the sequence was reset";
        EXPECT_EQ(device_->simulator.Image(), image);
        EXPECT_TRUE(device_->simulator.ImageComplete());
    });
}

// On a line at its real rate a Stop cuts the block on its way; the device drops the frame it
// was cut from, so the next Start finds it answering.
TEST_F(StartStopTest, StartAfterAStopMidBlockSucceeds) {
    Device();
    device_->pair.SetPacing(true);
    const Bytes image = Pattern(4 * 1024, 9);
    const std::string path = File("fw.bin", image);
    TestDlg dlg;
    Run(dlg, [&] {
        ShowPath(dlg, path);
        // A block is on its way: the device holds the start of its frame. The Stop can still
        // come just after the frame's last byte when this thread is slow to act; that is no
        // case of this test, so the run is stopped and started again until one is cut.
        for (int attempt = 0;; ++attempt) {
            ASSERT_LT(attempt, 20) << "every Stop came between frames";
            const std::size_t framesBefore = device_->simulator.FrameCount();
            Click(dlg, IDC_UPGRADE);
            ASSERT_TRUE(WaitUntil([&] {
                // Past the start, a poll and the header: a block frame is arriving.
                return device_->simulator.FrameCount() >= framesBefore + 4 &&
                       device_->simulator.PendingBytes() > 0;
            }));
            StopAndCheck(dlg);
            if (device_->simulator.PendingBytes() > 0)
                break;
        }

        Click(dlg, IDC_UPGRADE);
        ASSERT_TRUE(WaitForBox("升级成功!"));
        ASSERT_TRUE(WaitUntil(WorkerEnded));
        EXPECT_EQ(device_->simulator.Image(), image);
        EXPECT_TRUE(device_->simulator.ImageComplete());
        EXPECT_GE(device_->simulator.DroppedPartials(), 1u);
    });
    EXPECT_EQ(boxes_.size(), 1u);
}

TEST_F(StartStopTest, AStartWhileTheWorkerRunsDoesNothing) {
    devsim::Options silent;
    silent.silent = true;
    Device(silent);
    const std::string first = File("first.bin", Pattern(3000, 1));
    const std::string second = File("second.bin", Pattern(2000, 2));
    TestDlg dlg;
    Run(dlg, [&] {
        ShowPath(dlg, first);
        Click(dlg, IDC_UPGRADE);
        ASSERT_TRUE(WaitUntil([&] { return device_->simulator.FrameCount() >= 1; }));
        CWinThread* worker = g_upgradeThread;
        const Bytes before(g_image, g_image + IMAGE_BUFFER_SIZE);
        const std::size_t events = log_.Size();
        // The button is off by now; the command can still come, as in the moment before.
        ShowPath(dlg, second);
        dlg.SendMessage(WM_COMMAND, MAKEWPARAM(IDC_UPGRADE, BN_CLICKED),
                        reinterpret_cast<LPARAM>(dlg.m_upgradeButton.m_hWnd));
        EXPECT_EQ(g_upgradeThread, worker);
        EXPECT_FALSE(WorkerEnded());
        EXPECT_EQ(g_imageLength, 3000u);
        EXPECT_TRUE(std::equal(before.begin(), before.end(), g_image));
        EXPECT_EQ(log_.Since(events), std::vector<std::string>{});
        StopAndCheck(dlg);
    });
}

TEST_F(StartStopTest, TwoHundredStartStopCyclesAtRandomMoments) {
    Device();
    const std::string path = File("fw.bin", Pattern(3 * 1024 + 100, 6));
    std::mt19937 random(1207);
    std::uniform_int_distribution<int> delayMs(0, 150);
    TestDlg dlg;
    Run(dlg, [&] {
        ShowPath(dlg, path);
        for (int cycle = 0; cycle < 200; ++cycle) {
            SCOPED_TRACE("cycle " + std::to_string(cycle));
            Click(dlg, IDC_UPGRADE);
            ASSERT_NE(g_upgradeThread, nullptr);
            QTest::qWait(delayMs(random));  // the moment of the click; the loop runs meanwhile
            const auto asked = std::chrono::steady_clock::now();
            Click(dlg, IDC_STOP);
            ASSERT_LT(std::chrono::steady_clock::now() - asked, 2s);
            ASSERT_TRUE(WorkerEnded());
            ASSERT_EQ(dlg.m_port.m_hPort, INVALID_HANDLE_VALUE);
            ASSERT_FALSE(device_->pair.a->IsOpen());
            ASSERT_TRUE(IsWindowEnabled(dlg.m_upgradeButton.m_hWnd));
            ASSERT_EQ(dlg.m_progress.GetPos(), 0);
        }
        EXPECT_EQ(log_.Count("box "), 0);
    });
}

}  // namespace
