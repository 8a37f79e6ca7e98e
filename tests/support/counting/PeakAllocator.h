// A global allocator that counts live bytes and their peak while a test asks it to: memory bounds are
// asserted as sizes. A program that links PeakAllocator.cpp has every operator new and delete replaced,
// so only programs of their own (the memory tests) take it.
#pragma once

#include <cstdint>

namespace wyn::test {

// The peak of live bytes since the counter was made, above what was live then; counting stops when it
// goes. One at a time.
class TPeakCounter {
public:
    TPeakCounter();
    ~TPeakCounter();
    TPeakCounter(const TPeakCounter&) = delete;
    TPeakCounter& operator=(const TPeakCounter&) = delete;
    int64_t Peak() const;
};

// The peak so far, also while no counter lives (it keeps the last run's value).
int64_t CountedPeak();

} // namespace wyn::test
