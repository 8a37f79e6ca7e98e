/*
 * Ties the main-thread call queue to the application's message loop at the start and unties it at
 * the end, after the main window is gone and before the application is.
 */
#include "apps/common/ToolApplication.h"

#include <exception>

#include "platform/forms/Forms.h"
#include "platform/rtl/Threads.h"

namespace wyn {

void DrainToolMainThreadCalls() {
    for (;;) {
        try {
            // A timeout of 0 runs what is queued without waiting; a normal return ends the loop.
            CheckSynchronize(0);
            return;
        } catch (...) {
            // The failed call is gone; the ones behind it run in the next round.
            if (Application) Application->HandleException(nullptr, std::current_exception());
        }
    }
}

void StartToolApplication() {
    Application->Initialize();
    Application->MainFormOnTaskbar = true;
    Application->DrainHook = DrainToolMainThreadCalls;
    Application->SetWakeupDescriptor(MainThreadWakeFD());
}

void FinishToolApplication() {
    if (Application) {
        if (TForm* main = Application->MainForm()) TObject::Free(main);
        Application->DrainHook = nullptr;
        Application->SetWakeupDescriptor(-1);
    }
    DoneApplication();
}

} // namespace wyn
