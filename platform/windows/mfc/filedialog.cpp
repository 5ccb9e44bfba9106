// The file-open and file-save dialog over the common dialogs (GetOpenFileNameW and
// GetSaveFileNameW), with the class library's filter string; names in UTF-8 on the layer's side,
// so that any file can be chosen whatever the ANSI code page.
#include <string>
#include <vector>

#include "platform/afxdlgs.h"
#include "platform/windows/mfc/internal.h"

namespace {

// "description|patterns|...||" as the common dialog takes it: each '|' a NUL, the list ended by
// two NULs (the string's own terminator gives the second).
std::wstring SystemFilter(const std::string& filter) {
    std::wstring out = qplat::mfc::Utf16(filter);
    for (wchar_t& c : out) {
        if (c == L'|') {
            c = L'\0';
        }
    }
    if (!out.empty() && out.back() != L'\0') {
        out += L'\0';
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
    const std::wstring filter = SystemFilter(m_filter);
    const std::wstring defaultExt = qplat::mfc::Utf16(m_defaultExt);
    // Room for any path the system can give; the name given beforehand is where it starts.
    std::vector<wchar_t> file(32768, L'\0');
    qplat::mfc::Utf16(m_fileName).copy(file.data(), file.size() - 1);

    // The caller's settings; every pointer in it is this call's own.
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.Flags = m_ofn.Flags;
    ofn.nFilterIndex = m_ofn.nFilterIndex;
    const std::wstring title = qplat::mfc::Utf16(m_ofn.lpstrTitle ? m_ofn.lpstrTitle : "");
    const std::wstring folder =
        qplat::mfc::Utf16(m_ofn.lpstrInitialDir ? m_ofn.lpstrInitialDir : "");
    ofn.lpstrTitle = title.empty() ? nullptr : title.c_str();
    ofn.lpstrInitialDir = folder.empty() ? nullptr : folder.c_str();
    CWnd* owner = m_parent ? m_parent : AfxGetMainWnd();
    ofn.hwndOwner = owner != nullptr ? owner->m_hWnd : nullptr;
    ofn.lpstrFilter = filter.empty() ? nullptr : filter.c_str();
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = static_cast<DWORD>(file.size());
    ofn.lpstrDefExt = defaultExt.empty() ? nullptr : defaultExt.c_str();
    ofn.Flags |= OFN_EXPLORER;
    if (m_open) {
        // The file is to be read: only an existing one can be chosen.
        ofn.Flags |= OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST;
    }
    const BOOL chosen = m_open ? ::GetOpenFileNameW(&ofn) : ::GetSaveFileNameW(&ofn);
    // What the caller may read back; the buffers were this call's own.
    m_ofn.nFilterIndex = ofn.nFilterIndex;
    m_ofn.Flags = ofn.Flags;
    if (!chosen) {
        return IDCANCEL;
    }
    m_path = qplat::mfc::Utf8(file.data());
    return IDOK;
}
