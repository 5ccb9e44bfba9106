// A simulated device on an in-process virtual null-modem pair listed as a COM port, and a run
// target that records what the upgrade procedure does to the dialog.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/beep.h"
#include "platform/virtual_serial.h"
#include "protocol/Frames.h"
#include "protocol/UpgradeGlobals.h"
#include "protocol/UpgradeRun.h"
#include "protocol/UpgradeStop.h"
#include "serial/port/ComPort.h"
#include "tests/support/PatternBytes.h"
#include "tests/support/RequestFrame.h"
#include "tools/devsim/DeviceLink.h"
#include "tools/devsim/DeviceSimulator.h"
#include "tools/devsim/VirtualLink.h"

namespace upgrade_test {

using devsim::Bytes;

inline Bytes Pattern(std::size_t size, unsigned salt = 0) {
    return testsupport::PatternBytes(size, salt);
}

// Loads an image into the program's buffer as Start does: the bytes beyond it stay.
inline void LoadImage(const Bytes& image) {
    std::copy(image.begin(), image.end(), g_image);
    g_imageLength = static_cast<DWORD>(image.size());
}

class SimulatedDevice {
  public:
    // Listed under the lowest free number: one the test's environment leaves free, never a fixed
    // one that a link or a device may already hold.
    explicit SimulatedDevice(devsim::Options options = {}) : simulator(options) {
        pair = qplat::CreateVirtualSerialPair(false);
        comNumber = pair.a->RegisterCom(0);
        EXPECT_NE(comNumber, 0) << "no free COM number";
        runner = std::make_unique<devsim::DeviceRunner>(
            simulator, std::make_unique<devsim::VirtualLink>(pair));
    }
    ~SimulatedDevice() { runner.reset(); }

    devsim::DeviceSimulator simulator;
    qplat::VirtualSerialPair pair;
    int comNumber = 0;
    std::unique_ptr<devsim::DeviceRunner> runner;
};

// Records every control change and message in order; message boxes are answered at once.
class RecordingTarget : public CUpgradeTarget {
  public:
    RecordingTarget() {
        port.m_options = PORT_OVERLAPPED;
        qplat::SetBeepPlayer([this](DWORD frequency, DWORD duration) {
            Record("beep " + std::to_string(frequency) + " " + std::to_string(duration) +
                   (port.m_hPort == INVALID_HANDLE_VALUE ? "" : " (port open)"));
            return true;
        });
    }
    ~RecordingTarget() override {
        qplat::SetBeepPlayer({});
        port.Close(500);
    }

    CComPort& Port() override { return port; }
    int SendFrame(int command, const BYTE* payload, int length) override {
        ++framesSent;
        return SendFrameOn(port, command, payload, length);
    }
    int ReceiveReply(int expectedCommand, BYTE dataLength, BYTE* destination,
                     UINT timeoutMs) override {
        return ReceiveReplyOn(port, modelIndex, expectedCommand, dataLength, destination, timeoutMs,
                              nullptr, &lastReply);
    }
    bool LastReply(ReplyDetail& detail) override {
        detail = lastReply;
        return true;
    }
    void EnableBrowse(BOOL enable) override { Record(enable ? "browse on" : "browse off"); }
    void EnableUpgrade(BOOL enable) override { Record(enable ? "upgrade on" : "upgrade off"); }
    void SetUpgradeCaption(LPCSTR caption) override { Record(std::string("caption ") + caption); }
    void SetProgress(int position) override { Record("progress " + std::to_string(position)); }
    void ShowMessage(LPCSTR text) override {
        Record(std::string("box ") + text +
               (port.m_hPort == INVALID_HANDLE_VALUE ? "" : " (port open)"));
    }

    // Typed progress goes to a list of its own, so that Events() stays what the dialog shows.
    void OnPhase(UpgradePhase phase, DWORD length, int blocks) override {
        static const char* const names[] = {"opening", "waiting", "transfer", "final wait"};
        char text[64];
        if (phase == UpgradePhase::kTransfer)
            std::snprintf(text, sizeof text, "phase %s %lu %d", names[static_cast<int>(phase)],
                          static_cast<unsigned long>(length), blocks);
        else
            std::snprintf(text, sizeof text, "phase %s", names[static_cast<int>(phase)]);
        Progress(text);
    }
    void OnPoll(int attempt, int attempts) override {
        Progress("poll " + std::to_string(attempt) + "/" + std::to_string(attempts));
    }
    void OnBlockAcknowledged(int block, DWORD bytesDone) override {
        Progress("ack " + std::to_string(block) + " " + std::to_string(bytesDone));
    }
    void OnResend(int block, int send) override {
        Progress("resend " + std::to_string(block) + " #" + std::to_string(send));
    }
    void OnOutcome(const UpgradeReport& r) override {
        std::lock_guard lock(mutex);
        report = r;
        ++outcomes;
    }
    void Progress(const std::string& text) {
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard lock(mutex);
            progress.push_back(text);
            hook = onProgress;
        }
        if (hook)
            hook(text);
    }
    // The progress with the polls left out (their count depends on the device).
    std::vector<std::string> ProgressWithoutPolls() {
        std::lock_guard lock(mutex);
        std::vector<std::string> kept;
        for (const std::string& p : progress)
            if (p.rfind("poll ", 0) != 0)
                kept.push_back(p);
        return kept;
    }

    // The events, with consecutive progress steps folded into the last one ("progress ... 100").
    std::vector<std::string> Events() {
        std::lock_guard lock(mutex);
        return events;
    }
    std::vector<std::string> Folded() {
        std::vector<std::string> folded;
        for (const std::string& e : Events()) {
            if (e.rfind("progress", 0) == 0 && !folded.empty() &&
                folded.back().rfind("progress", 0) == 0)
                folded.back() = e;
            else
                folded.push_back(e);
        }
        return folded;
    }
    std::vector<int> ProgressSteps() {
        std::vector<int> steps;
        for (const std::string& e : Events())
            if (e.rfind("progress ", 0) == 0)
                steps.push_back(std::stoi(e.substr(9)));
        return steps;
    }

    void Record(const std::string& event) {
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard lock(mutex);
            events.push_back(event);
            hook = onEvent;
        }
        if (hook)
            hook(event);
    }

    CComPort port;
    int modelIndex = MODEL_ORVIK;
    int framesSent = 0;
    ReplyDetail lastReply;
    std::mutex mutex;
    std::vector<std::string> events;
    std::function<void(const std::string&)> onEvent;
    std::function<void(const std::string&)> onProgress;
    std::vector<std::string> progress;
    UpgradeReport report;
    int outcomes = 0;
};

// The control changes of a run that reached the blocks, before its end.
inline std::vector<std::string> OpeningEvents() {
    return {"browse off", "upgrade off", "caption 等待响应", "caption 开始升级"};
}

inline std::vector<std::string> SuccessEnd() {
    return {"browse on", "upgrade on", "caption 升级(&S)", "beep 2000 100", "box 升级成功!"};
}

inline std::vector<std::string> Concat(std::vector<std::string> a,
                                       const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace upgrade_test
