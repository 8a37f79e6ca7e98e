// Secrets (API keys) kept for the current user: in the desktop's Secret Service when a session keyring
// answers, otherwise in a per-user file that only its owner can read ($XDG_DATA_HOME or
// ~/.local/share, folder "wynWebSockets", file "secrets", mode 0600). Items are named by the caller,
// e.g. "corpusmill/OPENAI/API_KEY".
#pragma once

#include <optional>
#include <string>

namespace wyn {

class TProtectedStorage {
public:
    // Stores or replaces the item; false when no storage would take it.
    static bool Store(const std::string& Item, const std::string& Secret);
    // The stored secret, or nullopt when there is none.
    static std::optional<std::string> Load(const std::string& Item);
    static void Remove(const std::string& Item);
    // "secret-service" or "file": where the next Store goes.
    static std::string Backend();
    // The file the file backend uses.
    static std::string FilePath();
};

} // namespace wyn
