// The upgrade worker's thread function, started by Start with the dialog as its argument.
#pragma once

#include "platform/windows.h"

// Runs one upgrade on the CUpgradeDlg that `dialog` points to: 1 after a successful run, 0
// after every other end.
UINT UpgradeThreadProc(LPVOID dialog);
