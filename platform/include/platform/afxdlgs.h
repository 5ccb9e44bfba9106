// The class library's common dialogs: the file-open and file-save dialog.
#pragma once

#include <string>
#include <vector>

#include "platform/afxwin.h"
#include "platform/commdlg.h"

class CFileDialog {
  public:
    // filter: "description|patterns|description|patterns||", patterns separated by ';'.
    CFileDialog(BOOL openFileDialog, LPCSTR defaultExt = nullptr, LPCSTR fileName = nullptr,
                DWORD flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, LPCSTR filter = nullptr,
                CWnd* parent = nullptr);
    virtual ~CFileDialog() = default;

    virtual INT_PTR DoModal();  // IDOK or IDCANCEL
    CString GetPathName() const { return CString(m_path); }
    CString GetFileName() const;
    CString GetFileExt() const;

    OPENFILENAMEA m_ofn{};

  private:
    BOOL m_open;
    std::string m_defaultExt;
    std::string m_fileName;
    std::string m_filter;
    CWnd* m_parent;
    std::string m_path;
};

namespace qplat {

// The filter string in the window system's form, as Qt name filters: "description (patterns)".
// Patterns keep the platform's meaning: "*.*" matches every file (also one without a dot) and
// letters match either case.
std::vector<std::string> TranslateFileFilter(const std::string& filter);

}  // namespace qplat
