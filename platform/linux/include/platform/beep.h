// Below the seam: how Beep reaches the sound system, and the fallback when there is none.
#pragma once

#include <functional>

#include "platform/wintypes.h"

namespace qplat {

// Called instead of a tone when no sound device can play one (the class-library layer installs the
// window system's bell here; without it the terminal bell is rung when there is a terminal).
void SetBeepFallback(std::function<void()> fallback);

// For tests: replaces the tone player. The player returns true when it played the tone.
void SetBeepPlayer(std::function<bool(DWORD frequency, DWORD durationMs)> player);

}  // namespace qplat
