// The file-open and file-save dialog over the common dialogs (GetOpenFileNameA and
// GetSaveFileNameA), with the class library's filter string.
#include <string>
#include <vector>

#include "platform/afxdlgs.h"

namespace {

// "description|patterns|...||" as the common dialog takes it: each '|' a NUL, the list ended by
// two NULs (the string's own terminator gives the second).
std::string SystemFilter(const std::string& filter) {
    std::string out = filter;
    for (char& c : out) {
        if (c == '|') {
            c = '\0';
        }
    }
    if (!out.empty() && out.back() != '\0') {
        out += '\0';
    }
    return out;
}

}  // namespace

CFileDialog::CFileDialog(BOOL openFileDialog, LPCSTR defaultExt, LPCSTR fileName, DWORD flags,
                         LPCSTR filter, CWnd* parent)
    : m_open(openFileDialog),
      m_defaultExt(defaultExt ? defaultExt : ""),
      m_fileName(fileName ? fileName : ""),
      m_filter(filter ? filter : ""),
      m_parent(parent) {
    m_ofn.lStructSize = sizeof m_ofn;
    m_ofn.Flags = flags;
    m_ofn.nFilterIndex = 1;
}

CString CFileDialog::GetFileName() const {
    auto slash = m_path.find_last_of("\\/");
    return CString(slash == std::string::npos ? m_path : m_path.substr(slash + 1));
}

CString CFileDialog::GetFileExt() const {
    std::string name = GetFileName().str();
    auto dot = name.find_last_of('.');
    return CString(dot == std::string::npos ? std::string() : name.substr(dot + 1));
}

INT_PTR CFileDialog::DoModal() {
    const std::string filter = SystemFilter(m_filter);
    // Room for any path the system can give; the name given beforehand is where it starts.
    std::vector<char> file(32768, '\0');
    m_fileName.copy(file.data(), file.size() - 1);

    OPENFILENAMEA ofn = m_ofn;
    ofn.lStructSize = sizeof ofn;
    CWnd* owner = m_parent ? m_parent : AfxGetMainWnd();
    ofn.hwndOwner = owner != nullptr ? owner->m_hWnd : nullptr;
    ofn.lpstrFilter = filter.empty() ? nullptr : filter.c_str();
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = static_cast<DWORD>(file.size());
    ofn.lpstrDefExt = m_defaultExt.empty() ? nullptr : m_defaultExt.c_str();
    ofn.Flags |= OFN_EXPLORER;
    if (m_open) {
        // The file is to be read: only an existing one can be chosen.
        ofn.Flags |= OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST;
    }
    const BOOL chosen = m_open ? ::GetOpenFileNameA(&ofn) : ::GetSaveFileNameA(&ofn);
    // What the caller may read back; the buffers were this call's own.
    m_ofn.nFilterIndex = ofn.nFilterIndex;
    m_ofn.Flags = ofn.Flags;
    if (!chosen) {
        return IDCANCEL;
    }
    m_path = file.data();
    return IDOK;
}
