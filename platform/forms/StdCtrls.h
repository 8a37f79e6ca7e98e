// Labels, buttons, edits, drop-down lists and memos. Event semantics:
// an edit's OnChange fires on every change of its text, programmatic or typed; a drop-down list's
// OnChange fires on the user's choices only, never when ItemIndex is set by code.
#pragma once

#include <string>
#include <vector>

#include "platform/forms/Controls.h"

class QLineEdit;
class QComboBox;
class QPlainTextEdit;
class QPushButton;
class QLabel;

namespace wyn {

class TLabel : public TControl {
public:
    explicit TLabel(TComponent* AOwner);
    bool AutoSize = true;

protected:
    void CaptionChanged() override;
    QLabel* Label() const;
};

class TButton : public TControl {
public:
    explicit TButton(TComponent* AOwner);
    // Fires OnClick as a user's click would (ignored while disabled).
    void Click();
    TNotifyEvent OnClick;

protected:
    void CaptionChanged() override;
};

class TEdit : public TControl {
public:
    explicit TEdit(TComponent* AOwner);
    std::string Text() const;
    void SetText(const std::string& s);
    // '\0' shows the text; any other character is shown once for every character typed.
    char PasswordChar() const { return FPasswordChar; }
    void SetPasswordChar(char c);
    // What a person sees in the field.
    std::string DisplayText() const;
    TNotifyEvent OnChange;

private:
    QLineEdit* Edit() const;
    char FPasswordChar = 0;
};

// The item list of a drop-down or the lines of a memo: a small TStrings-like view on the widget.
class TControlStrings {
public:
    virtual ~TControlStrings() = default;
    virtual int Count() const = 0;
    virtual std::string Strings(int i) const = 0;
    virtual void Add(const std::string& s) = 0;
    virtual void Clear() = 0;
    // Lines joined with CR LF after each, as the platform's Text.
    std::string Text() const;
};

enum TComboBoxStyle { csDropDown, csDropDownList };

class TComboBox : public TControl {
public:
    explicit TComboBox(TComponent* AOwner);
    ~TComboBox() override;
    TComboBoxStyle Style = csDropDownList;
    TControlStrings& Items() { return *FItems; }
    int ItemIndex() const;
    // -1 selects nothing; an index beyond the items also selects nothing. Fires no event.
    void SetItemIndex(int i);
    std::string Text() const;
    // Selects item i as a user would, firing OnChange.
    void SelectByUser(int i);
    TNotifyEvent OnChange;

private:
    QComboBox* Combo() const;
    TControlStrings* FItems;
};

class TMemo : public TControl {
public:
    explicit TMemo(TComponent* AOwner);
    ~TMemo() override;
    // Add takes a text that may hold CR LF, LF or CR line breaks: each break starts a new line.
    TControlStrings& Lines() { return *FLines; }
    void Clear() { FLines->Clear(); }
    bool ReadOnly = false;
    void SetReadOnly(bool r);

private:
    TControlStrings* FLines;
};

} // namespace wyn
