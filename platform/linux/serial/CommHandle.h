// Below the seam: the port engine behind every serial handle. It gives the Win32 semantics
// (driver queues, time-outs, overlapped records, purges, comm events) over any SerialDevice; one
// service thread per open port waits in ppoll() on the device, a wake-up eventfd and a timerfd
// that holds the earliest time-out. Operations complete on the calling thread whenever they can;
// the service thread is woken only when what it waits for has to change.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/kernel_object.h"
#include "platform/linux/serial/SerialDevice.h"
#include "platform/wincomm.h"

namespace qplat {

class CommHandle final : public KernelObject {
  public:
    CommHandle(std::unique_ptr<SerialDevice> device, bool overlapped);
    ~CommHandle() override;
    CommHandle(const CommHandle&) = delete;
    CommHandle& operator=(const CommHandle&) = delete;

    // Starts the service thread and registers the handle. On failure returns
    // INVALID_HANDLE_VALUE with the last error set.
    static HANDLE Open(std::unique_ptr<SerialDevice> device, bool overlapped);

    void OnLastHandleClosed() override;

    BOOL Read(void* buffer, DWORD count, LPDWORD done, LPOVERLAPPED overlapped);
    BOOL Write(const void* buffer, DWORD count, LPDWORD done, LPOVERLAPPED overlapped);
    BOOL OverlappedResult(LPOVERLAPPED overlapped, LPDWORD done, BOOL wait);
    BOOL Cancel();
    BOOL Flush();
    BOOL Setup(DWORD inQueue, DWORD outQueue);
    BOOL GetState(LPDCB dcb);
    BOOL SetState(const DCB& dcb);
    BOOL GetTimeouts(LPCOMMTIMEOUTS timeouts);
    BOOL SetTimeouts(const COMMTIMEOUTS& timeouts);
    BOOL Purge(DWORD flags);
    BOOL ClearError(LPDWORD errors, LPCOMSTAT status);
    BOOL SetMask(DWORD mask);
    BOOL GetMask(LPDWORD mask);
    BOOL WaitEvent(LPDWORD mask, LPOVERLAPPED overlapped);
    BOOL ModemStatus(LPDWORD status);
    BOOL Break(bool on);
    BOOL Escape(DWORD function);

  private:
    struct Op;
    using OpPtr = std::shared_ptr<Op>;
    using Lock = std::unique_lock<std::mutex>;

    void ServiceLoop();
    void ServiceLocked(SerialClock::time_point now);
    void PullInput(SerialClock::time_point now, bool unlimited);
    void PushOutput(SerialClock::time_point now);
    void TakeLineEvents();
    void ProcessReads(SerialClock::time_point now);
    void ProcessWrites(SerialClock::time_point now);
    void Raise(DWORD events);
    void MarkGone(DWORD error);
    void Finish(const OpPtr& op, DWORD status);
    void AbortAll(std::deque<OpPtr>& ops, DWORD status);
    void AbortWait(DWORD mask);
    BOOL Submit(Lock& lock, const OpPtr& op, LPDWORD done);
    bool Usable(DWORD* error) const;
    void Wake();
    void NoteDeadline(SerialClock::time_point t);
    void ArmTimer(SerialClock::time_point t);
    void WakeFor(const Op& op);

    std::unique_ptr<SerialDevice> device_;
    const bool overlapped_;
    int wakeFd_ = -1;
    int timerFd_ = -1;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;  // an operation finished, or the output queue moved
    bool stopping_ = false;
    bool closed_ = false;
    DWORD goneError_ = 0;
    bool hangupSeen_ = false;

    // The driver's input queue.
    std::vector<std::uint8_t> rx_;
    std::size_t rxHead_ = 0;  // bytes before rxHead_ have been taken
    std::size_t rxCapacity_ = 4096;
    DWORD inQueueSize_ = 4096;
    DWORD outQueueSize_ = 4096;

    std::deque<OpPtr> reads_;
    std::deque<OpPtr> writes_;
    OpPtr wait_;
    bool txContinuing_ = false;
    bool wroteSinceEmpty_ = false;

    COMMTIMEOUTS timeouts_{};
    DCB dcb_{};  // the fields the device cannot hold (EvtChar, fNull, XonLim, ...)
    DWORD mask_ = 0;
    DWORD history_ = 0;
    DWORD errors_ = 0;
    bool rtsOn_ = false;
    bool dtrOn_ = false;
    bool breakOn_ = false;
    bool xoffHeld_ = false;
    int draining_ = 0;

    std::optional<SerialClock::time_point> armed_;  // when the timer goes off, if it is set
    // What the service thread waits for while it is in ppoll(): a caller that needs something
    // else (a device readiness it does not watch) wakes it; a later time-out only moves the timer.
    bool inPoll_ = false;
    bool pollingIn_ = false;
    bool pollingOut_ = false;
    // ClearCommError found the device empty while the port thread waited for input, and that
    // thread has not woken since; the next read does not try the device itself.
    bool inputSeenEmpty_ = false;
};

}  // namespace qplat
