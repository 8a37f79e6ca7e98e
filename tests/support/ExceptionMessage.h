// The message of the exception a call raises, for tests that compare the texts users see.
#pragma once

#include <string>

namespace wyn::test {

// The Message() of the E that f raises; "<other exception>" for anything else, "<no exception>" when
// f returns.
template <class E, class F> std::string MessageOf(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.Message();
    } catch (...) {
        return "<other exception>";
    }
    return "<no exception>";
}

} // namespace wyn::test
