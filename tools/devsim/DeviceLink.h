// The line between the simulated device and the host, and the thread that serves it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tools/devsim/DeviceSimulator.h"

namespace devsim {

// One end of a serial line as the device sees it.
class DeviceLink {
  public:
    virtual ~DeviceLink() = default;
    // Blocks until bytes arrive, the line is gone or Interrupt() is called. Returns the byte
    // count, 0 when interrupted, -1 when the line is gone.
    virtual long Read(std::uint8_t* buffer, std::size_t size) = 0;
    virtual bool Write(const std::uint8_t* data, std::size_t size) = 0;
    // Wakes a Read blocked on another thread; safe from any thread.
    virtual void Interrupt() = 0;
    // Drops the line: the host sees the device vanish. Called on the serving thread.
    virtual void HangUp() = 0;
};

// A pseudo-terminal: the host opens the slave path as its serial port.
class PtyLink final : public DeviceLink {
  public:
    // Opens a pty in raw mode; throws std::system_error when the system has none to give.
    PtyLink();
    ~PtyLink() override;
    PtyLink(const PtyLink&) = delete;
    PtyLink& operator=(const PtyLink&) = delete;

    const std::string& SlavePath() const { return slavePath_; }

    long Read(std::uint8_t* buffer, std::size_t size) override;
    bool Write(const std::uint8_t* data, std::size_t size) override;
    void Interrupt() override;
    void HangUp() override;

  private:
    int master_ = -1;
    int slave_ = -1;  // kept open so that the master does not report a hang-up between host opens
    int wake_ = -1;   // eventfd that interrupts a blocked Read
    std::string slavePath_;
};

// Serves a link with a simulator on a thread of its own: reads requests, answers them with the
// configured delay and pacing, and hangs up when the simulator says so.
class DeviceRunner {
  public:
    // `observer`, when given, sees every output on the serving thread after its replies went out.
    using Observer = std::function<void(const Output&)>;
    DeviceRunner(DeviceSimulator& simulator, std::unique_ptr<DeviceLink> link,
                 Observer observer = {});
    ~DeviceRunner();  // stops the thread
    DeviceRunner(const DeviceRunner&) = delete;
    DeviceRunner& operator=(const DeviceRunner&) = delete;

    void Stop();
    bool HungUp() const { return hungUp_.load(); }
    // Waits (without polling) until the device has hung up.
    bool WaitForHangUp(std::chrono::milliseconds timeout);

  private:
    void Serve();
    // Sleeps until `until` or until Stop(); false when stopped.
    bool SleepUntil(std::chrono::steady_clock::time_point until);
    void SendPaced(const Bytes& reply);

    DeviceSimulator& simulator_;
    std::unique_ptr<DeviceLink> link_;
    Observer observer_;
    std::chrono::nanoseconds byteTime_{0};
    std::chrono::steady_clock::time_point rxFree_{};
    std::chrono::steady_clock::time_point txFree_{};

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::atomic<bool> hungUp_{false};
    std::thread thread_;
};

}  // namespace devsim
