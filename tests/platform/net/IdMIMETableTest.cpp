/*
 * Checks how a MIME table finds a type from a file name's extension, ignoring case, and what it
 * accepts from a mime.types file.
 */
#include <gtest/gtest.h>

#include "platform/net/IdMIMETable.h"
#include "support/TestSupport.h"

using namespace wyn;

TEST(MimeTable, BuiltInTypesThenTheSystemFileAndUnknownIsOctetStream) {
    TIdMimeTable t;
    EXPECT_EQ(t.GetFileMIMEType("/srv/www/Index.HTML"), "text/html");
    EXPECT_EQ(t.GetFileMIMEType("app.js"), "text/javascript");
    EXPECT_EQ(t.GetFileMIMEType(".png"), "image/png");
    EXPECT_EQ(t.GetFileMIMEType("noext"), "application/octet-stream");
    // The only dot belongs to the folder and must not be taken for the start of an extension.
    EXPECT_EQ(t.GetFileMIMEType("dir.d/noext"), "application/octet-stream");
    EXPECT_EQ(t.GetFileMIMEType("x.unknownthing"), "application/octet-stream");
    EXPECT_EQ(t.GetDefaultFileExt("image/JPEG"), ".jpg");

    wyn::test::TempDir dir;
    std::string file = dir.File("mime.types");
    std::string long_line(3000, 'x');
    wyn::test::WriteFileBytes(file, "# comment\napplication/x-wyn\twyn wyn2\ntext/plain html\n" + long_line +
                                        "/y abc\nnotatype ext\n");
    // Built with false, the table starts without types, so the count of 3 below is html, wyn and
    // wyn2 alone.
    TIdMimeTable own(false);
    own.AddMimeType("html", "text/html");
    ASSERT_TRUE(own.LoadFromFile(file));
    EXPECT_EQ(own.GetFileMIMEType("a.WYN2"), "application/x-wyn");
    EXPECT_EQ(own.GetFileMIMEType("a.html"), "text/html");               // the first registration stays
    EXPECT_EQ(own.GetFileMIMEType("a.abc"), "application/octet-stream"); // over-long line skipped
    EXPECT_EQ(own.GetFileMIMEType("a.ext"), "application/octet-stream");
    EXPECT_EQ(own.Count(), 3u);
    // A file that cannot be read is reported by the result, without an exception.
    EXPECT_FALSE(own.LoadFromFile(dir.File("missing")));
}
