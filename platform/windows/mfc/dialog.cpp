// Dialogs from the module's compiled templates: one dialog procedure serves every dialog of the
// layer and hands each message to the object's message maps; what no map handles goes on to the
// dialog manager. The template's initialisation data (DLGINIT), which user32 does not apply, is
// sent to the controls here.
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/windows/mfc/internal.h"

namespace {

// The resource type of dialog initialisation data, as the resource compiler writes it.
constexpr WORD kDialogInitType = 240;
// The 16-bit messages that older resource scripts give for "add a string".
constexpr WORD kLegacyListAddString = 0x0401;
constexpr WORD kLegacyComboAddString = 0x0403;

// The dialog whose window is being made on this thread: its first messages (WM_SETFONT comes
// before WM_INITDIALOG) already reach the object.
thread_local CDialog* t_creating = nullptr;
// Whether the template of the dialog being made leaves its place to the system (at 0,0, or
// DS_CENTER): the layer then centres it once it has initialised, unless it moved itself.
thread_local bool t_centreWhenInitialised = false;

// A default asked for while the maps handle a message: the dialog procedure lets this one message
// pass to the dialog manager instead of dispatching it again.
struct PassThrough {
    HWND window = nullptr;
    UINT message = 0;
};
thread_local PassThrough t_passThrough;

// Messages whose result a dialog procedure returns itself rather than in DWLP_MSGRESULT.
bool ReturnsResultDirectly(UINT message) {
    switch (message) {
        case WM_INITDIALOG:
        case WM_CTLCOLORMSGBOX:
        case WM_CTLCOLOREDIT:
        case WM_CTLCOLORLISTBOX:
        case WM_CTLCOLORBTN:
        case WM_CTLCOLORDLG:
        case WM_CTLCOLORSCROLLBAR:
        case WM_CTLCOLORSTATIC:
        case WM_COMPAREITEM:
        case WM_VKEYTOITEM:
        case WM_CHARTOITEM:
        case WM_QUERYDRAGICON:
            return true;
        default:
            return false;
    }
}

INT_PTR CALLBACK DialogProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (t_passThrough.window == window && t_passThrough.message == message) {
        t_passThrough = PassThrough{};
        return FALSE;
    }
    CWnd* object = CWnd::FromHandlePermanent(window);
    if (object == nullptr) {
        CDialog* dialog = message == WM_INITDIALOG ? reinterpret_cast<CDialog*>(lParam) : nullptr;
        if (dialog == nullptr) {
            dialog = t_creating;
        }
        if (dialog == nullptr || !dialog->Attach(window)) {
            return FALSE;
        }
        t_creating = nullptr;
        qplat::mfc::SetDialogServed(window, true);
        object = dialog;
    }
    const bool place = message == WM_INITDIALOG && t_centreWhenInitialised;
    if (message == WM_INITDIALOG) {
        t_centreWhenInitialised =
            false;  // this dialog's; one made while it initialises has its own
    }
    RECT before{};
    if (place) {
        ::GetWindowRect(window, &before);
    }
    const LRESULT result = object->WindowProc(message, wParam, lParam);
    if (place && ::IsWindow(window)) {
        RECT after{};
        ::GetWindowRect(window, &after);
        if (after.left == before.left && after.top == before.top) {
            qplat::mfc::CentreOver(window, ::GetWindow(window, GW_OWNER));
        }
    }
    if (message == WM_NCDESTROY) {
        qplat::mfc::SetDialogServed(window, false);
        object->Detach();
        qplat::mfc::ForgetDestroyedWindows();
        return TRUE;
    }
    if (ReturnsResultDirectly(message)) {
        return static_cast<INT_PTR>(result);
    }
    ::SetWindowLongPtrW(window, DWLP_MSGRESULT, result);
    return TRUE;
}

// The template's place and style, in either format: the extended one begins with version 1 and
// the signature 0xFFFF.
bool LeavesPlaceToSystem(HINSTANCE module, HRSRC found) {
    const DWORD size = ::SizeofResource(module, found);
    HGLOBAL loaded = ::LoadResource(module, found);
    const auto* data = static_cast<const BYTE*>(loaded ? ::LockResource(loaded) : nullptr);
    if (data == nullptr || size < 18) {
        return false;
    }
    WORD version = 0;
    WORD signature = 0;
    std::memcpy(&version, data, 2);
    std::memcpy(&signature, data + 2, 2);
    const bool extended = version == 1 && signature == 0xFFFF;
    if (extended && size < 26) {
        return false;
    }
    DWORD style = 0;
    std::int16_t x = 0;
    std::int16_t y = 0;
    std::memcpy(&style, data + (extended ? 12 : 0), 4);
    std::memcpy(&x, data + (extended ? 18 : 10), 2);
    std::memcpy(&y, data + (extended ? 20 : 12), 2);
    return (x == 0 && y == 0) || (style & DS_CENTER) != 0;
}

}  // namespace

namespace qplat::mfc {

LRESULT DialogDefault(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    const PassThrough outer = t_passThrough;
    t_passThrough = PassThrough{dialog, message};
    const LRESULT result = ::DefDlgProcW(dialog, message, wParam, lParam);
    t_passThrough = outer;
    return result;
}

}  // namespace qplat::mfc

BOOL CDialog::OnInitDialog() {
    // The template's initialisation data: entries of {WORD control, WORD message, DWORD length,
    // bytes}, each starting on a WORD boundary, up to a zero control id.
    HINSTANCE module = qplat::mfc::ModuleInstance();
    if (HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(m_nIDTemplate),
                                      MAKEINTRESOURCEW(kDialogInitType))) {
        const DWORD size = ::SizeofResource(module, found);
        HGLOBAL loaded = ::LoadResource(module, found);
        const auto* data = static_cast<const BYTE*>(loaded ? ::LockResource(loaded) : nullptr);
        DWORD at = 0;
        while (data != nullptr && at + 2 <= size) {
            WORD control = 0;
            std::memcpy(&control, data + at, 2);
            if (control == 0 || at + 8 > size) {
                break;
            }
            WORD message = 0;
            DWORD length = 0;
            std::memcpy(&message, data + at + 2, 2);
            std::memcpy(&length, data + at + 4, 4);
            at += 8;
            if (length > size - at) {
                break;  // a damaged entry: what came before it stands
            }
            const char* bytes = reinterpret_cast<const char*>(data + at);
            const std::string text(bytes, strnlen(bytes, length));
            if (message == kLegacyComboAddString) {
                message = CB_ADDSTRING;
            } else if (message == kLegacyListAddString) {
                message = LB_ADDSTRING;
            }
            // The script's strings are UTF-8, as every text of the layer.
            if (message == CB_ADDSTRING || message == LB_ADDSTRING) {
                ::SendDlgItemMessageW(m_hWnd, control, message, 0,
                                      reinterpret_cast<LPARAM>(qplat::mfc::Utf16(text).c_str()));
            }
            at += length + (length & 1);
        }
    }
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::EndDialog(int result) {
    if (m_hWnd != nullptr) {
        ::EndDialog(m_hWnd, result);
    }
}

INT_PTR CDialog::DoModal() {
    HINSTANCE module = qplat::mfc::ModuleInstance();
    LPCWSTR name = MAKEINTRESOURCEW(m_nIDTemplate);
    HRSRC found = ::FindResourceW(module, name, MAKEINTRESOURCEW(5) /* RT_DIALOG */);
    if (found == nullptr) {
        return -1;
    }
    const bool centre = LeavesPlaceToSystem(module, found);
    qplat::mfc::InitControls();
    HWND owner = m_pParentWnd ? m_pParentWnd->m_hWnd : nullptr;
    if (owner == nullptr) {
        CWnd* main = AfxGetMainWnd();
        if (main != nullptr && main != this) {
            owner = main->m_hWnd;
        }
    }
    CDialog* const outer = t_creating;
    const bool outerCentre = t_centreWhenInitialised;
    t_creating = this;
    t_centreWhenInitialised = centre;
    const INT_PTR result =
        ::DialogBoxParamW(module, name, owner, &DialogProcedure, reinterpret_cast<LPARAM>(this));
    t_creating = outer;
    t_centreWhenInitialised = outerCentre;
    // The window is gone; an object whose window could not be made is not left bound either.
    if (m_hWnd != nullptr && !::IsWindow(m_hWnd)) {
        qplat::mfc::SetDialogServed(m_hWnd, false);
        Detach();
    }
    return result;
}

void CDialog::MapDialogRect(LPRECT rect) const {
    if (rect != nullptr && m_hWnd != nullptr) {
        ::MapDialogRect(m_hWnd, rect);
    }
}

void CDialog::NextDlgCtrl() const {
    ::SendMessageW(m_hWnd, WM_NEXTDLGCTL, 0, FALSE);
}

void CDialog::GotoDlgCtrl(CWnd* control) {
    if (control != nullptr) {
        ::SendMessageW(m_hWnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(control->m_hWnd), TRUE);
    }
}
