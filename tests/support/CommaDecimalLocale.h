// Runs a stretch of a test under a locale whose decimal separator is ",", to show that number text is
// read and written with "." whatever the user's locale.
#pragma once

#include <locale>
#include <memory>
#include <string>

namespace wyn::test {

class TempDir;

// Switches the C locale (setlocale LC_ALL) and the C++ global locale to German for its lifetime and
// restores both afterwards. Takes an installed de_DE.UTF-8 when there is one; otherwise compiles one
// with localedef (Debian's "locales" sources) into a temporary folder and points LOCPATH at it. Ok()
// tells whether the switch took place (the decimal point then really is ","); Error() says why not.
class CommaDecimalLocale {
public:
    CommaDecimalLocale();
    ~CommaDecimalLocale();
    CommaDecimalLocale(const CommaDecimalLocale&) = delete;
    CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;

    bool Ok() const { return FOk; }
    const std::string& Error() const { return FError; }

private:
    bool TrySwitch(const char* name);

    std::unique_ptr<TempDir> FDir;
    std::string FOldCLocale;
    std::locale FOldCppLocale;
    bool FHadLocPath = false;
    std::string FOldLocPath;
    bool FOk = false;
    std::string FError;
};

} // namespace wyn::test
