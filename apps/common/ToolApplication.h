// The start and end of both tools' programs.
#pragma once

namespace wyn {

// Initialises the application object, lets the main window own the task-bar button, and drains the
// main-thread dispatcher from the message loop; an exception of a queued call goes to the
// application's exception handler.
void StartToolApplication();

// Runs the queued main-thread calls; an exception of one is shown by the application's handler and
// the calls behind it still run.
void DrainToolMainThreadCalls();

// Frees the main window while the application can still show a message (its destroy handler saves the
// settings, and a save that fails is shown), then the application.
void FinishToolApplication();

} // namespace wyn
