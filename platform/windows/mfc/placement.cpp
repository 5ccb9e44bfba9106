// Where the layer's dialogs and message boxes open: centred over their owner, or over the work
// area when there is none to stand over, as a person expects and as the other platforms do. The
// system alone would put a template at 0,0 at the owner's (or the screen's) corner, and centre a
// message box on the screen whatever owns it.
#include <algorithm>

#include "platform/windows/mfc/internal.h"

namespace qplat::mfc {

void CentreOver(HWND window, HWND owner) {
    if (window == nullptr || !::IsWindow(window)) {
        return;
    }
    const bool overOwner =
        owner != nullptr && ::IsWindow(owner) && ::IsWindowVisible(owner) && !::IsIconic(owner);
    HMONITOR monitor = ::MonitorFromWindow(overOwner ? owner : window, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    RECT area{};
    if (monitor != nullptr && ::GetMonitorInfoW(monitor, &info)) {
        area = info.rcWork;
    } else if (!::SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0)) {
        return;
    }
    RECT over = area;
    if (overOwner) {
        ::GetWindowRect(owner, &over);
    }
    RECT own{};
    ::GetWindowRect(window, &own);
    const LONG width = own.right - own.left;
    const LONG height = own.bottom - own.top;
    const LONG x = std::clamp(over.left + (over.right - over.left - width) / 2, area.left,
                              std::max(area.left, area.right - width));
    const LONG y = std::clamp(over.top + (over.bottom - over.top - height) / 2, area.top,
                              std::max(area.top, area.bottom - height));
    ::SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace qplat::mfc
