/*
 * Handles file names as text, works on files and folders through Linux system calls, replaces
 * files durably, reads the command line and searches folders by mask. The name functions don't
 * touch the disk, except that ExpandFileName asks for the current folder for relative names. Many
 * of the file calls report failure by their return value and leave the reason in errno. A folder
 * search starts with FindFirst, which stores the sorted matching names in the record; FindNext
 * steps through them and FindClose releases them.
 */
#include "platform/rtl/FileUtils.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/rtl/SysUtils.h"

namespace wyn {

// ---------------------------------------------------------------------------------------------------
// Names

std::string ExtractFilePath(std::string_view FileName) {
    // The result keeps its delimiter, so path plus ExtractFileName gives the original text back. A
    // bare name gives an empty path.
    size_t p = FileName.rfind(PathDelim);
    return p == std::string_view::npos ? std::string() : std::string(FileName.substr(0, p + 1));
}

std::string ExtractFileDir(std::string_view FileName) {
    size_t p = FileName.rfind(PathDelim);
    if (p == std::string_view::npos) return {};
    // Keep the delimiter when it is the root or one of a run of delimiters.
    if (p == 0 || FileName[p - 1] == PathDelim) return std::string(FileName.substr(0, p + 1));
    return std::string(FileName.substr(0, p));
}

std::string ExtractFileName(std::string_view FileName) {
    size_t p = FileName.rfind(PathDelim);
    return std::string(p == std::string_view::npos ? FileName : FileName.substr(p + 1));
}

namespace {
// Index of the extension's dot inside the name part, npos when there is none.
size_t ExtDot(std::string_view FileName) {
    // Searching for the last dot or delimiter together stops a dot in a folder name from counting:
    // in "a.b/c" the delimiter is found last, so there is no extension. In ".profile" the dot
    // comes first, so the whole name is the extension.
    size_t p = FileName.find_last_of(std::string_view("./", 2));
    return p != std::string_view::npos && FileName[p] == '.' ? p : std::string_view::npos;
}
} // namespace

std::string ExtractFileExt(std::string_view FileName) {
    size_t p = ExtDot(FileName);
    return p == std::string_view::npos ? std::string() : std::string(FileName.substr(p));
}

std::string ChangeFileExt(std::string_view FileName, std::string_view Extension) {
    size_t p = ExtDot(FileName);
    // The new extension is appended as given, so it must bring its own dot. An empty one just
    // removes the old: "a.txt" becomes "a".
    std::string out(FileName.substr(0, p == std::string_view::npos ? FileName.size() : p));
    out += Extension;
    return out;
}

std::string IncludeTrailingPathDelimiter(std::string_view Path) {
    std::string out(Path);
    // An empty path becomes the delimiter alone, which names the root and not the current folder.
    if (out.empty() || out.back() != PathDelim) out += PathDelim;
    return out;
}

std::string ExcludeTrailingPathDelimiter(std::string_view Path) {
    std::string out(Path);
    // Only one delimiter is removed, and "/" becomes empty. ForceDirectories relies on that to
    // recognise the root.
    if (!out.empty() && out.back() == PathDelim) out.pop_back();
    return out;
}

std::string ExpandFileName(std::string_view FileName) {
    std::string full = !FileName.empty() && FileName[0] == PathDelim
                           ? std::string(FileName)
                           : IncludeTrailingPathDelimiter(GetCurrentDir()) + std::string(FileName);
    // The parts are views into `full`, so that string must stay unchanged until the result is
    // built. The work is purely textual: "/a/./b/../c/" gives "/a/c/", and symbolic links are not
    // resolved.
    std::vector<std::string_view> parts;
    std::string_view rest(full);
    while (!rest.empty()) {
        size_t p = rest.find(PathDelim);
        std::string_view seg = rest.substr(0, p);
        rest = p == std::string_view::npos ? std::string_view() : rest.substr(p + 1);
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            // A ".." at the root has nothing to remove and is ignored.
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(seg);
    }
    std::string out;
    for (auto seg : parts) {
        out += PathDelim;
        out += seg;
    }
    // A trailing delimiter names a folder; keep it.
    if (out.empty() || (full.back() == PathDelim && out.back() != PathDelim)) out += PathDelim;
    return out;
}

// ---------------------------------------------------------------------------------------------------
// Files and folders

bool FileExists(const std::string& FileName) {
    struct stat st;
    // stat follows links, so a link counts as what it points to and a dangling one does not exist.
    // Devices and pipes count as files here, as anything but a folder does.
    return !FileName.empty() && ::stat(FileName.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& Directory) {
    struct stat st;
    return !Directory.empty() && ::stat(Directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateDir(const std::string& Dir) {
    // The process umask still takes bits away from 0777.
    return ::mkdir(Dir.c_str(), 0777) == 0;
}

bool ForceDirectories(const std::string& Dir) {
    if (Dir.empty()) throw EInOutError("Unable to create directory");
    std::string d = ExcludeTrailingPathDelimiter(Dir);
    if (d.empty() || DirectoryExists(d)) return true;
    std::string parent = ExtractFileDir(d);
    // Recurses until it meets an existing folder, then creates downwards on the way back. The
    // comparison with d ends the recursion when the text no longer gets shorter. Folders already
    // made stay in place if a deeper one fails.
    if (!parent.empty() && parent != d && !ForceDirectories(parent)) return false;
    // Another process may have made it in the meantime; that is success too.
    return CreateDir(d) || (errno == EEXIST && DirectoryExists(d));
}

bool RemoveDir(const std::string& Dir) {
    return ::rmdir(Dir.c_str()) == 0;
}

bool DeleteFile(const std::string& FileName) {
    struct stat st;
    // lstat looks at the entry itself, so a link to a folder is removed as a link and its target
    // is left alone.
    if (::lstat(FileName.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    return ::unlink(FileName.c_str()) == 0;
}

bool RenameFile(const std::string& OldName, const std::string& NewName) {
    // The flag makes the kernel refuse an existing target in the same step as the rename, so
    // nothing can appear in between. Only the two errors meaning "not supported" go on to the
    // fallback; an existing target returns false at once.
    if (::renameat2(AT_FDCWD, OldName.c_str(), AT_FDCWD, NewName.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // File systems without no-replace renames: check first (a narrow race, as on such systems always).
    struct stat st;
    // lstat makes a dangling link count as a taken name too.
    if (::lstat(NewName.c_str(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(OldName.c_str(), NewName.c_str()) == 0;
}

int64_t FileSizeOf(const std::string& FileName) {
    struct stat st;
    // -1 marks failure, so an empty file with size 0 stays distinct from it.
    if (::stat(FileName.c_str(), &st) != 0) return -1;
    return int64_t(st.st_size);
}

std::string GetCurrentDir() {
    std::vector<char> buf(4096);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
        // ERANGE means the buffer was too small, and it is doubled from 4096 on. Any other error
        // gives an empty result.
        if (errno != ERANGE) return {};
        buf.resize(buf.size() * 2);
    }
    return std::string(buf.data());
}

bool SetCurrentDir(const std::string& Dir) {
    return ::chdir(Dir.c_str()) == 0;
}

std::string GetEnvironmentVariable(const std::string& Name) {
    const char* v = std::getenv(Name.c_str());
    // A variable that is unset and one that is set but empty give the same result.
    return v ? std::string(v) : std::string();
}

namespace detail {
// Countdown for injected failures: n makes the nth check fail, and 0 or less turns it off. With 3,
// the create and write checks lower it to 2 and 1, then the flush fails and leaves 0.
std::atomic<int> DurableWriteFailAt{0};
} // namespace detail

namespace {

// True when the injected failure falls on this step; errno is then set as for a full disk.
bool InjectedWriteFailure() {
    int n = detail::DurableWriteFailAt.load();
    if (n <= 0) return false;
    detail::DurableWriteFailAt.store(n - 1);
    if (n != 1) return false;
    errno = ENOSPC;
    return true;
}

// A name beside FileName that no one else picks: pid, a per-process counter and random bits.
std::string FreshTempName(const std::string& FileName) {
    static std::atomic<uint64_t> counter{0};
    // The counter is moved up to bit 40 so that calls within the same clock tick still differ. The
    // mask keeps 48 bits, which fill the 12 hex digits.
    uint64_t bits =
        uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^ (counter.fetch_add(1) << 40);
    return FileName + ".tmp-" + std::to_string(::getpid()) + "-" + IntToHex(bits & 0xffffffffffffULL, 12);
}

bool WriteAllTo(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // write may accept fewer bytes than asked, so the loop goes on from what was taken. An
        // interruption by a signal is retried; other errors leave errno for the caller.
        ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += size_t(w);
    }
    return true;
}

} // namespace

bool SyncFolderOf(const std::string& FileName) {
    std::string folder = ExtractFileDir(FileName);
    // A bare name has no folder part and lies in the current folder.
    if (folder.empty()) folder = ".";
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    // Flushing a file does not store its directory entry; that needs an fsync of the folder.
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Writes a temporary file in the same folder, flushes it and renames it over the target, so
// readers find either the old content or the complete new one. The flush must precede the rename,
// or a crash could leave the new name without its data. The result names the failed step, and
// errno holds the reason.
TDurableWriteStep ReplaceFileDurably(const std::string& FileName, std::string_view Bytes, unsigned Mode,
                                     bool KeepMode, std::string* TempName) {
    std::string temp;
    int fd = -1;
    if (InjectedWriteFailure()) {
        temp = FreshTempName(FileName);
    } else {
        // Exclusive creation never opens an existing entry, so a link or file planted at the name is
        // refused; a clash with another writer's name just takes the next one.
        for (int attempt = 0; attempt < 100; ++attempt) {
            temp = FreshTempName(FileName);
            fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        mode_t(Mode & 07777));
            // Stops on success and on any error other than a taken name, since another name would
            // not help then.
            if (fd >= 0 || errno != EEXIST) break;
        }
    }
    // Set before the first return, so the caller learns the name even when creation failed. After
    // success the name no longer exists, because the rename consumed it.
    if (TempName) *TempName = temp;
    if (fd < 0) return TDurableWriteStep::Create;
    struct stat st;
    // The umask may have cut the mode given to open: 0666 under 022 becomes 0644, and fchmod
    // restores it. With KeepMode and no readable target, the mode from creation stays. A failed
    // fchmod is ignored and does not stop the replacement.
    if (KeepMode && ::stat(FileName.c_str(), &st) == 0)
        (void)::fchmod(fd, st.st_mode & 07777);
    else if (!KeepMode)
        (void)::fchmod(fd, mode_t(Mode & 07777));
    auto fail = [&](TDurableWriteStep step) {
        // close and unlink may overwrite errno, so the reason for the failure is saved across
        // them.
        int err = errno;
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        errno = err;
        return step;
    };
    if (InjectedWriteFailure()) {
        // A full disk takes part of the bytes before it refuses the rest.
        int err = errno;
        (void)WriteAllTo(fd, Bytes.substr(0, Bytes.size() / 2));
        // The partial write may change errno, so the injected value is put back.
        errno = err;
        return fail(TDurableWriteStep::Write);
    }
    if (!WriteAllTo(fd, Bytes)) return fail(TDurableWriteStep::Write);
    if (InjectedWriteFailure() || ::fsync(fd) != 0) return fail(TDurableWriteStep::Write);
    int closed = ::close(fd);
    // Cleared even when close failed, so fail does not close the number again; another thread may
    // already have been given it.
    fd = -1;
    // Some file systems report a write error only on close, so this still counts as a failed
    // write.
    if (closed != 0) return fail(TDurableWriteStep::Write);
    if (InjectedWriteFailure() || ::rename(temp.c_str(), FileName.c_str()) != 0)
        return fail(TDurableWriteStep::Rename);
    // File systems that cannot flush a folder keep the rename as they keep any other.
    (void)SyncFolderOf(FileName);
    return TDurableWriteStep::None;
}

std::string GetTempDir() {
    std::string dir = GetEnvironmentVariable("TEMP");
    if (dir.empty()) dir = GetEnvironmentVariable("TMPDIR");
    // The first variable that is not empty wins. The folder is not checked for existence.
    if (dir.empty()) dir = "/tmp";
    return IncludeTrailingPathDelimiter(dir);
}

// ---------------------------------------------------------------------------------------------------
// Process

namespace {
std::vector<std::string> CommandLine() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    // Each argument ends with a zero byte, so empty arguments in the middle are kept and the last
    // zero adds no extra one. If the file cannot be opened the list is empty.
    while (std::getline(in, arg, '\0'))
        args.push_back(arg);
    return args;
}
} // namespace

std::string ParamStr(int Index) {
    if (Index == 0) {
        std::vector<char> buf(4096);
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        // readlink adds no terminating zero, so the returned length is used. A completely filled
        // buffer may mean a cut path, and then the first argument is expanded instead.
        if (n > 0 && size_t(n) < buf.size()) return std::string(buf.data(), size_t(n));
    }
    std::vector<std::string> args = CommandLine();
    if (Index < 0 || size_t(Index) >= args.size()) return {};
    return Index == 0 ? ExpandFileName(args[0]) : args[size_t(Index)];
}

int ParamCount() {
    size_t n = CommandLine().size();
    // The program name is not counted, so valid argument indexes run from 1 to this result. The
    // test keeps an empty list from wrapping below zero.
    return n > 0 ? int(n - 1) : 0;
}

// ---------------------------------------------------------------------------------------------------
// File search

namespace detail {
// A snapshot of one search. The names are fixed when FindFirst reads the folder, so entries
// created later are not seen, while the attributes are read fresh at each step.
struct TSearchState {
    std::string Folder; // with trailing delimiter, or "" for the current folder
    std::vector<std::string> Names;
    size_t Next = 0;
    int32_t Attr = 0;
};
} // namespace detail

bool MatchesFileMask(std::string_view Name, std::string_view Mask) {
    // "*.*" matches every name, also one without a dot.
    if (Mask == "*" || Mask == "*.*") return true;
    // Compare by character so that "?" takes a whole UTF-8 sequence.
    std::u32string n, m;
    for (size_t i = 0; i < Name.size();)
        n += DecodeUtf8(Name, i);
    for (size_t i = 0; i < Mask.size();)
        m += DecodeUtf8(Mask, i);
    // Only the last "*" has to be remembered. For "abcbd" against "a*bd", the star first takes
    // nothing and "b" fits, but "c" is not "d"; the star then grows to "bc", and "bd" matches the
    // rest.
    size_t ni = 0, mi = 0, starM = std::u32string::npos, starN = 0;
    while (ni < n.size()) {
        if (mi < m.size() && (m[mi] == U'?' || m[mi] == n[ni])) {
            ++ni;
            ++mi;
        } else if (mi < m.size() && m[mi] == U'*') {
            starM = mi++;
            starN = ni;
        } else if (starM != std::u32string::npos) {
            // Let the last "*" take one more character and retry from there.
            mi = starM + 1;
            ni = ++starN;
        } else {
            return false;
        }
    }
    // Stars left at the end match nothing at all, so "abc" fits "abc*".
    while (mi < m.size() && m[mi] == U'*')
        ++mi;
    return mi == m.size();
}

namespace {
// Fills F from the next qualifying entry; false at the end.
bool NextMatch(TSearchRec& F) {
    detail::TSearchState& s = *F.FindHandle;
    // The flags in Attr admit these kinds in addition to ordinary files. With 0, hidden entries
    // and folders are skipped; with faDirectory, folders come along with the files. Read-only and
    // link flags are reported but never filter.
    const int32_t excluded = ~s.Attr & (faHidden | faSysFile | faVolumeID | faDirectory);
    while (s.Next < s.Names.size()) {
        const std::string& name = s.Names[s.Next++];
        std::string path = (s.Folder.empty() ? std::string() : s.Folder) + name;
        struct stat lst, st;
        if (::lstat(path.c_str(), &lst) != 0) continue; // gone since the folder was read
        bool link = S_ISLNK(lst.st_mode);
        // A link reports what it points to; a dangling one reports itself.
        if (!link || ::stat(path.c_str(), &st) != 0) st = lst;
        int32_t attr = 0;
        if (S_ISDIR(st.st_mode))
            attr |= faDirectory;
        else if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
            attr |= faSysFile;
        if (name[0] == '.') attr |= faHidden;
        // Looks at the owner's write bit only, not at whether this process may write.
        if ((st.st_mode & S_IWUSR) == 0) attr |= faReadOnly;
        if (link) attr |= faSymLink;
        if (attr & excluded) continue;
        F.Name = name;
        F.Attr = attr;
        F.Size = S_ISDIR(st.st_mode) ? 0 : int64_t(st.st_size);
        // Local time, with milliseconds added as a fraction of a day because UnixToDateTime takes
        // whole seconds.
        F.Time = UnixToDateTime(int64_t(st.st_mtim.tv_sec), false) +
                 double(st.st_mtim.tv_nsec / 1000000) / MSecsPerDay;
        return true;
    }
    return false;
}
} // namespace

int FindFirst(const std::string& Path, int32_t Attr, TSearchRec& F) {
    // Ends any earlier search in the same record first, so a failure below leaves it without a
    // handle.
    FindClose(F);
    auto state = std::make_shared<detail::TSearchState>();
    state->Folder = ExtractFilePath(Path);
    state->Attr = Attr;
    std::string mask = ExtractFileName(Path);
    DIR* dir = ::opendir(state->Folder.empty() ? "." : state->Folder.c_str());
    // 0 means success to the caller, so an error must never be reported as 0.
    if (!dir) return errno ? errno : ENOENT;
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        // A path ending in a delimiter has an empty mask and finds nothing.
        if (name == "." || name == ".." || mask.empty()) continue;
        if (MatchesFileMask(name, mask)) state->Names.push_back(std::move(name));
    }
    ::closedir(dir);
    // readdir promises no order; sorting makes results repeatable. The comparison is by byte, so
    // "B" comes before "a".
    std::sort(state->Names.begin(), state->Names.end());
    // Must be stored before NextMatch, which reads the state through the record.
    F.FindHandle = std::move(state);
    if (NextMatch(F)) return 0;
    FindClose(F);
    return ENOENT;
}

int FindNext(TSearchRec& F) {
    // EBADF means no search is open, ENOENT that there are no more matches. The handle is kept at
    // the end, so further calls give ENOENT until FindClose.
    if (!F.FindHandle) return EBADF;
    return NextMatch(F) ? 0 : ENOENT;
}

void FindClose(TSearchRec& F) {
    F.FindHandle.reset();
}

} // namespace wyn
