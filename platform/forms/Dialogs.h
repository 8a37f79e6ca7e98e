// The open-file dialog. Tests answer it through TOpenDialog::TestAnswer instead of a modal window.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/rtl/Classes.h"

namespace wyn {

class TOpenDialog : public TComponent {
public:
    explicit TOpenDialog(TComponent* AOwner) : TComponent(AOwner) {}
    // The platform's filter text: "Name|pattern" pairs separated by "|" ("TXT Files|*.txt").
    std::string Filter;
    std::string FileName;
    std::string InitialDir;
    std::string Title;
    // Shows the dialog; true when the user confirmed a file (then FileName holds it).
    bool Execute();

    // When set, Execute asks it instead of showing a window: a file name confirms, nullopt cancels.
    static std::function<std::optional<std::string>(const TOpenDialog&)> TestAnswer;
};

// "TXT Files|*.txt|All|*.*" -> "TXT Files (*.txt);;All (*.*)" for the Qt dialog.
std::string FilterToQtFilter(const std::string& filter);

} // namespace wyn
