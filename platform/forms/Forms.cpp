/*
 * Puts forms and a single application object on top of Qt. The program calls Initialize first,
 * because Qt widgets need a QApplication, then CreateForm, Run and finally DoneApplication. A
 * window's close event and a call to Close both pass through HandleCloseRequest. When the main
 * form is allowed to close, that calls Terminate, whose flag ends the loop in Run. Exceptions that
 * reach HandleException end up in OnException or a message box.
 */
#include "platform/forms/Forms.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QSocketNotifier>

#include "platform/rtl/SysUtils.h"

namespace wyn {

namespace {
// QApplication keeps references to argc and argv for its whole life, so these have static storage
// rather than being locals of Initialize.
int gArgc = 1;
char gArg0[] = "wyn";
char* gArgv[] = {gArg0, nullptr};

// Rethrowing is the way to get at the type inside an exception_ptr. The pointer must hold an
// exception, since rethrowing a null one is undefined.
std::string MessageOf(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const Exception& x) {
        return x.Message();
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "Unknown exception";
    }
}
} // namespace

// Constructed during static initialization, before main; the Qt application waits for Initialize.
TApplication* Application = new TApplication();

// The top-level window: a close request goes through the form's OnCloseQuery.
class TFormWidget : public TAlignWidget {
public:
    TFormWidget(TForm* form) : TAlignWidget(form), FForm(form) {}
    void DetachForm() { FForm = nullptr; }

protected:
    void closeEvent(QCloseEvent* e) override {
        // An ignored close event leaves the window open, an accepted one lets Qt hide it. With the
        // form detached there is nobody to ask, so the close is accepted.
        if (FForm && !FForm->HandleCloseRequest())
            e->ignore();
        else
            e->accept();
    }

private:
    TForm* FForm;
};

TForm::TForm(TComponent* AOwner) : TWinControl(AOwner) {
    auto* w = new TFormWidget(this);
    FVisible = false;
    FWidth = 640;
    FHeight = 480;
    SetWidget(w);
    w->setVisible(false);
    ApplyFont();
}

TForm::~TForm() {
    // Cut the link first, so that a late close event cannot call into a form that is being
    // destroyed.
    if (auto* w = dynamic_cast<TFormWidget*>(FWidget.data())) w->DetachForm();
    if (Application && Application->MainForm() == this) Application->Terminate();
}

void TForm::BeforeDestruction() {
    if (!FDestroyFired) {
        // Set before the handler runs, so that OnDestroy fires once even if destruction is entered
        // again from it.
        FDestroyFired = true;
        if (OnDestroy) SafeCall([&] { OnDestroy(this); });
    }
    TWinControl::BeforeDestruction();
}

void TForm::DoCreate() {
    if (OnCreate) SafeCall([&] { OnCreate(this); });
}

void TForm::SetClientWidth(int w) {
    SetBounds(FLeft, FTop, w, FHeight);
}
void TForm::SetClientHeight(int h) {
    SetBounds(FLeft, FTop, FWidth, h);
}

void TForm::CaptionChanged() {
    if (FWidget) FWidget->setWindowTitle(ToQString(FCaption));
}

void TForm::Show() {
    if (Position == poScreenCenter || Position == poMainFormCenter) {
        if (QScreen* s = QGuiApplication::primaryScreen()) {
            QRect r = s->availableGeometry();
            // A 640 by 480 form in an available area of 1920 by 1040 at 0,0 lands at 640,280.
            // Adding r.x() and r.y() allows for an area that doesn't start at the origin.
            FLeft = r.x() + (r.width() - FWidth) / 2;
            FTop = r.y() + (r.height() - FHeight) / 2;
        }
    }
    if (FWidget) {
        FWidget->setGeometry(FLeft, FTop, FWidth, FHeight);
        FWidget->show();
    }
    FVisible = true;
    Realign();
}

// Allows the close unless OnCloseQuery clears canClose. Hiding the window is left to the caller:
// Qt does it after an accepted close event, Close does it itself.
bool TForm::HandleCloseRequest() {
    bool canClose = true;
    if (OnCloseQuery) SafeCall([&] { OnCloseQuery(this, canClose); });
    if (!canClose) return false;
    FCloseRequested = true;
    FVisible = false;
    if (Application && Application->MainForm() == this) Application->Terminate();
    return true;
}

void TForm::Close() {
    // Uses hide, not QWidget::close, which would send a close event and ask OnCloseQuery a second
    // time.
    if (HandleCloseRequest() && FWidget) FWidget->hide();
}

bool TForm::SaveScreenshot(const std::string& path) {
    if (!FWidget) return false;
    Realign();
    return FWidget->grab().save(ToQString(path), "PNG");
}

// ---------------------------------------------------------------------------------------------------

TApplication::TApplication() : TComponent(nullptr) {}

TApplication::~TApplication() {
    // The forms must go while the QApplication still exists; the base destructor would come too
    // late, after FQApp is reset.
    DestroyComponents();
    FQApp.reset();
}

void TApplication::Initialize() {
    if (!QApplication::instance()) FQApp = std::make_unique<QApplication>(gArgc, gArgv);
}

void TApplication::SetWakeupDescriptor(int fd) {
    delete FNotifier;
    FNotifier = nullptr;
    FWakeFd = fd;
    // The notifier needs a running QApplication, so call this after Initialize. A negative
    // descriptor just removes the old notifier.
    if (fd >= 0 && QApplication::instance()) {
        auto* n = new QSocketNotifier(fd, QSocketNotifier::Read);
        QObject::connect(n, &QSocketNotifier::activated, [this] {
            if (DrainHook) DrainHook();
        });
        FNotifier = n;
    }
}

void TApplication::Run() {
    if (!FMainForm || FTerminated) return;
    FMainForm->Show();
    // Blocks until an event comes (the overload with a time limit would not wait, and the loop would
    // spin); the wake-up descriptor and Terminate's wake-up end the wait for queued calls and the end.
    while (!FTerminated) {
        QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        // Also drained after each batch of events, so queued calls run without a descriptor too,
        // though only once some event ends the wait.
        if (DrainHook) DrainHook();
    }
}

void TApplication::ProcessMessages() {
    QApplication::processEvents(QEventLoop::AllEvents);
    if (DrainHook) DrainHook();
}

void TApplication::Terminate() {
    FTerminated = true;
    // Run may be waiting for an event: it sees the end at once.
    if (QCoreApplication* app = QCoreApplication::instance())
        if (QAbstractEventDispatcher* d = QAbstractEventDispatcher::instance(app->thread())) d->wakeUp();
}

void TApplication::HandleException(TObject* Sender, std::exception_ptr e) {
    if (OnException) {
        try {
            OnException(Sender, e);
        } catch (...) {
            // An exception from OnException itself is shown directly; handing it to OnException
            // again could loop.
            ShowException(MessageOf(std::current_exception()));
        }
        return;
    }
    ShowException(MessageOf(e));
}

void TApplication::ShowException(const std::string& message) {
    std::string caption = Title.empty() ? "Error" : Title;
    if (MessageBoxHook) {
        MessageBoxHook(caption, message);
        return;
    }
    QMessageBox::critical(FMainForm ? FMainForm->Widget() : nullptr, ToQString(caption), ToQString(message));
}

void DoneApplication() {
    TApplication* app = Application;
    // Cleared before the object is freed, so ~TForm sees null and skips Terminate on an
    // application that is already going away.
    Application = nullptr;
    TObject::Free(app);
}

void ShowMessage(const std::string& text) {
    if (Application && Application->MessageBoxHook) {
        Application->MessageBoxHook(Application->Title, text);
        return;
    }
    QMessageBox::information(nullptr, ToQString(Application ? Application->Title : ""), ToQString(text));
}

} // namespace wyn
