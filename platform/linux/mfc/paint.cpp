// Paint contexts: the little GDI the dialogs use (BeginPaint, EndPaint, DrawIcon).
#include <QPainter>

#include "platform/linux/mfc/internal.h"
#include "platform/linux/mfc/native.h"

using qplat::mfc::Lookup;
using qplat::mfc::NativeWindow;

namespace {
// Lends a window's current painter to drawing code through an HDC, which here is a pointer to a
// small heap object. BeginPaint makes that object around the NativeWindow's painter, DrawIcon
// reaches the painter through PainterOf, and EndPaint frees the object, so both calls need the
// same PAINTSTRUCT.
struct DcObject {
    QPainter* painter;
};
}  // namespace

QPainter* qplat::mfc::PainterOf(HDC dc) {
    return dc ? reinterpret_cast<DcObject*>(dc)->painter : nullptr;
}

HDC BeginPaint(HWND window, LPPAINTSTRUCT paint) {
    NativeWindow* nw = Lookup(window);
    auto* dc = new DcObject{nw ? nw->painter : nullptr};
    if (paint != nullptr) {
        *paint = PAINTSTRUCT{};
        paint->hdc = reinterpret_cast<HDC>(dc);
        GetClientRect(window, &paint->rcPaint);
    }
    return reinterpret_cast<HDC>(dc);
}

BOOL EndPaint(HWND, const PAINTSTRUCT* paint) {
    if (paint != nullptr) {
        delete reinterpret_cast<DcObject*>(paint->hdc);
    }
    return TRUE;
}

BOOL DrawIcon(HDC dc, int x, int y, HICON icon) {
    QPainter* painter = qplat::mfc::PainterOf(dc);
    if (icon == nullptr) {
        return FALSE;
    }
    // Without a painter nothing is drawn, yet the call still reports TRUE; only a null icon gives
    // FALSE.
    if (painter != nullptr) {
        int size = GetSystemMetrics(SM_CXICON);
        painter->drawPixmap(x, y, qplat::mfc::IconPixmap(icon, size));
    }
    return TRUE;
}
