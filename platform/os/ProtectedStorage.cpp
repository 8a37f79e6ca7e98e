/*
 * Keeps named secrets for the current user, trying libsecret first when it is built in and falling
 * back to a text file of escaped lines. The file is handled whole: a change reads it into a map,
 * edits the map and writes the result back under one process-wide lock. A successful store in the
 * service removes the file's copy, and a load looks in the file whenever the service gives no
 * secret, so items saved while no service answered stay reachable. The helpers that do the file
 * work take no lock themselves and rely on the public methods holding it.
 */
#include "platform/os/ProtectedStorage.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>

#include "platform/rtl/FileUtils.h"

#ifdef WYN_HAVE_LIBSECRET
#include <libsecret/secret.h>
#endif

namespace wyn {

namespace {

// Held across the whole read, edit and write of the file; two threads that interleaved there would
// each write back a map without the other's item.
std::mutex gLock;

// File format: one item a line, "name<TAB>secret" with backslash, tab and line breaks escaped.
std::string Escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        // The escape character is escaped itself, or Unescape could not tell a stored backslash
        // followed by t from a stored tab.
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string Unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A lone backslash at the very end has nothing to combine with and is kept as it is.
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char n = s[++i];
        out += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    }
    return out;
}

std::string DataHome() {
    // A relative path is ignored, as it would move the secrets with the working directory.
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return x;
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
        if (passwd* pw = getpwuid(getuid())) home = pw->pw_dir;
    }
    return std::string(home ? home : "/tmp") + "/.local/share";
}

// Creates every missing folder of aDir owner-only (0700), as the base-directory rules ask, so a fresh
// account without ~/.local/share still keeps its keys; folders that exist are left as they are.
bool MakeOwnerOnlyFolders(const std::string& aDir) {
    // Parents come first: for /home/u/.local the calls are /home, /home/u and then, with end at
    // npos, the whole path. The search starts at 1 to step over the leading slash.
    for (size_t end = aDir.find('/', 1);; end = aDir.find('/', end + 1)) {
        std::string part = aDir.substr(0, end);
        // mkdir's mode is narrowed by the umask, so chmod sets the exact bits on a folder made
        // here.
        if (mkdir(part.c_str(), 0700) == 0)
            (void)chmod(part.c_str(), 0700);
        else if (errno != EEXIST)
            return false;
        if (end == std::string::npos) return true;
    }
}

std::map<std::string, std::string> ReadAll(const std::string& path) {
    std::map<std::string, std::string> items;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return items;
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, size_t(n));
    close(fd);
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string_view line(text.data() + start, (nl == std::string::npos ? text.size() : nl) - start);
        size_t tab = line.find('\t');
        // Raw tabs inside names and secrets were escaped, so the first one is the separator; a
        // line without one is skipped, and a repeated name keeps its last secret.
        if (tab != std::string_view::npos)
            items[Unescape(line.substr(0, tab))] = Unescape(line.substr(tab + 1));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return items;
}

bool WriteAll(const std::string& path, const std::map<std::string, std::string>& items) {
    if (!MakeOwnerOnlyFolders(path.substr(0, path.rfind('/')))) return false;
    std::string text;
    for (const auto& [k, v] : items)
        text += Escape(k) + "\t" + Escape(v) + "\n";
    // Owner-only whatever the old file's bits were.
    return ReplaceFileDurably(path, text, 0600, false) == TDurableWriteStep::None;
}

#ifdef WYN_HAVE_LIBSECRET
const SecretSchema* Schema() {
    static const SecretSchema schema = {
        "org.wynwebsockets.Secret",
        SECRET_SCHEMA_NONE,
        {{"item", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SecretSchemaAttributeType(0)}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr};
    return &schema;
}

// The Secret Service is asked only when a session bus is announced: without one, libsecret would try to
// start a bus of its own.
bool SessionBusAnnounced() {
    const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return a && *a;
}

bool ServiceStore(const std::string& item, const std::string& secret) {
    if (!SessionBusAnnounced()) return false;
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, item.c_str(),
                                             secret.c_str(), nullptr, &error, "item", item.c_str(), nullptr);
    if (error) g_error_free(error);
    return ok;
}

// answered separates a service that replied without finding the item from one that could not be
// asked; both return nullopt, and Backend needs the difference.
std::optional<std::string> ServiceLoad(const std::string& item, bool& answered) {
    answered = false;
    if (!SessionBusAnnounced()) return std::nullopt;
    GError* error = nullptr;
    gchar* pw = secret_password_lookup_sync(Schema(), nullptr, &error, "item", item.c_str(), nullptr);
    if (error) {
        g_error_free(error);
        return std::nullopt;
    }
    answered = true;
    if (!pw) return std::nullopt;
    std::string s(pw);
    secret_password_free(pw);
    return s;
}

void ServiceRemove(const std::string& item) {
    if (!SessionBusAnnounced()) return;
    GError* error = nullptr;
    secret_password_clear_sync(Schema(), nullptr, &error, "item", item.c_str(), nullptr);
    if (error) g_error_free(error);
}
#endif

} // namespace

std::string TProtectedStorage::FilePath() {
    return DataHome() + "/wynWebSockets/secrets";
}

bool TProtectedStorage::Store(const std::string& Item, const std::string& Secret) {
    std::lock_guard<std::mutex> lock(gLock);
#ifdef WYN_HAVE_LIBSECRET
    if (ServiceStore(Item, Secret)) {
        // One place only: drop a copy the file may still hold.
        auto items = ReadAll(FilePath());
        // Rewritten only when the item was there, so a store in the service creates no file.
        if (items.erase(Item)) WriteAll(FilePath(), items);
        return true;
    }
#endif
    auto items = ReadAll(FilePath());
    items[Item] = Secret;
    return WriteAll(FilePath(), items);
}

std::optional<std::string> TProtectedStorage::Load(const std::string& Item) {
    std::lock_guard<std::mutex> lock(gLock);
#ifdef WYN_HAVE_LIBSECRET
    bool answered = false;
    if (auto s = ServiceLoad(Item, answered)) return s;
#endif
    auto items = ReadAll(FilePath());
    auto it = items.find(Item);
    if (it == items.end()) return std::nullopt;
    return it->second;
}

// The item may sit in either place, depending on whether the service answered when it was stored,
// so both are cleared.
void TProtectedStorage::Remove(const std::string& Item) {
    std::lock_guard<std::mutex> lock(gLock);
#ifdef WYN_HAVE_LIBSECRET
    ServiceRemove(Item);
#endif
    auto items = ReadAll(FilePath());
    if (items.erase(Item)) WriteAll(FilePath(), items);
}

std::string TProtectedStorage::Backend() {
#ifdef WYN_HAVE_LIBSECRET
    if (SessionBusAnnounced()) {
        bool answered = false;
        // The probe item need not exist: a lookup that finds nothing still sets answered.
        ServiceLoad("wynWebSockets/probe", answered);
        if (answered) return "secret-service";
    }
#endif
    return "file";
}

} // namespace wyn
