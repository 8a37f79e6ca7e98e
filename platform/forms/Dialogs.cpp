/*
 * Asks the user for a file through Qt's open dialog, or asks the TestAnswer hook when it is set,
 * and converts the stored filter text to Qt's form on the way.
 */
#include "platform/forms/Dialogs.h"

#include <QFileDialog>
#include <vector>

#include "platform/forms/Controls.h"
#include "platform/forms/Forms.h"

namespace wyn {

std::function<std::optional<std::string>(const TOpenDialog&)> TOpenDialog::TestAnswer;

// Splits at each bar, then joins the parts two by two. Semicolons between patterns become spaces,
// as Qt expects: "Images|*.png;*.jpg" gives "Images (*.png *.jpg)". A last name without a pattern
// is dropped, and an empty filter gives an empty result.
std::string FilterToQtFilter(const std::string& filter) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t bar = filter.find('|', start);
        parts.push_back(filter.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    std::string out;
    for (size_t i = 0; i + 1 < parts.size(); i += 2) {
        if (!out.empty()) out += ";;";
        std::string patterns = parts[i + 1];
        for (auto& c : patterns)
            if (c == ';') c = ' ';
        out += parts[i] + " (" + patterns + ")";
    }
    return out;
}

bool TOpenDialog::Execute() {
    std::optional<std::string> answer;
    if (TestAnswer) {
        answer = TestAnswer(*this);
    } else {
        QWidget* parent =
            Application && Application->MainForm() ? Application->MainForm()->Widget() : nullptr;
        QString f = QFileDialog::getOpenFileName(parent, ToQString(Title), ToQString(InitialDir),
                                                 ToQString(FilterToQtFilter(Filter)));
        // Qt reports a cancelled dialog as an empty string; FileName then keeps its earlier value.
        if (!f.isEmpty()) answer = FromQString(f);
    }
    if (!answer) return false;
    FileName = *answer;
    return true;
}

} // namespace wyn
