// The file-open and file-save dialog.
#include <QFileDialog>
#include <cctype>
#include <mutex>

#include "platform/afxdlgs.h"
#include "platform/linux/mfc/internal.h"

namespace {
// Guards g_hook, which may be set on one thread and read on another.
std::mutex g_hookMutex;
std::function<std::optional<std::string>(const qplat::FileDialogRequest&)> g_hook;

// The folder of the file last chosen in a file dialog: the next one opens there, as the
// platform's do. Kept for this process only; nothing is stored.
std::mutex g_folderMutex;
std::string g_lastFolder;

// Returns a copy, so the caller needs no lock.
std::string LastFolder() {
    std::lock_guard lock(g_folderMutex);
    return g_lastFolder;
}

// Keeps what stands before the last slash: "/a/b.txt" gives "/a", and "/b.txt" gives "/" instead
// of an empty string. A path without a slash leaves the folder as it was.
void RememberFolderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return;
    }
    std::lock_guard lock(g_folderMutex);
    g_lastFolder = slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Makes one wildcard pattern match either case by turning each ASCII letter into a bracket pair: "
// *.txt " becomes "*.[tT][xX][tT]".
std::string QtPattern(std::string pattern) {
    auto trim = [](std::string& s) {
        while (!s.empty() && s.front() == ' ') {
            s.erase(0, 1);
        }
        while (!s.empty() && s.back() == ' ') {
            s.pop_back();
        }
    };
    trim(pattern);
    // As a Qt wildcard "*.*" would demand a dot in the name, while here it stands for every file.
    if (pattern == "*.*") {
        return "*";
    }
    std::string out;
    for (char c : pattern) {
        const unsigned char u = static_cast<unsigned char>(c);
        // Bytes of 0x80 and above belong to multi-byte characters and have to pass through whole,
        // whatever isalpha says of them.
        if (std::isalpha(u) && u < 0x80) {
            out += '[';
            out += static_cast<char>(std::tolower(u));
            out += static_cast<char>(std::toupper(u));
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}
}  // namespace

// Turns "label|patterns" pairs into Qt name filters. "Text|*.txt;*.log||" splits into "Text",
// "*.txt;*.log" and an empty part, and gives "Text (*.[tT][xX][tT] *.[lL][oO][gG])".
std::vector<std::string> qplat::TranslateFileFilter(const std::string& filter) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : filter) {
        if (c == '|') {
            parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    // A filter that doesn't end in a bar still keeps its last part.
    if (!current.empty()) {
        parts.push_back(current);
    }
    std::vector<std::string> out;
    // Takes two parts at a time; a label with no patterns after it is dropped.
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
        if (parts[i].empty()) {
            break;  // the "||" that ends the list
        }
        std::string patterns;
        std::string one;
        // Adds the pattern gathered so far, with a space between patterns as Qt expects. Empty
        // ones, as from ";;", are skipped.
        auto flush = [&] {
            if (!one.empty()) {
                if (!patterns.empty()) {
                    patterns += ' ';
                }
                patterns += QtPattern(one);
            }
            one.clear();
        };
        for (char c : parts[i + 1]) {
            if (c == ';') {
                flush();
            } else {
                one += c;
            }
        }
        flush();
        out.push_back(parts[i] + " (" + patterns + ")");
    }
    return out;
}

// While a hook is set, DoModal asks it and shows no dialog; an empty function brings the dialog
// back.
void qplat::SetFileDialogHook(
    std::function<std::optional<std::string>(const FileDialogRequest&)> hook) {
    std::lock_guard lock(g_hookMutex);
    g_hook = std::move(hook);
}

// Null strings are stored as empty ones, which DoModal takes as not given. The filter index counts
// from 1.
CFileDialog::CFileDialog(BOOL openFileDialog, LPCSTR defaultExt, LPCSTR fileName, DWORD flags,
                         LPCSTR filter, CWnd* parent)
    : m_open(openFileDialog),
      m_defaultExt(defaultExt ? defaultExt : ""),
      m_fileName(fileName ? fileName : ""),
      m_filter(filter ? filter : ""),
      m_parent(parent) {
    m_ofn.Flags = flags;
    m_ofn.nFilterIndex = 1;
}

// The part after the last slash of the path DoModal stored, or the whole path if it has no slash.
CString CFileDialog::GetFileName() const {
    auto slash = m_path.find_last_of('/');
    return CString(slash == std::string::npos ? m_path : m_path.substr(slash + 1));
}

// Looks for the dot in the file name alone, so a dot in a folder's name doesn't count. "a.tar.gz"
// gives "gz", and a name without a dot gives an empty string.
CString CFileDialog::GetFileExt() const {
    std::string name = GetFileName().str();
    auto dot = name.find_last_of('.');
    return CString(dot == std::string::npos ? std::string() : name.substr(dot + 1));
}

// Gathers the settings into a request on the calling thread, then asks the hook or the Qt dialog
// on the user-interface thread.
INT_PTR CFileDialog::DoModal() {
    qplat::FileDialogRequest request;
    request.open = m_open != FALSE;
    request.nameFilters = qplat::TranslateFileFilter(m_filter);
    // From counting from 1 to counting from 0; an index of 0 also selects the first filter.
    request.selectedFilter = m_ofn.nFilterIndex > 0 ? static_cast<int>(m_ofn.nFilterIndex) - 1 : 0;
    request.defaultExt = m_defaultExt;
    request.fileName = m_fileName;
    request.flags = m_ofn.Flags;
    // A folder the program names comes first; else the one last used.
    request.directory = m_ofn.lpstrInitialDir != nullptr && *m_ofn.lpstrInitialDir
                            ? std::string(m_ofn.lpstrInitialDir)
                            : LastFolder();
    CWnd* owner = m_parent ? m_parent : AfxGetMainWnd();
    request.owner = owner ? owner->m_hWnd : nullptr;

    std::optional<std::string> chosen;
    // The lambda captures locals by reference and `chosen` is read right afterwards, so this
    // relies on the call returning only once the lambda has finished.
    qplat::RunOnUiThread([&]() -> LRESULT {
        std::function<std::optional<std::string>(const qplat::FileDialogRequest&)> hook;
        {
            std::lock_guard lock(g_hookMutex);
            // Copied so that the lock is not held while the hook runs; a hook that calls
            // SetFileDialogHook would otherwise deadlock.
            hook = g_hook;
        }
        if (hook) {
            chosen = hook(request);
            return 0;
        }
        QFileDialog dialog(
            qplat::mfc::WidgetOf(request.owner),
            QString::fromUtf8(m_ofn.lpstrTitle ? m_ofn.lpstrTitle
                                               : (request.open ? "打开" : "另存为")));
        // Shows only the labels, not the bracket patterns QtPattern makes.
        dialog.setOption(QFileDialog::HideNameFilterDetails);
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setAcceptMode(request.open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
        dialog.setFileMode(request.open ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
        QStringList filters;
        for (const std::string& f : request.nameFilters) {
            filters << qplat::mfc::ToQt(f);
        }
        if (!filters.isEmpty()) {
            dialog.setNameFilters(filters);
            // An index beyond the list falls back to the first filter.
            dialog.selectNameFilter(filters.value(request.selectedFilter, filters.front()));
        }
        if (!request.defaultExt.empty()) {
            dialog.setDefaultSuffix(qplat::mfc::ToQt(request.defaultExt));
        }
        if (!request.fileName.empty()) {
            dialog.selectFile(qplat::mfc::ToQt(request.fileName));
        }
        if (!request.directory.empty()) {
            dialog.setDirectory(qplat::mfc::ToQt(request.directory));
        }
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
            chosen = qplat::mfc::FromQt(dialog.selectedFiles().front());
        }
        return 0;
    });
    // A cancelled dialog leaves the stored path and the remembered folder as they were.
    if (!chosen) {
        return IDCANCEL;
    }
    m_path = *chosen;
    RememberFolderOf(m_path);
    return IDOK;
}
