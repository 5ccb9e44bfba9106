/*
 * Shows a fixed dialog template, leaving all message handling to CDialog.
 */
#include "ui/AboutDlg.h"

CAboutDlg::CAboutDlg() : CDialog(CAboutDlg::IDD) {}

BEGIN_MESSAGE_MAP(CAboutDlg, CDialog)
END_MESSAGE_MAP()
