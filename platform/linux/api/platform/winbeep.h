// Utility services of the platform: the tone generator.
#pragma once

#include "platform/wintypes.h"

// A tone of `frequency` Hz (37 ... 32767) for `duration` ms; returns when the tone has ended.
BOOL Beep(DWORD frequency, DWORD duration);
