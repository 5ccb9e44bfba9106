// The system's one include for the operating system's services. On Windows this is <windows.h>
// with <process.h>; on Linux it gathers our stand-ins.
#pragma once

#include "platform/winbeep.h"
#include "platform/wincomm.h"
#include "platform/winctrl.h"
#include "platform/winkernel.h"
#include "platform/winreg.h"
#include "platform/wintypes.h"
#include "platform/winuser.h"
