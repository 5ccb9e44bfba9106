// Resource ids, shared by the resource tables, the generated resource script and the code.
#pragma once

#define IDM_ABOUTBOX 0x0010
#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_UPGRADE_DIALOG 102
#define IDR_MAINFRAME 128
#define IDC_FILE_PATH 1001
#define IDC_PORT 1004
#define IDC_BROWSE 1005
#define IDC_BAUD_RATE 1009
#define IDC_PROGRESS 1010
#define IDC_MODEL 1011
#define IDC_UPGRADE 1013
#define IDC_STOP 1016

// The id of controls the code never addresses. The system headers have none (resource scripts
// define it themselves); on Linux the stand-in declares it.
#if defined(_WIN32) && !defined(IDC_STATIC)
#define IDC_STATIC (-1)
#endif
