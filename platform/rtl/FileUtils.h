// File names, files and folders, the process's own path and arguments, environment variables and the
// file search of a folder by wildcard mask. Everything here may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/rtl/DateUtils.h"

namespace wyn {

constexpr char PathDelim = '/';
constexpr char PathSep = ':';

// --- Names (pure text; the file system is not asked).
// The folder part including the last delimiter ("/a/b.txt" -> "/a/"; "b.txt" -> "").
std::string ExtractFilePath(std::string_view FileName);
// The folder part without the last delimiter, except for the root ("/a/b" -> "/a"; "/a" -> "/").
std::string ExtractFileDir(std::string_view FileName);
// After the last delimiter.
std::string ExtractFileName(std::string_view FileName);
// From the last "." of the name part on, with the dot ("a/b.tar.gz" -> ".gz"); "" when none.
std::string ExtractFileExt(std::string_view FileName);
// Replaces (or adds) the extension; Extension includes its dot, "" removes it.
std::string ChangeFileExt(std::string_view FileName, std::string_view Extension);
// Adds one "/" unless the text ends with one ("" -> "/").
std::string IncludeTrailingPathDelimiter(std::string_view Path);
// Removes one trailing "/" ("/" -> "").
std::string ExcludeTrailingPathDelimiter(std::string_view Path);
// Absolute, with "." and ".." segments and doubled delimiters resolved by text (links are not followed).
std::string ExpandFileName(std::string_view FileName);

// --- Files and folders. False on failure; errno tells why.
bool FileExists(const std::string& FileName);       // true for anything but a folder (links followed)
bool DirectoryExists(const std::string& Directory); // links followed
// Creates the folder and every missing parent; true when it exists afterwards. An empty name raises
// EInOutError "Unable to create directory".
bool ForceDirectories(const std::string& Dir);
bool CreateDir(const std::string& Dir);
bool RemoveDir(const std::string& Dir);       // empty folders only
bool DeleteFile(const std::string& FileName); // not folders
// Refuses to replace an existing NewName (as the platform does) instead of overwriting it.
bool RenameFile(const std::string& OldName, const std::string& NewName);
// Size in bytes, -1 when the file cannot be read.
int64_t FileSizeOf(const std::string& FileName);
std::string GetCurrentDir();
bool SetCurrentDir(const std::string& Dir);
// The system temp folder with a trailing "/": $TEMP, else $TMPDIR, else /tmp.
std::string GetTempDir();

// --- Durable replacement of a file's content.
// What failed, when something did; errno tells why.
enum class TDurableWriteStep { None, Create, Write, Rename };

// Replaces FileName by Bytes so that a crash or a failed write leaves either the old file or the new
// one, never a mix: the bytes go to a fresh temporary file beside it (a new name each time, created
// exclusively and never through a symbolic link, so neither a planted link nor a temporary left by a
// crash is in the way), which is flushed to disk and renamed over FileName; then the folder is flushed
// so the rename lasts. With KeepMode an existing file's permission bits carry over and a new file gets
// Mode less the umask; without it the file gets exactly Mode. On failure the temporary file is removed and
// FileName is untouched; TempName (when given) receives the temporary file's name either way.
TDurableWriteStep ReplaceFileDurably(const std::string& FileName, std::string_view Bytes,
                                     unsigned Mode = 0666, bool KeepMode = true,
                                     std::string* TempName = nullptr);
// Flushes a folder's entries (a rename or a new file in it) to disk; false when the folder cannot be
// opened or the file system cannot flush it.
bool SyncFolderOf(const std::string& FileName);

// --- Process.
// ParamStr(0) is the executable's absolute path (from /proc/self/exe); 1.. the command-line arguments;
// beyond the last, "".
std::string ParamStr(int Index);
int ParamCount();
// "" when unset.
std::string GetEnvironmentVariable(const std::string& Name);

// --- File search.
constexpr int32_t faReadOnly = 0x00000001;
constexpr int32_t faHidden = 0x00000002;  // names that start with "."
constexpr int32_t faSysFile = 0x00000004; // devices, sockets, pipes
constexpr int32_t faVolumeID = 0x00000008;
constexpr int32_t faDirectory = 0x00000010;
constexpr int32_t faArchive = 0x00000020;
constexpr int32_t faNormal = 0x00000080;
constexpr int32_t faSymLink = 0x00000400;
constexpr int32_t faAnyFile = 0x000001FF;

namespace detail {
struct TSearchState;
}

struct TSearchRec {
    std::string Name;   // name inside the folder
    int64_t Size = 0;   // bytes (0 for folders)
    int32_t Attr = 0;   // fa... flags
    TDateTime Time = 0; // last modification, local time
    std::shared_ptr<detail::TSearchState> FindHandle;
};

// Path is a folder and a mask ("/data/*.txt"; no folder means the current one). The mask matches the
// whole name, case-sensitively: "*" any run of characters, "?" exactly one character; "*.*" matches
// every name, as it always did on the platform. Ordinary files always qualify; folders, hidden and
// system entries only when Attr includes faDirectory, faHidden, faSysFile. "." and ".." are never
// returned. Entries come in name order (bytewise). Returns 0 and fills F with the first match, or a
// non-zero error (ENOENT when nothing matches or the folder is missing).
int FindFirst(const std::string& Path, int32_t Attr, TSearchRec& F);
// 0 and the next match, or non-zero at the end.
int FindNext(TSearchRec& F);
void FindClose(TSearchRec& F);

// Whether a name matches a mask as FindFirst matches it.
bool MatchesFileMask(std::string_view Name, std::string_view Mask);

namespace detail {
// Failure injection for tests: when set to n > 0, the n-th step of the following durable replacements
// (create, write, flush or rename; counted across calls) fails as if the disk were full. 0: off.
extern std::atomic<int> DurableWriteFailAt;
} // namespace detail

} // namespace wyn
