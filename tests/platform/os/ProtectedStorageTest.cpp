/*
 * Exercises keyed secret storage through its file backend: items are stored, loaded, replaced and
 * removed, and the resulting file is then inspected for its exact text, its permission bits and
 * its handling of stray temporary names. The fixture redirects the data folder through the
 * environment before each test body, so paths have to be asked for with FilePath() inside the
 * test.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/os/ProtectedStorage.h"
#include "support/TestSupport.h"

using namespace wyn;

namespace {
// Points the file backend at a fresh folder and keeps the desktop's keyring out of the test.
class ProtectedStorageTest : public testing::Test {
protected:
    void SetUp() override {
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        setenv("XDG_DATA_HOME", Dir.Path().c_str(), 1);
    }
    wyn::test::TempDir Dir;
};
} // namespace

TEST_F(ProtectedStorageTest, FileBackendKeepsItemsApartAndOwnerOnly) {
    EXPECT_EQ(TProtectedStorage::Backend(), "file");
    // The file separates key and value with a tab and ends an item with a newline, so this value
    // returns whole only if both characters are escaped on the way.
    ASSERT_TRUE(TProtectedStorage::Store("corpusmill/OPENAI/API_KEY", "sk-one\ttab\nline"));
    ASSERT_TRUE(TProtectedStorage::Store("corpusmill/DB.PINECONE/API_KEY", "pc-two"));
    EXPECT_EQ(TProtectedStorage::Load("corpusmill/OPENAI/API_KEY"), "sk-one\ttab\nline");
    EXPECT_EQ(TProtectedStorage::Load("corpusmill/DB.PINECONE/API_KEY"), "pc-two");
    // Only the first part of the key differs from a stored one, which shows that the whole key
    // decides a match.
    EXPECT_EQ(TProtectedStorage::Load("askdesk/OPENAI/API_KEY"), std::nullopt);

    struct stat st;
    ASSERT_EQ(stat(TProtectedStorage::FilePath().c_str(), &st), 0);
    // st_mode also carries the file type, so the mask leaves just the permission bits to compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string folder = TProtectedStorage::FilePath().substr(0, TProtectedStorage::FilePath().rfind('/'));
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    TProtectedStorage::Remove("corpusmill/OPENAI/API_KEY");
    EXPECT_EQ(TProtectedStorage::Load("corpusmill/OPENAI/API_KEY"), std::nullopt);
    EXPECT_EQ(TProtectedStorage::Load("corpusmill/DB.PINECONE/API_KEY"), "pc-two");
}

TEST_F(ProtectedStorageTest, ReplacingAnItemKeepsOneCopy) {
    TProtectedStorage::Store("a", "1");
    TProtectedStorage::Store("a", "2");
    EXPECT_EQ(TProtectedStorage::Load("a"), "2");
    std::string text = wyn::test::ReadFileBytes(TProtectedStorage::FilePath());
    // Comparing the whole text catches a stale "a\t1\n" line that Load alone could hide.
    EXPECT_EQ(text, "a\t2\n");
}

// Leftovers of a crashed save at the old temporary names (a link to another file, a half-written file)
// are neither followed nor in the way.
TEST_F(ProtectedStorageTest, LeftoverTemporariesNeverRedirectOrBlockASave) {
    ASSERT_TRUE(TProtectedStorage::Store("a", "1"));
    const std::string path = TProtectedStorage::FilePath();
    const std::string victim = Dir.File("victim");
    wyn::test::WriteFileBytes(victim, "victim");
    // The link carries this process's own pid, the one name a save in this process would hit if it
    // built its temporary that way.
    ASSERT_EQ(symlink(victim.c_str(), (path + ".tmp-" + std::to_string(getpid())).c_str()), 0);
    wyn::test::WriteFileBytes(path + ".tmp", "half");
    ASSERT_TRUE(TProtectedStorage::Store("a", "2"));
    EXPECT_EQ(TProtectedStorage::Load("a"), "2");
    // A write through the link would have replaced this text.
    EXPECT_EQ(wyn::test::ReadFileBytes(victim), "victim");
}
