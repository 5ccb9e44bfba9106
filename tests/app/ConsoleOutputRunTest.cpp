// The console's output as scripts, logs and terminals see it: --quiet, --verbose, --json, the
// meanings beside the fixed messages, the order of standard output and error in one file, and
// the bar on terminals of a given width, also one whose width changes mid-run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/ChildProcess.h"
#include "tests/app/ConsoleFixture.h"
#include "tests/app/PtyDevice.h"
#include "tests/app/TerminalCapture.h"
#include "tools/devsim/DeviceLink.h"
#include "tools/devsim/DeviceSimulator.h"

namespace app_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each run in a folder of this test's own: its ports folder, home and runtime folder.
class ConsoleOutputTest : public CConsoleFixture {
  protected:
    static QByteArray Contents(const std::string& path) {
        const std::string text = ContentsOf(path);
        return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
    }
};

QJsonObject ParseObject(const std::string& text) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(
        QByteArray(text.data(), static_cast<qsizetype>(text.size())), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString() << "\n"
                                                     << text;
    EXPECT_TRUE(document.isObject()) << text;
    return document.object();
}

TEST_F(ConsoleOutputTest, AQuietRunSaysNothingButItsErrors) {
    const std::string image = File("fw.bin", 3000);
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        int exitCode;
        const char* out;  // "" for nothing at all
        const char* err;
    } cases[] = {
        {"upgraded", {"-q", "--demo-unpaced", image}, 0, "", ""},
        {"last block unanswered",
         {"--quiet", "--demo-unpaced", "--demo-fault", "no-last-ack", image},
         0,
         "",
         ""},
        {"missing file",
         {"-q", "--demo-unpaced", Path("missing.bin")},
         2,
         "打开文件失败 (cannot open the file)\n",
         "qintara-upgrade: "},
        {"no such port",
         {"-q", "--port", "COM77", image},
         3,
         "打开串口失败! (failed to open the serial port)\n",
         "why: "},
        {"no block acknowledged",
         {"-q", "--demo-unpaced", "--demo-fault", "no-ack", image},
         5,
         "升级失败! (upgrade failed)\n",
         "why: block 1 was not acknowledged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = Start(c.arguments);
        EXPECT_EQ(child->Wait(), c.exitCode);
        EXPECT_EQ(child->Out(), c.out);
        if (*c.err == '\0') {
            EXPECT_EQ(child->Err(), "");
        } else {
            EXPECT_EQ(child->Err().rfind(c.err, 0), 0u) << child->Err();
        }
    }
}

TEST_F(ConsoleOutputTest, AVerboseRunTracesEveryFrameAndReply) {
    const std::string image = File("fw.bin", 3000);
    auto child = Start({"-v", "--demo-unpaced", image});
    ASSERT_EQ(child->Wait(), 0) << child->Err();
    std::vector<std::string> trace;
    for (const std::string& line : Lines(child->Out())) {
        if (line.find(" ms  ") != std::string::npos) {
            trace.push_back(line);
        }
    }
    // Start, its reply, a poll and its reply, the header and its reply, three blocks and their
    // replies, and the last wait, which nothing answers and needs nothing to.
    const char* const expected[] = {
        "-> START    seq 0",
        "<- START    8/8 bytes  55 AA",
        "-> QUERY    seq 1",
        "<- QUERY    8/8 bytes",
        "-> TRANSFER seq 2  len 10    header: 3000 bytes, blocks of 1024: 55 AA 20 0A",
        "<- TRANSFER 8/8 bytes",
        "-> TRANSFER seq 3  len 1028  block 1: 55 AA 34 04 06 04 01 | ",
        "<- TRANSFER 8/8 bytes",
        "block 2: ",
        "<- TRANSFER 8/8 bytes",
        "block 3: ",
        "<- TRANSFER 8/8 bytes",
        "<- QUERY    0/8 bytes  final wait over: no reply expected, none came",
    };
    ASSERT_EQ(trace.size(), std::size(expected)) << child->Out();
    double last = 0;
    for (std::size_t i = 0; i < trace.size(); ++i) {
        EXPECT_NE(trace[i].find(expected[i]), std::string::npos) << trace[i];
        // Readable: a block frame is cut to the ends of its payload.
        EXPECT_LT(trace[i].size(), 160u) << trace[i];
        const double at = std::stod(trace[i]);
        EXPECT_GE(at, last) << trace[i];
        last = at;
    }
    // The trace goes with the rest of the output.
    EXPECT_NE(child->Out().find("升级成功! (upgrade succeeded)"), std::string::npos);
}

TEST_F(ConsoleOutputTest, JsonGivesAScriptOneObjectAndNothingElse) {
    const std::string image = File("fw.bin", 3000);
    const std::string tooLarge = File("large.bin", 524289);
    const QByteArray sha256 =
        QCryptographicHash::hash(Contents(image), QCryptographicHash::Sha256).toHex();
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        int exitCode;
        const char* outcome;
        int blocks;  // -1: the run got no further than the file
    } cases[] = {
        {"upgraded", {"--json", "--demo-unpaced", image}, 0, "succeeded", 3},
        {"quiet as well", {"--json", "-q", "--demo-unpaced", image}, 0, "succeeded", 3},
        {"missing file",
         {"--json", "--demo-unpaced", Path("missing.bin")},
         2,
         "cannot-open-file",
         -1},
        {"too large", {"--json", "--demo-unpaced", tooLarge}, 2, "file-too-large", -1},
        {"no such port", {"--json", "--port", "COM77", image}, 3, "port-not-opened", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = Start(c.arguments);
        EXPECT_EQ(child->Wait(), c.exitCode) << child->Err();
        // One line, the object.
        ASSERT_FALSE(child->Out().empty());
        EXPECT_EQ(child->Out().find('\n'), child->Out().size() - 1) << child->Out();
        const QJsonObject object = ParseObject(child->Out());
        EXPECT_EQ(object["outcome"].toString().toStdString(), c.outcome);
        EXPECT_EQ(object["exitCode"].toInt(-1), c.exitCode);
        EXPECT_TRUE(object["seconds"].isDouble());
        const QJsonObject file = object["file"].toObject();
        EXPECT_FALSE(file["path"].toString().isEmpty());
        if (c.blocks < 0) {
            EXPECT_TRUE(file["sha256"].isNull());
            EXPECT_FALSE(object["why"].toString().isEmpty());
            EXPECT_FALSE(object["why"].toString().startsWith("why:")) << child->Out();
            continue;
        }
        if (c.exitCode == 0) {
            EXPECT_EQ(object["message"].toString(), QString::fromUtf8("升级成功!"));
            EXPECT_TRUE(object["why"].isNull());
            EXPECT_EQ(file["size"].toInt(), 3000);
            EXPECT_EQ(file["sha256"].toString().toLatin1(), sha256);
            EXPECT_EQ(object["port"].toObject()["name"].toString(), "COM1");
            EXPECT_TRUE(object["port"].toObject()["device"].toString().startsWith("virtual:"));
            // The status went to standard error, the object alone to standard output.
            if (c.arguments[1] != "-q") {
                EXPECT_NE(child->Err().find("升级成功! (upgrade succeeded)"), std::string::npos)
                    << child->Err();
            }
        } else {
            EXPECT_EQ(object["port"].toObject()["given"].toString(), "COM77");
            // The reason itself, without the "why: " label of standard error.
            const std::string why = object["why"].toString().toStdString();
            EXPECT_NE(why.find("COM77"), std::string::npos) << why;
            EXPECT_EQ(why.rfind("why:", 0), std::string::npos) << why;
        }
        EXPECT_EQ(object["blocks"].toInt(-1), c.blocks);
        EXPECT_EQ(object["acknowledged"].toInt(-1), c.blocks);
        EXPECT_EQ(object["resends"].toInt(-1), 0);
    }
}

// JSON lines of progress, then the object: a block that is never acknowledged shows its
// resends, in the events and in the object.
TEST_F(ConsoleOutputTest, JsonStreamTellsTheProgressBeforeTheObject) {
    const std::string image = File("fw.bin", 3000);
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        int exitCode;
        std::vector<std::string> events;  // "kind:detail" in order
    } cases[] = {
        {"upgraded",
         {"--json=stream", "--demo-unpaced", image},
         0,
         {"phase:opening", "phase:waiting", "poll:1", "phase:transfer", "block:1", "block:2",
          "block:3", "phase:final-wait"}},
        {"no block acknowledged",
         {"--json=stream", "--demo-unpaced", "--demo-fault", "no-ack", image},
         5,
         {"phase:opening", "phase:waiting", "poll:1", "phase:transfer", "resend:2", "resend:3",
          "resend:4", "resend:5", "resend:6"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = Start(c.arguments);
        EXPECT_EQ(child->Wait(), c.exitCode) << child->Err();
        const std::vector<std::string> lines = Lines(child->Out());
        ASSERT_EQ(lines.size(), c.events.size() + 1) << child->Out();
        for (std::size_t i = 0; i < c.events.size(); ++i) {
            const QJsonObject event = ParseObject(lines[i]);
            const std::string kind = event["event"].toString().toStdString();
            std::string detail;
            if (kind == "phase") {
                detail = event["phase"].toString().toStdString();
            } else if (kind == "poll") {
                detail = std::to_string(event["attempt"].toInt());
                EXPECT_EQ(event["attempts"].toInt(), 30);
            } else if (kind == "block") {
                detail = std::to_string(event["block"].toInt());
                EXPECT_EQ(event["length"].toInt(), 3000);
            } else if (kind == "resend") {
                detail = std::to_string(event["send"].toInt());
                EXPECT_EQ(event["block"].toInt(), 1);
            }
            EXPECT_EQ(kind + ":" + detail, c.events[i]) << lines[i];
        }
        const QJsonObject object = ParseObject(lines.back());
        EXPECT_FALSE(object.contains("event"));
        EXPECT_EQ(object["exitCode"].toInt(-1), c.exitCode);
        if (c.exitCode != 0) {
            EXPECT_EQ(object["resends"].toInt(), 5);
            EXPECT_EQ(object["resendsPerBlock"].toObject(), (QJsonObject{{"1", 5}}));
            EXPECT_EQ(object["outcome"].toString(), "transfer-failed");
        }
    }
}

// Standard output and error in one file keep the order in which they were written; every fixed
// message carries its meaning, and a transfer ends with a summary.
TEST_F(ConsoleOutputTest, OneFileForBothStreamsKeepsTheirOrder) {
    const std::string image = File("fw.bin", 3000);
    const std::string empty = File("empty.bin", 0);
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        std::vector<const char*> inOrder;
    } cases[] = {
        {"upgraded",
         {"--demo-unpaced", image},
         {"demo device on COM1", "等待响应 (waiting for the device)", "开始升级 (sending 3000",
          "progress: 100%", "升级成功! (upgrade succeeded)\n", "3000 bytes in ", "KiB/s)",
          "demo device: received 3 of 3"}},
        {"empty image",
         {"--demo-unpaced", empty},
         {"升级成功! (upgrade succeeded; nothing to send", "demo device: received 0 of 0"}},
        {"missing file",
         {"--demo-unpaced", Path("missing.bin")},
         {"打开文件失败 (cannot open the file)\n", "qintara-upgrade: "}},
        {"no block acknowledged",
         {"--demo-unpaced", "--demo-fault", "no-ack", image},
         {"开始升级", "升级失败! (upgrade failed)\n", "0 of 3000 bytes in ",
          "demo device: received 0 of 3", "why: block 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        ChildStreams streams;
        streams.output = ends[1];
        streams.error = ends[1];
        auto child = Start(c.arguments, streams);
        ::close(ends[1]);
        std::string all;
        char buffer[4096];
        for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
            all.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(ends[0]);
        child->Wait();
        std::size_t at = 0;
        for (const char* text : c.inOrder) {
            const std::size_t found = all.find(text, at);
            ASSERT_NE(found, std::string::npos) << text << " after offset " << at << ":\n" << all;
            at = found;
        }
    }
}

// Standard output a pipe that nobody reads until the run is over, smaller than the trace: the
// run goes on at the device's pace, the device takes the whole image, and once read the pipe
// gives every line of the trace.
TEST_F(ConsoleOutputTest, AnUnreadPipeHoldsUpNeitherTheRunNorTheTrace) {
    constexpr std::size_t kBlocks = 64;  // a trace of about 9 KB
    const std::string image = File("fw.bin", kBlocks * 1024 - 100);
    const PtyDevice device;
    const std::string& tty = device.Path();
    const devsim::DeviceSimulator& simulator = device.Simulator();
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ASSERT_GE(::fcntl(ends[1], F_SETPIPE_SZ, 4096), 0);
    ASSERT_LT(::fcntl(ends[1], F_GETPIPE_SZ), 8192);
    ChildStreams streams;
    streams.output = ends[1];
    const fs::path receipts = dir_ / "receipts";
    auto child = Start({"-v", "--receipts", receipts.string(), "--port", tty, image}, streams);
    ::close(ends[1]);

    // The receipt is written once the run has ended, before the program waits for its output.
    const auto receiptWritten = [&] {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(receipts, error)) {
            if (entry.path().extension() == ".json") {
                return true;
            }
        }
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!receiptWritten() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(receiptWritten()) << "the run did not end while its output was not read";
    EXPECT_TRUE(simulator.ImageComplete());
    const devsim::Bytes got = simulator.Image();
    EXPECT_TRUE(std::string(got.begin(), got.end()) == ContentsOf(image));

    std::string all;
    char buffer[4096];
    for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
        all.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(ends[0]);
    EXPECT_EQ(child->Wait(), 0) << child->Err();
    // A line for each frame the device received and for each reply read: one more read than
    // frames, the final wait's.
    std::size_t sent = 0;
    std::size_t read = 0;
    for (const std::string& line : Lines(all)) {
        sent += line.find(" ms  -> ") != std::string::npos ? 1 : 0;
        read += line.find(" ms  <- ") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(sent, simulator.FrameCount());
    EXPECT_EQ(read, simulator.FrameCount() + 1);
    EXPECT_NE(all.find("block " + std::to_string(kBlocks) + ": "), std::string::npos);
    EXPECT_EQ(all.find("left out"), std::string::npos);
    EXPECT_NE(all.find("升级成功! (upgrade succeeded)"), std::string::npos) << all;
}

// What a terminal shows of the output: its lines, each as the segments that a carriage return
// began (the program's redraws in place), and the screen rows the lines take.
struct Screen {
    std::vector<std::vector<std::string>> lines;
    int rows = 0;
};
Screen Read(const std::string& output, int columns) {
    Screen screen;
    for (std::string line : Lines(output)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();  // the terminal's own return before the newline
        }
        std::vector<std::string> segments;
        int widest = 1;
        for (std::size_t start = 0;;) {
            const std::size_t end = line.find('\r', start);
            segments.push_back(line.substr(start, end == std::string::npos ? end : end - start));
            widest = std::max(widest, DisplayColumns(segments.back()));
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
        screen.rows += (widest + columns - 1) / columns;
        screen.lines.push_back(segments);
    }
    return screen;
}

// The live line's drawings (the bar, the poll count) never reach the last column, so that none
// wraps; the fixed lines fit too when `fixedLinesFit`.
void ExpectNoLineWraps(const Screen& screen, int columns, bool fixedLinesFit) {
    for (const auto& line : screen.lines) {
        for (const std::string& segment : line) {
            const bool live = segment.find('%') != std::string::npos ||
                              segment.find("polling") != std::string::npos;
            if (live || fixedLinesFit) {
                EXPECT_LT(DisplayColumns(segment), columns) << segment;
            }
        }
    }
}

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST_F(ConsoleOutputTest, TheBarFitsTheTerminal) {
    const std::string image = File("fw.bin", 98 * 1024);
    for (const int columns : {40, 80}) {
        SCOPED_TRACE(std::to_string(columns) + " columns");
        const TerminalRun run = RunOnTerminal({"--demo-unpaced", image}, columns);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        const std::string& output = run.output;
        const Screen screen = Read(output, columns);
        // At 40 columns the line that announces the transfer is folded into two rows.
        ExpectNoLineWraps(screen, columns, true);
        // Waiting, polling, sending, the bar, the message, the summary.
        EXPECT_LE(screen.rows, 10) << output;
        EXPECT_EQ(Count(output, "100%"), 1u) << output;
        EXPECT_NE(output.find("polling 1/30"), std::string::npos) << output;
        EXPECT_NE(output.find("升级成功! (upgrade succeeded)"), std::string::npos);
    }
}

// The device on a pty, held after a number of its answers until released, so that the program
// waits with the bar drawn.
class HeldDevice {
  public:
    explicit HeldDevice(int answersBeforeHold) : holdAfter_(answersBeforeHold) {
        auto link = std::make_unique<devsim::PtyLink>();
        path_ = link->SlavePath();
        runner_ = std::make_unique<devsim::DeviceRunner>(
            simulator_, std::move(link), [this](const devsim::Output& out) {
                std::unique_lock lock(mutex_);
                if (out.replies.empty() || ++answers_ != holdAfter_) {
                    return;
                }
                held_ = true;
                changed_.notify_all();
                changed_.wait(lock, [&] { return released_; });
            });
    }
    ~HeldDevice() {
        Release();
        runner_.reset();
    }
    const std::string& Path() const { return path_; }
    bool WaitUntilHeld(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return held_; });
    }
    void Release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    devsim::DeviceSimulator simulator_;
    const int holdAfter_;
    std::string path_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int answers_ = 0;
    bool held_ = false;
    bool released_ = false;
    std::unique_ptr<devsim::DeviceRunner> runner_;
};

// The window narrows while the program waits for a block's answer: the bar is drawn again at
// once to the new width, not at the next block, and fits from then on.
TEST_F(ConsoleOutputTest, TheBarFollowsAWindowSizeChange) {
    const std::string image = File("fw.bin", 98 * 1024);
    // The start, the poll and the header answered, then ten blocks.
    HeldDevice device(3 + 10);
    Terminal terminal(80);
    ASSERT_TRUE(terminal.Opened());
    ChildStreams streams;
    streams.terminal = terminal.SlavePath();  // the child's controlling terminal
    auto child = Start({"--port", device.Path(), image}, streams);
    terminal.StartReading();
    ASSERT_TRUE(device.WaitUntilHeld(60s));
    const auto find = [](const std::string& part) {
        return
            [part](const std::string& text, std::size_t offset) { return text.find(part, offset); };
    };
    ASSERT_NE(terminal.WaitFor(find("10240/100352 bytes"), 0, 60s), std::string::npos);

    const std::size_t before = terminal.Size();
    terminal.Resize(40);
    // A redraw of the bar after the change that fits 40 columns: it begins at a carriage return
    // and has its percentage.
    const auto narrowBar = [](const std::string& text, std::size_t offset) {
        for (std::size_t at = text.find('\r', offset); at != std::string::npos;
             at = text.find('\r', at + 1)) {
            // A drawing ends where the next begins, or with the erasure that ends each.
            const std::size_t end = text.find_first_of("\r\n", at + 1);
            const std::string segment =
                text.substr(at + 1, end == std::string::npos ? end : end - at - 1);
            if (end == std::string::npos && segment.find("\033[K") == std::string::npos) {
                return std::string::npos;
            }
            if (segment.find("10%") != std::string::npos && DisplayColumns(segment) < 40) {
                return at;
            }
        }
        return std::string::npos;
    };
    const std::size_t redrawn = terminal.WaitFor(narrowBar, before, 15s);
    device.Release();
    EXPECT_NE(redrawn, std::string::npos);
    EXPECT_EQ(child->Wait(), 0) << child->Err();
    const std::string output = terminal.Finish();
    if (redrawn == std::string::npos) {
        return;
    }
    const Screen after = Read(output.substr(redrawn), 40);
    ExpectNoLineWraps(after, 40, true);
    EXPECT_LE(after.rows, 6) << output.substr(redrawn);
    EXPECT_EQ(Count(output, "100%"), 1u) << output;
}

}  // namespace
}  // namespace app_test
