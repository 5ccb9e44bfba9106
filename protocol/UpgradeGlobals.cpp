/*
 * Defines the run state shared program-wide, all zero at program start.
 */
#include "protocol/UpgradeGlobals.h"

BYTE g_image[IMAGE_BUFFER_SIZE];
DWORD g_imageLength = 0;
std::atomic<int> g_portNumber{0};
std::atomic<int> g_baudRate{0};
BYTE g_frameSequence = 0;
