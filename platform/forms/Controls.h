// Controls over Qt Widgets: a TControl wraps one QWidget and lays out its children by Align
// (top-aligned controls stack from the top, a client-aligned one fills the rest,
// others keep Left/Top/Width/Height).
#pragma once

#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/rtl/Classes.h"

namespace wyn {

using TColor = uint32_t; // 0x00BBGGRR, the stored colour form
constexpr TColor clBlack = 0x000000;
constexpr TColor clRed = 0x0000FF;
constexpr TColor clWindowText = 0xFF000008; // "use the theme's text colour"

enum TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };

using TNotifyEvent = std::function<void(TObject* Sender)>;

struct TFont {
    std::string Name = "Segoe UI";
    int Size = 9; // points
    TColor Color = clWindowText;
    bool Bold = false;
};

class TWinControl;

class TControl : public TComponent {
public:
    explicit TControl(TComponent* AOwner);
    ~TControl() override;

    TWinControl* Parent() const { return FParent; }
    virtual void SetParent(TWinControl* AParent);

    int Left() const { return FLeft; }
    int Top() const { return FTop; }
    int Width() const { return FWidth; }
    int Height() const { return FHeight; }
    void SetLeft(int v) { SetBounds(v, FTop, FWidth, FHeight); }
    void SetTop(int v) { SetBounds(FLeft, v, FWidth, FHeight); }
    void SetWidth(int v) { SetBounds(FLeft, FTop, v, FHeight); }
    void SetHeight(int v) { SetBounds(FLeft, FTop, FWidth, v); }
    virtual void SetBounds(int ALeft, int ATop, int AWidth, int AHeight);

    TAlign Align() const { return FAlign; }
    void SetAlign(TAlign a);
    bool Visible() const { return FVisible; }
    virtual void SetVisible(bool v);
    void Show() { SetVisible(true); }
    void Hide() { SetVisible(false); }
    bool Enabled() const { return FEnabled; }
    virtual void SetEnabled(bool v);
    const std::string& Caption() const { return FCaption; }
    void SetCaption(const std::string& s);
    const TFont& Font() const { return FFont; }
    void SetFont(const TFont& f);
    // Whether this control uses its parent's font (the default), so a form's font reaches its controls.
    bool ParentFont = true;

    QWidget* Widget() const { return FWidget; }

protected:
    // Takes ownership of the widget (deleted with the control unless Qt deleted it first).
    void SetWidget(QWidget* w);
    virtual void CaptionChanged() {}
    virtual void ApplyFont();
    // Runs an event handler; an exception goes to the application's exception handler, never into Qt.
    void SafeCall(const std::function<void()>& fn);

    friend class TWinControl;
    QPointer<QWidget> FWidget;
    TWinControl* FParent = nullptr;
    int FLeft = 0, FTop = 0, FWidth = 100, FHeight = 25;
    TAlign FAlign = alNone;
    bool FVisible = true;
    bool FEnabled = true;
    std::string FCaption;
    TFont FFont;
};

class TWinControl : public TControl {
public:
    explicit TWinControl(TComponent* AOwner);
    ~TWinControl() override;

    int ControlCount() const { return int(FControls.size()); }
    TControl* Controls(int i) const { return FControls.at(size_t(i)); }
    int ClientWidth() const;
    int ClientHeight() const;
    // Re-runs the Align layout of the children.
    void Realign();

protected:
    void ApplyFont() override;

private:
    friend class TControl;
    void InsertControl(TControl* c);
    void RemoveControl(TControl* c);
    std::vector<TControl*> FControls;
};

// Runs the registered layout when a TWinControl's widget changes size.
class TAlignWidget : public QWidget {
public:
    explicit TAlignWidget(TWinControl* owner, QWidget* parent = nullptr) : QWidget(parent), FOwner(owner) {}
    void Detach() { FOwner = nullptr; }

protected:
    void resizeEvent(QResizeEvent* e) override;
    TWinControl* FOwner;
};

QString ToQString(const std::string& s);
std::string FromQString(const QString& s);

} // namespace wyn
