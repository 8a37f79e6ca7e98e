/*
 * Controls hold their bounds, visibility, font and caption in their own fields and copy them to a
 * Qt widget when one is attached. Joining a parent links the control into the parent's list, moves
 * its widget under the parent's, takes over the font if it is inherited, and then lays the parent
 * out again. Layout hands the parent's client area to the aligned children and recurses into those
 * that are containers. It runs again when the list, a child's alignment or an aligned child's
 * bounds change, and when Qt resizes a TAlignWidget.
 */
#include "platform/forms/Controls.h"

#include <QFont>
#include <QPalette>
#include <algorithm>

#include "platform/forms/Forms.h"

namespace wyn {

// The size is passed explicitly, so text with embedded zero bytes is not cut short.
QString ToQString(const std::string& s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

std::string FromQString(const QString& s) {
    QByteArray b = s.toUtf8();
    return std::string(b.constData(), size_t(b.size()));
}

TControl::TControl(TComponent* AOwner) : TComponent(AOwner) {}

// Leaving the parent comes first, so its layout no longer reaches this control. FWidget reads as
// null if Qt has already deleted the widget, which prevents a second delete.
TControl::~TControl() {
    if (FParent) FParent->RemoveControl(this);
    if (FWidget) delete FWidget.data();
}

void TControl::SetWidget(QWidget* w) {
    FWidget = w;
    w->setGeometry(FLeft, FTop, FWidth, FHeight);
}

void TControl::SetParent(TWinControl* AParent) {
    if (FParent == AParent) return;
    if (FParent) FParent->RemoveControl(this);
    FParent = AParent;
    if (FParent) {
        FParent->InsertControl(this);
        if (FWidget && FParent->FWidget) {
            FWidget->setParent(FParent->FWidget);
            // Qt hides a widget when its parent changes, so the wanted visibility has to be
            // applied again.
            FWidget->setVisible(FVisible);
        }
        if (ParentFont) {
            FFont = FParent->FFont;
            ApplyFont();
        }
        FParent->Realign();
    }
}

void TControl::SetBounds(int ALeft, int ATop, int AWidth, int AHeight) {
    FLeft = ALeft;
    FTop = ATop;
    FWidth = std::max(0, AWidth);
    FHeight = std::max(0, AHeight);
    if (FWidget) FWidget->setGeometry(FLeft, FTop, FWidth, FHeight);
    // The parent has the last word on an aligned control: an alTop child given (5, 5, 50, 30) as
    // the first child in a 200 wide parent ends at (0, 0, 200, 30).
    if (FParent && FAlign != alNone) FParent->Realign();
}

void TControl::SetAlign(TAlign a) {
    FAlign = a;
    if (FParent) FParent->Realign();
}

void TControl::SetVisible(bool v) {
    FVisible = v;
    if (FWidget) FWidget->setVisible(v);
    if (FParent && FAlign != alNone) FParent->Realign();
}

void TControl::SetEnabled(bool v) {
    FEnabled = v;
    if (FWidget) FWidget->setEnabled(v);
}

void TControl::SetCaption(const std::string& s) {
    FCaption = s;
    CaptionChanged();
}

void TControl::SetFont(const TFont& f) {
    FFont = f;
    // An explicit font ends inheritance, so later font changes of the parent skip this control.
    ParentFont = false;
    ApplyFont();
}

void TControl::ApplyFont() {
    if (!FWidget) return;
    QFont qf(ToQString(FFont.Name));
    qf.setPointSize(FFont.Size);
    qf.setBold(FFont.Bold);
    FWidget->setFont(qf);
    // The colour's low byte is red: clRed, 0x0000FF, gives QColor(255, 0, 0). clWindowText is a
    // marker, not a colour, and must not be split into channels.
    if (FFont.Color != clWindowText) {
        QPalette p = FWidget->palette();
        QColor c(int(FFont.Color & 0xFF), int((FFont.Color >> 8) & 0xFF), int((FFont.Color >> 16) & 0xFF));
        p.setColor(QPalette::WindowText, c);
        p.setColor(QPalette::Text, c);
        FWidget->setPalette(p);
    }
}

void TControl::SafeCall(const std::function<void()>& fn) {
    try {
        fn();
    } catch (...) {
        // With no Application the exception is swallowed here.
        if (Application) Application->HandleException(this, std::current_exception());
    }
}

// ---------------------------------------------------------------------------------------------------

TWinControl::TWinControl(TComponent* AOwner) : TControl(AOwner) {}

TWinControl::~TWinControl() {
    // Children outlive us only as components; their widgets go with ours.
    for (TControl* c : FControls)
        c->FParent = nullptr;
    FControls.clear();
    // The widget is deleted later, in ~TControl, when this part of the object is gone; a resize
    // event by then must not call Realign on it.
    if (auto* w = dynamic_cast<TAlignWidget*>(FWidget.data())) w->Detach();
}

void TWinControl::InsertControl(TControl* c) {
    FControls.push_back(c);
}

void TWinControl::RemoveControl(TControl* c) {
    FControls.erase(std::remove(FControls.begin(), FControls.end(), c), FControls.end());
    // The control is already out of the list here, so this is fine while it is being destroyed,
    // and its neighbours close the gap.
    Realign();
}

int TWinControl::ClientWidth() const {
    return FWidget ? FWidget->width() : FWidth;
}
int TWinControl::ClientHeight() const {
    return FWidget ? FWidget->height() : FHeight;
}

void TWinControl::ApplyFont() {
    TControl::ApplyFont();
    // Each child passes the font on in turn; a child with its own font stops it for its whole
    // subtree.
    for (TControl* c : FControls)
        if (c->ParentFont) {
            c->FFont = FFont;
            c->ApplyFont();
        }
}

// left, top, right and bottom bound the space still free, and each edge control cuts its strip
// from it. In a 200x100 area, an alTop of height 20, then an alLeft of width 50, then an alClient
// get (0, 0, 200, 20), (0, 20, 50, 80) and (50, 20, 150, 80). The fields are written directly
// because SetBounds would call back into Realign.
void TWinControl::Realign() {
    if (!FWidget) return;
    int top = 0, bottom = ClientHeight(), left = 0, right = ClientWidth();
    // Aligned controls in insertion order: of two at the same edge, the earlier one is nearer to it.
    for (TControl* c : FControls) {
        if (!c->FVisible || c->FAlign == alNone || c->FAlign == alClient) continue;
        switch (c->FAlign) {
        case alTop:
            c->FLeft = left, c->FTop = top, c->FWidth = right - left;
            top += c->FHeight;
            break;
        case alBottom:
            // The edge moves before the control is placed, since FTop is its upper side: bottom
            // 100 and height 30 put it at 70.
            bottom -= c->FHeight;
            c->FLeft = left, c->FTop = bottom, c->FWidth = right - left;
            break;
        case alLeft:
            c->FLeft = left, c->FTop = top, c->FHeight = bottom - top;
            left += c->FWidth;
            break;
        case alRight:
            right -= c->FWidth;
            c->FLeft = right, c->FTop = top, c->FHeight = bottom - top;
            break;
        default:
            break;
        }
        if (c->FWidget) c->FWidget->setGeometry(c->FLeft, c->FTop, c->FWidth, c->FHeight);
    }
    // Client controls wait for the second pass so that they get what all the edge controls leave,
    // whatever the insertion order. Several of them share the same rectangle.
    for (TControl* c : FControls) {
        if (!c->FVisible || c->FAlign != alClient) continue;
        c->FLeft = left, c->FTop = top, c->FWidth = std::max(0, right - left),
        c->FHeight = std::max(0, bottom - top);
        if (c->FWidget) c->FWidget->setGeometry(c->FLeft, c->FTop, c->FWidth, c->FHeight);
    }
    // Qt can hold back resize events for hidden widgets, so nested containers are laid out
    // explicitly.
    for (TControl* c : FControls)
        if (auto* w = dynamic_cast<TWinControl*>(c)) w->Realign();
}

void TAlignWidget::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    if (FOwner) FOwner->Realign();
}

} // namespace wyn
