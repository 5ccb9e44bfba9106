// Program-wide state shared by the dialog (which writes it) and the upgrade worker (which reads
// it).
#pragma once

#include <atomic>

#include "platform/windows.h"

constexpr DWORD IMAGE_BUFFER_SIZE = 524288;  // 0x80000, the largest image the device takes

// The firmware image; written only by Start while no worker runs, read by the worker.
extern BYTE g_image[IMAGE_BUFFER_SIZE];
extern DWORD g_imageLength;

// Written on the user-interface thread at any time, read by the worker when a run starts.
extern std::atomic<int> g_portNumber;
extern std::atomic<int> g_baudRate;

// The rolling request-frame counter: its low four bits go into the next frame built. 0 at program
// start and never reset; only the upgrade worker touches it.
extern BYTE g_frameSequence;
