// Steps whose failure has nowhere to go. Each helper runs one step and drops whatever it raises, so
// that the steps after it still run; the helper's name says why dropping is right there. Use them
// only where no caller could act on the failure.
#pragma once

#include <utility>

namespace wyn {

// One step of closing, stopping or freeing: the socket, thread or object is going away anyway, the
// rest of the teardown must still run, and a destructor or a disconnect must not throw.
template <class TStep> void RunTeardownStep(TStep&& aStep) noexcept {
    try {
        std::forward<TStep>(aStep)();
    } catch (...) {
        // Dropped: see above.
    }
}

// Telling a handler about a failure that is already being dealt with: a failing handler must not
// replace the first failure nor stop the steps that end it.
template <class TStep> void RunReportStep(TStep&& aStep) noexcept {
    try {
        std::forward<TStep>(aStep)();
    } catch (...) {
        // Dropped: see above.
    }
}

} // namespace wyn
