/*
 * Finds a locale with a "," decimal point and makes it global, first by installed names, then by
 * one compiled on the spot. The constructor saves the old state before TrySwitch changes it, and
 * the destructor puts it back. A failure leaves FOk false and a reason in FError.
 */
#include "support/CommaDecimalLocale.h"

#include <clocale>
#include <cstdlib>
#include <stdexcept>

#include "support/TestSupport.h"

namespace wyn::test {

CommaDecimalLocale::CommaDecimalLocale() {
    const char* old = std::setlocale(LC_ALL, nullptr);
    // Copied because a later setlocale call may overwrite the returned string.
    FOldCLocale = old ? old : "C";
    FOldCppLocale = std::locale();
    if (const char* lp = std::getenv("LOCPATH")) {
        FHadLocPath = true;
        FOldLocPath = lp;
    }
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8"})
        if (TrySwitch(name)) return;
    // None installed: compile one. glibc reads LOCPATH at every setlocale call.
    FDir = std::make_unique<TempDir>();
    CommandResult r = RunCommand({"localedef", "-i", "de_DE", "-f", "UTF-8", FDir->File("de_DE.UTF-8")});
    if (r.ExitCode != 0) {
        FError = "localedef failed (is Debian's 'locales' package installed?): " + r.Output;
        return;
    }
    // LOCPATH names the parent folder; glibc looks up the locale's name as a subfolder of it.
    setenv("LOCPATH", FDir->Path().c_str(), 1);
    if (!TrySwitch("de_DE.UTF-8")) FError = "the compiled de_DE.UTF-8 locale does not load";
}

bool CommaDecimalLocale::TrySwitch(const char* name) {
    if (!std::setlocale(LC_ALL, name)) return false;
    if (std::string(std::localeconv()->decimal_point) != ",") {
        std::setlocale(LC_ALL, FOldCLocale.c_str());
        return false;
    }
    try {
        std::locale::global(std::locale(name));
    } catch (const std::runtime_error&) {
        std::setlocale(LC_ALL, FOldCLocale.c_str());
        return false;
    }
    // std::locale::global also sets the C locale; make sure it stayed German.
    std::setlocale(LC_ALL, name);
    FOk = true;
    return true;
}

CommaDecimalLocale::~CommaDecimalLocale() {
    // Comes first because it can set the C locale too; setlocale then has the last word.
    std::locale::global(FOldCppLocale);
    std::setlocale(LC_ALL, FOldCLocale.c_str());
    if (FHadLocPath)
        setenv("LOCPATH", FOldLocPath.c_str(), 1);
    else
        unsetenv("LOCPATH");
}

} // namespace wyn::test
