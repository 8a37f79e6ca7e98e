/*
 * Replaces the program's plain, array and nothrow operator new and delete with malloc and free
 * plus a running total of live bytes and its peak. The operators all go through Allocate and
 * Release, which touch the totals while gCounting is on. A TPeakCounter zeroes the totals and
 * holds that flag on for its lifetime; the globals are shared, so a second counter would reset the
 * first.
 */
#include "support/counting/PeakAllocator.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> gCounting{false};
std::atomic<int64_t> gLive{0};
std::atomic<int64_t> gPeak{0};

void* Allocate(size_t aSize) {
    // malloc(0) may return null, which the next line would take for exhausted memory.
    void* p = std::malloc(aSize == 0 ? 1 : aSize);
    if (p == nullptr) throw std::bad_alloc();
    if (gCounting.load(std::memory_order_relaxed)) {
        const int64_t live = gLive.fetch_add(int64_t(malloc_usable_size(p))) + int64_t(malloc_usable_size(p));
        // A failed exchange reloads peak, so a thread with live 500 stops once another has stored
        // 600.
        int64_t peak = gPeak.load();
        while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {
        }
    }
    return p;
}

void Release(void* aPointer) {
    if (aPointer == nullptr) return;
    // Blocks made before counting began count as freed too: the totals are relative to the start.
    if (gCounting.load(std::memory_order_relaxed)) gLive.fetch_sub(int64_t(malloc_usable_size(aPointer)));
    std::free(aPointer);
}

} // namespace

void* operator new(size_t aSize) {
    return Allocate(aSize);
}
void* operator new[](size_t aSize) {
    return Allocate(aSize);
}
void* operator new(size_t aSize, const std::nothrow_t&) noexcept {
    try {
        return Allocate(aSize);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t aSize, const std::nothrow_t&) noexcept {
    try {
        return Allocate(aSize);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* aPointer) noexcept {
    Release(aPointer);
}
void operator delete[](void* aPointer) noexcept {
    Release(aPointer);
}
void operator delete(void* aPointer, size_t) noexcept {
    Release(aPointer);
}
void operator delete[](void* aPointer, size_t) noexcept {
    Release(aPointer);
}
void operator delete(void* aPointer, const std::nothrow_t&) noexcept {
    Release(aPointer);
}
void operator delete[](void* aPointer, const std::nothrow_t&) noexcept {
    Release(aPointer);
}

namespace wyn::test {

TPeakCounter::TPeakCounter() {
    gLive = 0;
    gPeak = 0;
    // Set last, so that nothing is counted before both totals are zero.
    gCounting = true;
}

TPeakCounter::~TPeakCounter() {
    gCounting = false;
}

int64_t TPeakCounter::Peak() const {
    return gPeak.load();
}

int64_t CountedPeak() {
    return gPeak.load();
}

} // namespace wyn::test
