// The system's one include for the operating system's services: on Windows the system's own
// headers, with the common controls (the progress bar's messages), the runtime's threads, the
// shell's drag-and-drop and the common dialogs.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After <windows.h>, which they build on.
#include <commctrl.h>
#include <commdlg.h>
#include <process.h>
#include <shellapi.h>
