/*
 * Checks the file helpers against a real file system: splitting and joining names, creating and
 * removing files and folders, masked searches, and replacing a file so that a failure leaves the
 * old one whole. File work happens in a test::TempDir, while the current folder, the environment
 * variables and detail::DurableWriteFailAt belong to the whole process. A test that changes one of
 * these has to put it back, or later tests run under the wrong conditions. Failure causes are read
 * from errno, so the order of calls around those checks matters.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/rtl/FileUtils.h"
#include "platform/rtl/SysUtils.h"
#include "support/TestSupport.h"

using namespace wyn;
using Names = std::vector<std::string>;

namespace {

// Runs a whole search and returns the names in the order they were found. A result of 0 from
// FindFirst or FindNext means rec holds a match, and another value ends the loop. FindClose runs
// even if nothing matched. The names are not sorted here, so the callers also check the order of
// the search itself.
Names Search(const std::string& path, int32_t attr) {
    Names found;
    TSearchRec rec;
    for (int rc = FindFirst(path, attr, rec); rc == 0; rc = FindNext(rec))
        found.push_back(rec.Name);
    FindClose(rec);
    return found;
}

// Sets an environment variable for one scope and restores the previous value.
class ScopedEnv {
public:
    // A null value removes the variable for the scope, while "" sets it to an empty text; the
    // GetTempDir table needs both.
    ScopedEnv(const char* name, const char* value) : FName(name) {
        const char* old = std::getenv(name);
        FHad = old != nullptr;
        // Copied before the change below, because setenv may invalidate the pointer that getenv
        // returned.
        if (old) FOld = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (FHad)
            ::setenv(FName.c_str(), FOld.c_str(), 1);
        else
            ::unsetenv(FName.c_str());
    }
    // A copy would restore the variable a second time, possibly after someone else had set it.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string FName, FOld;
    // Kept apart from FOld so that a variable that was set but empty is not mistaken for one that
    // was missing.
    bool FHad = false;
};

} // namespace

TEST(FileNames, SplittingAndJoiningTable) {
    struct Case {
        const char* name;
        const char* path;
        // Same as path without its closing delimiter, but the root stays "/" and a doubled
        // delimiter stays as it is: "a//b" gives "a//".
        const char* dir;
        const char* file;
        // Starts at the last dot of the file part, so "b.tar.gz" gives ".gz", the dot in
        // "/a.d/file" does not count, and ".bashrc" is all extension.
        const char* ext;
        // Only that last extension is swapped, and a name without one gets it appended: "dir/"
        // becomes "dir/.new".
        const char* changed; // ChangeFileExt(name, ".new")
    } cases[] = {
        {"/a/b.txt", "/a/", "/a", "b.txt", ".txt", "/a/b.new"},
        {"b.tar.gz", "", "", "b.tar.gz", ".gz", "b.tar.new"},
        {"/a.d/file", "/a.d/", "/a.d", "file", "", "/a.d/file.new"},
        {"/x", "/", "/", "x", "", "/x.new"},
        {"dir/", "dir/", "dir", "", "", "dir/.new"},
        {".bashrc", "", "", ".bashrc", ".bashrc", ".new"},
        {"name.", "", "", "name.", ".", "name.new"},
        {"", "", "", "", "", ".new"},
        {"a//b", "a//", "a//", "b", "", "a//b.new"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ExtractFilePath(c.name), c.path) << c.name;
        EXPECT_EQ(ExtractFileDir(c.name), c.dir) << c.name;
        EXPECT_EQ(ExtractFileName(c.name), c.file) << c.name;
        EXPECT_EQ(ExtractFileExt(c.name), c.ext) << c.name;
        EXPECT_EQ(ChangeFileExt(c.name, ".new"), c.changed) << c.name;
    }
    EXPECT_EQ(ChangeFileExt("/a/b.txt", ""), "/a/b");
    EXPECT_EQ(IncludeTrailingPathDelimiter("/a"), "/a/");
    EXPECT_EQ(IncludeTrailingPathDelimiter("/a/"), "/a/");
    // An empty path turns into the root, so a caller joining names has to handle an empty folder
    // first.
    EXPECT_EQ(IncludeTrailingPathDelimiter(""), "/");
    EXPECT_EQ(ExcludeTrailingPathDelimiter("/a/"), "/a");
    EXPECT_EQ(ExcludeTrailingPathDelimiter("/a"), "/a");
    // Unlike ExtractFileDir, this strips the root too and leaves an empty text.
    EXPECT_EQ(ExcludeTrailingPathDelimiter("/"), "");
    // "." is dropped, ".." takes "b" away again and the doubled delimiter collapses, leaving
    // /a/c/d.
    EXPECT_EQ(ExpandFileName("/a/./b/../c//d"), "/a/c/d");
    EXPECT_EQ(ExpandFileName("/a/b/"), "/a/b/");
    // Going up from the root stays at the root.
    EXPECT_EQ(ExpandFileName("/../.."), "/");
    EXPECT_EQ(ExpandFileName("rel"), IncludeTrailingPathDelimiter(GetCurrentDir()) + "rel");
    EXPECT_EQ(PathDelim, '/');
}

TEST(FileSystem, FilesAndFolders) {
    test::TempDir tmp;
    std::string base = IncludeTrailingPathDelimiter(tmp.Path().string());
    std::string deep = base + "x/y/z";
    EXPECT_FALSE(DirectoryExists(deep));
    // Creates x, y and z in one call, and a trailing delimiter is accepted.
    EXPECT_TRUE(ForceDirectories(deep + "/"));
    EXPECT_TRUE(DirectoryExists(deep));
    EXPECT_TRUE(ForceDirectories(deep)); // already there
    EXPECT_FALSE(FileExists(deep));      // a folder is no file
    EXPECT_THROW(ForceDirectories(""), EInOutError);

    std::string a = base + "a.txt", b = base + "b.txt";
    test::WriteFileBytes(a, "12345");
    EXPECT_TRUE(FileExists(a));
    EXPECT_FALSE(DirectoryExists(a));
    EXPECT_EQ(FileSizeOf(a), 5);
    // -1 tells a missing file from an empty one, whose size is 0.
    EXPECT_EQ(FileSizeOf(b), -1);
    EXPECT_TRUE(RenameFile(a, b));
    EXPECT_FALSE(FileExists(a));
    test::WriteFileBytes(a, "other");
    EXPECT_FALSE(RenameFile(a, b)); // an existing target is not replaced
    // The refused rename must leave its reason in errno, and it has to be read before another call
    // can overwrite it.
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(test::ReadFileBytes(b), "12345");
    EXPECT_TRUE(DeleteFile(a));
    EXPECT_FALSE(DeleteFile(a));
    EXPECT_FALSE(DeleteFile(deep)); // not a folder
    EXPECT_TRUE(DirectoryExists(deep));
    // x still holds y, so it is refused and nothing below it is removed.
    EXPECT_FALSE(RemoveDir(base + "x")); // not empty
    EXPECT_TRUE(RemoveDir(deep));
    // Works because only z was removed above; its parent y is still there.
    EXPECT_TRUE(CreateDir(deep));
    EXPECT_FALSE(CreateDir(deep));

    // The current folder applies to the whole process, so it is saved and set back before the
    // temporary folder goes away.
    std::string cwd = GetCurrentDir();
    ASSERT_TRUE(SetCurrentDir(deep));
    // The system reports the folder with symbolic links resolved, so the expected path is resolved
    // too.
    EXPECT_EQ(GetCurrentDir(), std::filesystem::canonical(deep).string());
    ASSERT_TRUE(SetCurrentDir(cwd));
}

TEST(FileSystem, ProcessPathAndEnvironment) {
    std::string exe = ParamStr(0);
    EXPECT_EQ(exe.front(), '/');
    EXPECT_TRUE(FileExists(exe));
    // Tied to the name of the test program: renaming the build target means changing this text.
    EXPECT_EQ(ExtractFileName(exe), "test_platform_rtl");
    EXPECT_GE(ParamCount(), 0);
    // An index outside the arguments, on either side, gives an empty text and no error.
    EXPECT_EQ(ParamStr(ParamCount() + 1), "");
    EXPECT_EQ(ParamStr(-1), "");

    {
        ScopedEnv var("WYN_TEST_VARIABLE", "value with blanks");
        EXPECT_EQ(GetEnvironmentVariable("WYN_TEST_VARIABLE"), "value with blanks");
    }
    // The scope above has ended, so the variable is gone again and reads as empty.
    EXPECT_EQ(GetEnvironmentVariable("WYN_TEST_VARIABLE"), "");

    struct Case {
        // TEMP wins over TMPDIR, an empty TEMP counts as not set, and /tmp is used when neither
        // helps. The result ends in one delimiter, whether the variable had it or not.
        const char* temp;
        const char* tmpdir;
        const char* expected;
    } cases[] = {
        {"/from/temp", "/from/tmpdir", "/from/temp/"},
        {nullptr, "/from/tmpdir/", "/from/tmpdir/"},
        {"", "/from/tmpdir", "/from/tmpdir/"},
        {nullptr, nullptr, "/tmp/"},
    };
    for (const auto& c : cases) {
        // Both guards end with each pass, so one row cannot influence the next.
        ScopedEnv temp("TEMP", c.temp);
        ScopedEnv tmpdir("TMPDIR", c.tmpdir);
        EXPECT_EQ(GetTempDir(), c.expected);
    }
}

TEST(FileSearch, MasksAndAttributes) {
    test::TempDir tmp;
    std::string base = IncludeTrailingPathDelimiter(tmp.Path().string());
    for (const char* name : {"a.txt", "ab.txt", "b.TXT", "readme", "x.tar.gz", ".hidden", "\xC3\xA9.txt"})
        test::WriteFileBytes(base + name, "1234");
    ASSERT_TRUE(CreateDir(base + "sub"));
    // A folder that matches *.txt by name, which shows that the attributes and not the mask keep
    // folders out.
    ASSERT_TRUE(CreateDir(base + "sub.txt"));

    struct Case {
        const char* mask;
        // Adds kinds to the plain files and does not filter them out: 0 finds plain files only,
        // faDirectory finds folders as well, and faHidden adds names that start with a dot.
        int32_t attr;
        // In byte order, which puts capitals before small letters and the name starting with byte
        // C3 last. "*.*" also finds "readme", which has no dot.
        Names found;
    } cases[] = {
        {"*.txt", faAnyFile & ~faDirectory & ~faHidden, {"a.txt", "ab.txt", "\xC3\xA9.txt"}},
        {"?.txt", 0, {"a.txt", "\xC3\xA9.txt"}}, // "?" is one character, also a two-byte one
        {"??.txt", 0, {"ab.txt"}},
        {"*.TXT", 0, {"b.TXT"}}, // names match case-sensitively
        {"a*", 0, {"a.txt", "ab.txt"}},
        {"*a*t", 0, {"a.txt", "ab.txt"}},
        {"*.*", 0, {"a.txt", "ab.txt", "b.TXT", "readme", "x.tar.gz", "\xC3\xA9.txt"}},
        {"*", 0, {"a.txt", "ab.txt", "b.TXT", "readme", "x.tar.gz", "\xC3\xA9.txt"}},
        {"*.gz", 0, {"x.tar.gz"}},
        {"readme", 0, {"readme"}},
        {"*.txt", faDirectory, {"a.txt", "ab.txt", "sub.txt", "\xC3\xA9.txt"}},
        {"s*", faDirectory, {"sub", "sub.txt"}},
        {"*", faHidden, {".hidden", "a.txt", "ab.txt", "b.TXT", "readme", "x.tar.gz", "\xC3\xA9.txt"}},
        {"*.none", faAnyFile, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Search(base + c.mask, c.attr), c.found) << c.mask << " " << c.attr;

    TSearchRec rec;
    // "sub*" matches both folders, and "sub" comes first in the order of the search.
    ASSERT_EQ(FindFirst(base + "sub*", faDirectory, rec), 0);
    EXPECT_EQ(rec.Name, "sub");
    EXPECT_NE(rec.Attr & faDirectory, 0);
    EXPECT_EQ(rec.Size, 0);
    ASSERT_EQ(FindFirst(base + "readme", faAnyFile, rec), 0); // a new search replaces the old one
    EXPECT_EQ(rec.Attr & faDirectory, 0);
    EXPECT_EQ(rec.Size, 4);
    // Times count in days, so the margin is one hour.
    EXPECT_LT(std::abs(rec.Time - Now()), 1.0 / 24); // written just now, local time
    EXPECT_NE(FindNext(rec), 0);
    FindClose(rec);
    EXPECT_NE(FindNext(rec), 0); // after FindClose

    // A missing folder reports the system's error code, whereas a folder without a match just
    // gives a value other than 0.
    EXPECT_EQ(FindFirst(base + "missing/*", faAnyFile, rec), ENOENT);
    EXPECT_NE(FindFirst(base + "*.none", faAnyFile, rec), 0);

    ::chmod((base + "readme").c_str(), 0444);
    // A read-only file is found with attributes 0; the flag is only reported in rec.Attr.
    ASSERT_EQ(FindFirst(base + "readme", 0, rec), 0);
    EXPECT_NE(rec.Attr & faReadOnly, 0);
    FindClose(rec);
}

namespace {
// Sorted because directory_iterator promises no order, while the callers compare whole lists.
Names FolderNames(const std::string& dir) {
    Names names;
    for (auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}
} // namespace

// Names that a writer once used for its temporary file (a fixed one, one per pid) hold a planted link
// and a stale file: neither is followed, written or in the way.
TEST(DurableReplace, NeverFollowsOrTripsOverLeftoverTemporaries) {
    test::TempDir dir;
    const std::string target = dir.File("data.txt"), victim = dir.File("victim.txt");
    test::WriteFileBytes(target, "old");
    test::WriteFileBytes(victim, "victim");
    // Writing through this link would change the victim file, which is compared again after the
    // save.
    std::filesystem::create_symlink(victim, target + ".tmp");
    std::filesystem::create_symlink(victim, target + ".tmp-" + std::to_string(getpid()));
    test::WriteFileBytes(target + ".tmp-" + std::to_string(getpid()) + "-000000000000", "stale");
    // The same list is expected after the save, so the planted entries must survive and the
    // writer's own temporary must be gone.
    const Names before = FolderNames(dir.Path());
    std::string temp;
    // The last argument receives the name of the temporary that was used, which is how the test
    // can check it afterwards.
    ASSERT_EQ(ReplaceFileDurably(target, "new bytes", 0666, true, &temp), TDurableWriteStep::None);
    EXPECT_EQ(test::ReadFileBytes(target), "new bytes");
    EXPECT_EQ(test::ReadFileBytes(victim), "victim");
    EXPECT_EQ(FolderNames(dir.Path()), before);
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix.
    EXPECT_EQ(temp.rfind(target + ".tmp-", 0), 0u) << temp;
    // Every save takes a fresh name.
    std::string second;
    ASSERT_EQ(ReplaceFileDurably(target, "again", 0666, true, &second), TDurableWriteStep::None);
    EXPECT_NE(second, temp);
    EXPECT_EQ(test::ReadFileBytes(target), "again");
}

TEST(DurableReplace, PermissionsOfTheOldFileOrTheGivenMode) {
    test::TempDir dir;
    const std::string kept = dir.File("kept"), exact = dir.File("exact");
    test::WriteFileBytes(kept, "x");
    ASSERT_EQ(chmod(kept.c_str(), 0640), 0);
    // By default the new file takes over the old permissions, here 0640.
    ASSERT_EQ(ReplaceFileDurably(kept, "y"), TDurableWriteStep::None);
    test::WriteFileBytes(exact, "x");
    ASSERT_EQ(chmod(exact.c_str(), 0644), 0);
    // With false the given mode counts, so 0644 on the old file becomes 0600.
    ASSERT_EQ(ReplaceFileDurably(exact, "y", 0600, false), TDurableWriteStep::None);
    struct stat st;
    ASSERT_EQ(stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_EQ(stat(exact.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each step in turn fails as on a full disk: the old file stays byte for byte and no temporary is left.
TEST(DurableReplace, AFailedStepLeavesTheOldFileAlone) {
    test::TempDir dir;
    const std::string target = dir.File("data.txt");
    // Indexed by step - 1. Steps 2 and 3 are separate points of failure that both report Write.
    const TDurableWriteStep expected[] = {TDurableWriteStep::Create, TDurableWriteStep::Write,
                                          TDurableWriteStep::Write, TDurableWriteStep::Rename};
    for (int step = 1; step <= 4; ++step) {
        test::WriteFileBytes(target, "old");
        detail::DurableWriteFailAt = step;
        TDurableWriteStep got = ReplaceFileDurably(target, std::string(5000, 'n'));
        // Saved at once, since the checks and file reads below may change errno.
        int err = errno;
        // Reset before anything else is written, or the failure would carry over into later saves.
        detail::DurableWriteFailAt = 0;
        EXPECT_EQ(got, expected[step - 1]) << "step " << step;
        EXPECT_EQ(err, ENOSPC) << "step " << step;
        EXPECT_EQ(test::ReadFileBytes(target), "old") << "step " << step;
        EXPECT_EQ(FolderNames(dir.Path()), Names{"data.txt"}) << "step " << step;
    }
    // A folder that does not exist.
    EXPECT_EQ(ReplaceFileDurably(dir.File("missing/data.txt"), "x"), TDurableWriteStep::Create);
    EXPECT_EQ(errno, ENOENT);
}
