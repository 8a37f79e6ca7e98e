/*
 * Wraps Qt's stock widgets as controls. Each constructor creates the widget, gives it to the base
 * through SetWidget and, where there is an event, connects a Qt signal to the handler. The signal
 * chosen decides when the event fires: textChanged covers changes made by code, activated does
 * not. The lists behind TComboBox and TMemo store no text themselves; they work on the widget
 * through a QPointer and act as empty once it is gone.
 */
#include "platform/forms/StdCtrls.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>

namespace wyn {

std::string TControlStrings::Text() const {
    std::string out;
    // Items "a" and "b" give "a\r\nb\r\n"; an empty list gives an empty string.
    for (int i = 0; i < Count(); ++i)
        out += Strings(i) + "\r\n";
    return out;
}

// ---------------------------------------------------------------------------------------------------

TLabel::TLabel(TComponent* AOwner) : TControl(AOwner) {
    SetWidget(new QLabel());
    FHeight = 15;
}

QLabel* TLabel::Label() const {
    return static_cast<QLabel*>(FWidget.data());
}

void TLabel::CaptionChanged() {
    if (!Label()) return;
    Label()->setText(ToQString(FCaption));
    if (AutoSize) {
        QSize s = Label()->sizeHint();
        // The width follows the text both ways, but the height only grows: a 15 high label with a
        // hint of 40 by 17 becomes 40 by 17, and a later hint of 12 leaves it at 17.
        SetBounds(FLeft, FTop, s.width(), FHeight > s.height() ? FHeight : s.height());
    }
}

TButton::TButton(TComponent* AOwner) : TControl(AOwner) {
    auto* b = new QPushButton();
    SetWidget(b);
    QObject::connect(b, &QPushButton::clicked, [this] {
        // OnClick is looked up at each click, so it may be assigned or replaced after
        // construction.
        if (OnClick) SafeCall([&] { OnClick(this); });
    });
}

void TButton::CaptionChanged() {
    if (auto* b = static_cast<QPushButton*>(FWidget.data())) b->setText(ToQString(FCaption));
}

void TButton::Click() {
    // The handler is called without going through the Qt button, so the enabled state has to be
    // tested here.
    if (FEnabled && OnClick) SafeCall([&] { OnClick(this); });
}

TEdit::TEdit(TComponent* AOwner) : TControl(AOwner) {
    auto* e = new QLineEdit();
    SetWidget(e);
    QObject::connect(e, &QLineEdit::textChanged, [this] {
        if (OnChange) SafeCall([&] { OnChange(this); });
    });
}

QLineEdit* TEdit::Edit() const {
    return static_cast<QLineEdit*>(FWidget.data());
}

std::string TEdit::Text() const {
    return Edit() ? FromQString(Edit()->text()) : std::string();
}

void TEdit::SetText(const std::string& s) {
    // Qt emits textChanged only when the text differs, so setting the same text again fires no
    // OnChange.
    if (Edit()) Edit()->setText(ToQString(s));
}

void TEdit::SetPasswordChar(char c) {
    FPasswordChar = c;
    if (!Edit()) return;
    if (c == 0) {
        Edit()->setEchoMode(QLineEdit::Normal);
    } else {
        Edit()->setEchoMode(QLineEdit::Password);
        // The style's mask character is replaced by the one asked for.
        Edit()->setStyleSheet(QString("lineedit-password-character: %1;").arg(int(uint8_t(c))));
    }
}

std::string TEdit::DisplayText() const {
    if (FPasswordChar == 0) return Text();
    // Counts the QString's UTF-16 units, not UTF-8 bytes: "añb" shows three mask characters
    // although Text returns four bytes.
    return std::string(Edit() ? size_t(Edit()->text().size()) : 0, FPasswordChar);
}

// ---------------------------------------------------------------------------------------------------

namespace {
class TComboStrings : public TControlStrings {
public:
    explicit TComboStrings(QComboBox* c) : FCombo(c) {}
    int Count() const override { return FCombo ? FCombo->count() : 0; }
    std::string Strings(int i) const override { return FCombo ? FromQString(FCombo->itemText(i)) : ""; }
    void Add(const std::string& s) override {
        if (!FCombo) return;
        // Adding keeps "no selection" as it was; Qt would select the first item added.
        int keep = FCombo->currentIndex();
        QSignalBlocker block(FCombo);
        FCombo->addItem(ToQString(s));
        // On an empty list keep is -1: addItem selects item 0 and this call deselects it again.
        FCombo->setCurrentIndex(keep);
    }
    void Clear() override {
        if (FCombo) {
            QSignalBlocker block(FCombo);
            FCombo->clear();
        }
    }
    QPointer<QComboBox> FCombo;
};

class TMemoStrings : public TControlStrings {
public:
    explicit TMemoStrings(QPlainTextEdit* e) : FEdit(e) {}
    int Count() const override {
        // An empty Qt document still has one block, so blockCount alone would report one line for
        // an empty memo.
        if (!FEdit || FEdit->document()->isEmpty()) return 0;
        return FEdit->document()->blockCount();
    }
    std::string Strings(int i) const override {
        // An index outside the document finds an invalid block, whose text is empty.
        return FEdit ? FromQString(FEdit->document()->findBlockByNumber(i).text()) : "";
    }
    void Add(const std::string& s) override {
        if (!FEdit) return;
        QString t = ToQString(s);
        // CR LF has to be replaced before the lone CR, or "a\r\nb" would turn into "a\n\nb" and
        // gain an empty line.
        t.replace("\r\n", "\n");
        t.replace('\r', '\n');
        FEdit->appendPlainText(t);
    }
    void Clear() override {
        if (FEdit) FEdit->clear();
    }
    QPointer<QPlainTextEdit> FEdit;
};
} // namespace

TComboBox::TComboBox(TComponent* AOwner) : TControl(AOwner) {
    auto* c = new QComboBox();
    SetWidget(c);
    c->setCurrentIndex(-1);
    FItems = new TComboStrings(c);
    // Qt emits activated for a choice made by the user, even of the item already selected, but not
    // for setCurrentIndex.
    QObject::connect(c, qOverload<int>(&QComboBox::activated), [this](int) {
        if (OnChange) SafeCall([&] { OnChange(this); });
    });
}

TComboBox::~TComboBox() {
    // The view is owned here and holds just a QPointer, so deleting it leaves the widget alone.
    delete FItems;
}

QComboBox* TComboBox::Combo() const {
    return static_cast<QComboBox*>(FWidget.data());
}

int TComboBox::ItemIndex() const {
    return Combo() ? Combo()->currentIndex() : -1;
}

void TComboBox::SetItemIndex(int i) {
    if (!Combo()) return;
    QSignalBlocker block(Combo());
    // With three items, 2 selects the last one, while 3 or -5 selects nothing.
    Combo()->setCurrentIndex(i >= 0 && i < Combo()->count() ? i : -1);
}

std::string TComboBox::Text() const {
    return Combo() ? FromQString(Combo()->currentText()) : "";
}

void TComboBox::SelectByUser(int i) {
    if (!Combo() || !FEnabled) return;
    Combo()->setCurrentIndex(i);
    // setCurrentIndex doesn't emit activated, so it is emitted by hand to reach the handler
    // connected in the constructor.
    emit Combo()->activated(i);
}

TMemo::TMemo(TComponent* AOwner) : TControl(AOwner) {
    auto* e = new QPlainTextEdit();
    SetWidget(e);
    FLines = new TMemoStrings(e);
}

TMemo::~TMemo() {
    delete FLines;
}

void TMemo::SetReadOnly(bool r) {
    ReadOnly = r;
    // This blocks the user's edits only; Lines().Add and Clear still change the text.
    if (auto* e = static_cast<QPlainTextEdit*>(FWidget.data())) e->setReadOnly(r);
}

} // namespace wyn
