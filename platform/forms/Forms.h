// The application object and forms. Every On... handler runs through SafeCall: an exception in it goes
// to TApplication::HandleException (a message box by default), never through Qt's event loop.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "platform/forms/Controls.h"

class QApplication;

namespace wyn {

enum TPosition { poDesigned, poScreenCenter, poMainFormCenter };
enum TCloseAction { caNone, caHide, caFree, caMinimize };

class TForm : public TWinControl {
public:
    explicit TForm(TComponent* AOwner);
    ~TForm() override;

    // Fires OnDestroy while every control still exists.
    void BeforeDestruction() override;

    void SetClientWidth(int w);
    void SetClientHeight(int h);
    TPosition Position = poDesigned;

    void Show();
    // Asks OnCloseQuery; when allowed, hides the form (the main form's close ends Run).
    void Close();
    bool CloseRequested() const { return FCloseRequested; }

    TNotifyEvent OnCreate;
    TNotifyEvent OnDestroy;
    std::function<void(TObject* Sender, bool& CanClose)> OnCloseQuery;

    // Fires OnCreate; TApplication::CreateForm calls it once the form is fully constructed.
    virtual void DoCreate();
    // Writes a PNG of the form's client area (for people checking the layout).
    bool SaveScreenshot(const std::string& path);

protected:
    void CaptionChanged() override;

private:
    friend class TFormWidget;
    bool HandleCloseRequest();
    bool FDestroyFired = false;
    bool FCloseRequested = false;
};

class TApplication : public TComponent {
public:
    TApplication();
    ~TApplication() override;

    // Creates the Qt application (QT_QPA_PLATFORM=offscreen runs it without a display).
    void Initialize();
    bool MainFormOnTaskbar = true;
    TForm* MainForm() const { return FMainForm; }

    // Creates a form owned by the application; the first one becomes the main form.
    template <class T> void CreateForm(T*& Reference) {
        T* f = new T(this);
        Reference = f;
        if (!FMainForm) FMainForm = f;
        f->DoCreate();
    }

    // Shows the main form and runs the message loop until it closes.
    void Run();
    // Handles pending window messages and queued main-thread calls, then returns.
    void ProcessMessages();
    void Terminate();
    bool Terminated() const { return FTerminated; }

    // The default exception handler: OnException when assigned, else ShowException.
    void HandleException(TObject* Sender, std::exception_ptr e);
    void ShowException(const std::string& message);
    std::function<void(TObject* Sender, std::exception_ptr e)> OnException;

    // Tests answer message boxes through this hook instead of a modal window.
    std::function<void(const std::string& caption, const std::string& text)> MessageBoxHook;
    // Drained from the message loop: the main-thread queue of worker calls, when a program wires it.
    std::function<void()> DrainHook;
    // A file descriptor that becomes readable when DrainHook has work (an eventfd); -1 for none.
    void SetWakeupDescriptor(int fd);

    std::string Title;

private:
    std::unique_ptr<QApplication> FQApp;
    TForm* FMainForm = nullptr;
    bool FTerminated = false;
    int FWakeFd = -1;
    QObject* FNotifier = nullptr;
};

// The one application object, made by the forms library at start-up.
extern TApplication* Application;

// Frees the forms and the Qt application at the end of a program (after the message loop has ended).
void DoneApplication();

// Shows a message box (or hands it to Application->MessageBoxHook).
void ShowMessage(const std::string& text);

} // namespace wyn
