// The module's resources, as the program registered them.
#include <atomic>
#include <cstring>

#include "platform/resource_module.h"

namespace qplat {
namespace {
std::atomic<const ResourceModule*> g_module{nullptr};
}

void RegisterResources(const ResourceModule* module) {
    g_module.store(module);
}
const ResourceModule* Resources() {
    return g_module.load();
}

const DialogTemplate* FindDialogTemplate(int id) {
    if (const ResourceModule* m = Resources()) {
        for (const DialogTemplate& d : m->dialogs) {
            if (d.id == id) {
                return &d;
            }
        }
    }
    return nullptr;
}

const IconGroup* FindIconGroup(int id) {
    if (const ResourceModule* m = Resources()) {
        for (const IconGroup& g : m->icons) {
            if (g.id == id) {
                return &g;
            }
        }
    }
    return nullptr;
}

const char* FindString(UINT id) {
    if (const ResourceModule* m = Resources()) {
        for (const StringResource& s : m->strings) {
            if (s.id == id) {
                return s.text;
            }
        }
    }
    return nullptr;
}

}  // namespace qplat
