// A shared library that builds a socket component, so that a test can see how one starts inside a
// library rather than in the program itself.
#include "foundation/wynSocket_Classes.h"

extern "C" int wynTestModuleNotifyEvents() {
    wyn::TwynSocketComponent_Base component(nullptr);
    return int(component.NotifyEvents());
}
