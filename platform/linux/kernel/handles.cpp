// The handle table: opaque handle values naming shared kernel objects.
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "platform/linux/kernel/internal.h"
#include "platform/winkernel.h"

namespace qplat {
namespace {

struct HandleTable {
    std::mutex mutex;
    std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> objects;
    std::unordered_map<const KernelObject*, std::size_t> handleCounts;
};

// Never destroyed: detached threads may close handles while the process exits.
HandleTable& Table() {
    static auto* table = new HandleTable;
    return *table;
}

}  // namespace

namespace detail {

std::uintptr_t NextHandleValue() {
    // Multiples of 4 from 0x1000: never null, never the invalid value, never reused (a 64-bit
    // count does not run out).
    static std::atomic<std::uintptr_t> next{0x1000};
    return next.fetch_add(4, std::memory_order_relaxed);
}

}  // namespace detail

HANDLE RegisterHandle(std::shared_ptr<KernelObject> object) {
    if (!object) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::uintptr_t value = detail::NextHandleValue();
    HandleTable& table = Table();
    std::lock_guard lock(table.mutex);
    ++table.handleCounts[object.get()];
    table.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
    HandleTable& table = Table();
    {
        std::lock_guard lock(table.mutex);
        auto it = table.objects.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it != table.objects.end()) {
            return it->second;
        }
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

void WaitableObject::ChangeState(const std::function<void()>& change) {
    std::lock_guard lock(detail::WaitLock());
    change();
    detail::NotifyAllLocked(detail::WaitAccess::Waiters(*this));
}

}  // namespace qplat

BOOL CloseHandle(HANDLE handle) {
    qplat::ThreadCheckpoint();
    std::shared_ptr<qplat::KernelObject> object;
    bool last = false;
    {
        qplat::HandleTable& table = qplat::Table();
        std::lock_guard lock(table.mutex);
        auto it = table.objects.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == table.objects.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        object = std::move(it->second);
        table.objects.erase(it);
        auto count = table.handleCounts.find(object.get());
        if (--count->second == 0) {
            table.handleCounts.erase(count);
            last = true;
        }
    }
    // Outside the table lock: the object may close further handles or wait.
    if (last) {
        object->OnLastHandleClosed();
    }
    return TRUE;
}
