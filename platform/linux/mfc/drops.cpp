// Files dropped on a window: the drop handle of WM_DROPFILES and the shell's queries on it.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/linux/mfc/internal.h"
#include "platform/linux/mfc/native.h"

using qplat::mfc::NativeWindow;
using qplat::mfc::OnOwner;

namespace {
// Not changed after NewDrop has filled it in.
struct DropObject {
    std::vector<std::string> paths;
    POINT point;
};
// Guards the set and the life of the objects in it, so a query holds it until its last use of the
// object.
std::mutex g_dropMutex;
std::set<DropObject*>& Drops() {
    // Allocated and never freed, so the set still exists while other statics are torn down at
    // exit.
    static auto* drops = new std::set<DropObject*>();
    return *drops;
}
// Call with g_dropMutex held. The handle is only compared as an address until the set confirms it,
// so a finished or unknown one gives null without being read.
DropObject* FindDrop(HDROP drop) {
    auto* d = reinterpret_cast<DropObject*>(drop);
    return Drops().count(d) ? d : nullptr;
}
}  // namespace

// The handle is the object's address and stays valid until DragFinish.
HDROP qplat::mfc::NewDrop(std::vector<std::string> paths, POINT point) {
    auto* d = new DropObject{std::move(paths), point};
    std::lock_guard lock(g_dropMutex);
    Drops().insert(d);
    return reinterpret_cast<HDROP>(d);
}

// An index of all ones gives the number of files, a null buffer gives the path's length without
// the terminator, and otherwise the path is copied and its copied length returned.
UINT DragQueryFileA(HDROP drop, UINT index, LPSTR buffer, UINT size) {
    std::lock_guard lock(g_dropMutex);
    DropObject* d = FindDrop(drop);
    if (d == nullptr) {
        return 0;
    }
    if (index == 0xFFFFFFFFu) {
        return static_cast<UINT>(d->paths.size());
    }
    if (index >= d->paths.size()) {
        return 0;
    }
    const std::string& path = d->paths[index];
    if (buffer == nullptr) {
        return static_cast<UINT>(path.size());
    }
    // Size is unsigned, so size - 1 would wrap round to a huge count.
    if (size == 0) {
        return 0;
    }
    // Leaves room for the terminator: a 10-byte path in a 5-byte buffer is cut to 4 bytes plus the
    // zero.
    std::size_t n = std::min<std::size_t>(path.size(), size - 1);
    std::memcpy(buffer, path.data(), n);
    buffer[n] = '\0';
    return static_cast<UINT>(n);
}

BOOL DragQueryPoint(HDROP drop, POINT* point) {
    std::lock_guard lock(g_dropMutex);
    DropObject* d = FindDrop(drop);
    if (d == nullptr || point == nullptr) {
        return FALSE;
    }
    *point = d->point;
    return TRUE;
}

void DragFinish(HDROP drop) {
    DropObject* d = nullptr;
    {
        // Removal happens under the lock, so of two calls only one gets the object; the other
        // deletes null, which does nothing.
        std::lock_guard lock(g_dropMutex);
        d = FindDrop(drop);
        if (d != nullptr) {
            Drops().erase(d);
        }
    }
    delete d;
}

void DragAcceptFiles(HWND window, BOOL accept) {
    OnOwner(window, [accept](NativeWindow* nw, QWidget* w) -> LRESULT {
        if (accept) {
            nw->exStyle |= WS_EX_ACCEPTFILES;
        } else {
            nw->exStyle &= ~WS_EX_ACCEPTFILES;
        }
        w->setAcceptDrops(accept != FALSE);
        return 0;
    });
}
