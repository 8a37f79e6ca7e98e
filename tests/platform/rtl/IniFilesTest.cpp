/*
 * Checks TIniFile by comparing what it reads with the exact bytes it leaves on disk. By default a
 * write reaches the file at once; with AutoUpdate off it waits for UpdateFile. Lines that a write
 * does not concern must come back byte for byte, line ends included.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/rtl/FileUtils.h"
#include "platform/rtl/IniFiles.h"
#include "support/TestSupport.h"

using namespace wyn;
using wyn::test::ReadFileBytes;
using wyn::test::TempDir;
using wyn::test::WriteFileBytes;

TEST(IniFile, MatchesWithoutCaseAndKeepsWhatItDoesNotKnow) {
    TempDir dir;
    std::string path = dir.File("tool.ini");
    WriteFileBytes(path,
                   "; settings\r\n[OpenAI]\r\napi_key = sk-1 = x \r\nOther=keep\r\n\r\n[Extra]\r\nA=1\r\n");
    TIniFile ini(path);
    // The line is split at its first "=", and blanks around the value are trimmed, so the second
    // "=" stays in the value.
    EXPECT_EQ(ini.ReadString("OPENAI", "API_KEY", "none"), "sk-1 = x");
    EXPECT_EQ(ini.ReadString("OPENAI", "MISSING", "dflt"), "dflt");
    EXPECT_EQ(ini.ReadInteger("Extra", "a", 7), 1);
    ini.WriteString("openai", "API_KEY", "");
    ini.WriteString("DB", "TYPE", "1");
    ini.WriteString("OPENAI", "MODEL", "m");
    // The changed key keeps its spelling from the file but loses the blanks around "=". MODEL goes
    // after the last key of its section, before the blank line, and the new section follows at the
    // end. The new lines use \r\n like the rest.
    EXPECT_EQ(ReadFileBytes(path), "; settings\r\n[OpenAI]\r\napi_key=\r\nOther=keep\r\nMODEL=m\r\n\r\n"
                                   "[Extra]\r\nA=1\r\n\r\n[DB]\r\nTYPE=1\r\n");
    ini.DeleteKey("OpenAI", "Api_Key");
    // A new object reads from disk, which proves the deletion was saved.
    EXPECT_FALSE(TIniFile(path).ValueExists("OPENAI", "API_KEY"));
    EXPECT_EQ(TIniFile(path).ReadString("OPENAI", "Other", ""), "keep");
}

TEST(IniFile, MissingFileReadsEmptyAndBadIntegersGiveTheDefault) {
    TempDir dir;
    TIniFile ini(dir.File("none.ini"));
    EXPECT_EQ(ini.ReadString("A", "B", "x"), "x");
    ini.WriteString("DB", "TYPE", "abc");
    // "abc" is no number, so the default comes back and nothing is raised.
    EXPECT_EQ(ini.ReadInteger("DB", "TYPE", 0), 0);
    EXPECT_EQ(ReadFileBytes(dir.File("none.ini")), "[DB]\nTYPE=abc\n");
}

TEST(IniFile, AFailedWriteRaisesAndLeavesTheOldFile) {
    TempDir dir;
    std::string path = dir.File("tool.ini");
    WriteFileBytes(path, "[A]\nB=old\n");
    // A read-only folder stops everyone but root; for root the disk "fills up" during the write.
    bool root = geteuid() == 0;
    if (root)
        detail::DurableWriteFailAt = 2;
    else
        chmod(dir.Path().c_str(), 0555);
    TIniFile ini(path);
    try {
        ini.WriteString("A", "B", "new");
        ADD_FAILURE() << "no exception";
    } catch (const EIniFileException& e) {
        EXPECT_EQ(e.Message(), "Unable to write to " + path);
    }
    // Both obstacles go before the checks: the failure point would hit later saves, and a
    // read-only folder could not be emptied.
    detail::DurableWriteFailAt = 0;
    if (!root) chmod(dir.Path().c_str(), 0755);
    EXPECT_EQ(ReadFileBytes(path), "[A]\nB=old\n");
    // The value in memory must go back as well, so the object does not claim a value that was
    // never saved.
    EXPECT_EQ(ini.ReadString("A", "B", ""), "old");
}

// A crash leaves the temporary file of a save behind; with the pid reused, the next save still works.
TEST(IniFile, AStaleTemporaryFileNeverBlocksASave) {
    TempDir dir;
    std::string path = dir.File("tool.ini");
    WriteFileBytes(path, "[A]\nB=old\n");
    WriteFileBytes(path + ".tmp-" + std::to_string(getpid()), "[A]\nB=half");
    TIniFile ini(path);
    ini.WriteString("A", "B", "new");
    // The half-written leftover must not leak into the result.
    EXPECT_EQ(ReadFileBytes(path), "[A]\nB=new\n");
}

TEST(IniFile, WithoutAutoUpdateNothingReachesTheFileUntilUpdateFile) {
    TempDir dir;
    std::string path = dir.File("tool.ini");
    WriteFileBytes(path, "[A]\nB=old\n");
    TIniFile ini(path);
    ini.AutoUpdate = false;
    ini.WriteString("A", "B", "new");
    ini.WriteString("C", "D", "1");
    EXPECT_EQ(ReadFileBytes(path), "[A]\nB=old\n");
    // Both pending writes reach the file in this one call.
    ini.UpdateFile();
    EXPECT_EQ(ReadFileBytes(path), "[A]\nB=new\n\n[C]\nD=1\n");
}
