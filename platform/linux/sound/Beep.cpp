// Beep: a real tone through ALSA (which reaches PulseAudio or PipeWire through its default device
// where they run), played on its own thread so that a stuck sound device never holds the caller for
// longer than the tone; without a device, the installed fallback or the terminal bell.
#include "platform/beep.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "platform/winbeep.h"
#include "platform/winkernel.h"

namespace {

std::mutex g_hookMutex;
std::function<void()> g_fallback;
std::function<bool(DWORD, DWORD)> g_player;

// ALSA reports a missing card on standard error; a missing card is an expected case here.
void QuietAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

bool PlayWithAlsa(DWORD frequency, DWORD durationMs) {
    snd_lib_error_set_handler(QuietAlsaErrors);
    snd_pcm_t* pcm = nullptr;
    // Non-blocking open: a device held by another program must not stall us.
    if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) {
        return false;
    }
    constexpr unsigned kRate = 48000;
    bool played = false;
    if (snd_pcm_nonblock(pcm, 0) == 0 &&
        snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, kRate, 1,
                           50000) == 0) {
        const std::size_t frames = static_cast<std::size_t>(kRate) * durationMs / 1000;
        std::vector<std::int16_t> samples(frames);
        const double step = 2.0 * std::numbers::pi * frequency / kRate;
        for (std::size_t i = 0; i < frames; ++i) {
            // A short fade at both ends keeps the tone free of clicks.
            const double edge = std::min<double>({1.0, i / 240.0, (frames - i) / 240.0});
            samples[i] = static_cast<std::int16_t>(12000.0 * edge * std::sin(step * i));
        }
        std::size_t done = 0;
        played = true;
        while (done < frames) {
            snd_pcm_sframes_t n = snd_pcm_writei(pcm, samples.data() + done, frames - done);
            if (n < 0) {
                n = snd_pcm_recover(pcm, static_cast<int>(n), 1);
            }
            if (n < 0) {
                played = false;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        if (played) {
            snd_pcm_drain(pcm);
        }
    }
    snd_pcm_close(pcm);
    return played;
}

void RingTerminalBell() {
    int fd = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        [[maybe_unused]] ssize_t n = ::write(fd, "\a", 1);
        ::close(fd);
    }
}

}  // namespace

namespace qplat {

void SetBeepFallback(std::function<void()> fallback) {
    std::lock_guard lock(g_hookMutex);
    g_fallback = std::move(fallback);
}

void SetBeepPlayer(std::function<bool(DWORD, DWORD)> player) {
    std::lock_guard lock(g_hookMutex);
    g_player = std::move(player);
}

}  // namespace qplat

BOOL Beep(DWORD frequency, DWORD duration) {
    if (frequency < 37 || frequency > 32767) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::function<bool(DWORD, DWORD)> player;
    std::function<void()> fallback;
    {
        std::lock_guard lock(g_hookMutex);
        player = g_player ? g_player : PlayWithAlsa;
        fallback = g_fallback;
    }

    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        bool played = false;
    };
    auto shared = std::make_shared<Shared>();
    auto started = std::chrono::steady_clock::now();
    std::thread([shared, player, frequency, duration] {
        bool played = player(frequency, duration);
        std::lock_guard lock(shared->mutex);
        shared->finished = true;
        shared->played = played;
        shared->done.notify_all();
    }).detach();

    // The caller waits as long as the tone lasts and no longer; a slow device finishes on its
    // own thread.
    std::unique_lock lock(shared->mutex);
    shared->done.wait_until(lock, started + std::chrono::milliseconds(duration),
                            [&] { return shared->finished; });
    if (shared->finished && !shared->played) {
        lock.unlock();
        if (fallback) {
            fallback();
        } else {
            RingTerminalBell();
        }
    }
    return TRUE;
}
