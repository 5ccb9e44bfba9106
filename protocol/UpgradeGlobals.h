// Program-wide state of a run: written by the front-end that starts it (the dialog, or the
// console front-end), read by the upgrade worker.
#pragma once

#include <atomic>

#include "platform/windows.h"

constexpr DWORD IMAGE_BUFFER_SIZE = 524288;  // 0x80000, the largest image the device takes

// The firmware image; written only while no worker runs (by the image loader, for Start or the
// console front-end), read by the worker.
extern BYTE g_image[IMAGE_BUFFER_SIZE];
extern DWORD g_imageLength;

// Written by the front-end's thread at any time (the dialog's as the selection changes), read by
// the worker when a run starts.
extern std::atomic<int> g_portNumber;
extern std::atomic<int> g_baudRate;

// The rolling request-frame counter: its low four bits go into the next frame built. 0 at program
// start and never reset; only the upgrade worker touches it.
extern BYTE g_frameSequence;
