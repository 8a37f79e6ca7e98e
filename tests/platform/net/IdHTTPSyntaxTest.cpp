/*
 * Runs a table of paths through RemoveDotSegments and checks whether each is accepted and, if so,
 * what it resolves to.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/net/IdHTTPSyntax.h"

using namespace wyn::detail;

TEST(HTTPSyntax, DotSegmentsAreResolvedWithoutClimbingAboveTheRoot) {
    struct Case {
        const char* Path;
        const char* Resolved; // null: refused
    };
    // Only whole segments count, so "/..a/.b" stays. "/a/../.." is refused since its second ".."
    // has nothing left to remove.
    const std::vector<Case> cases = {
        {"/", "/"},         {"/a/b", "/a/b"},       {"/a/./b", "/a/b"}, {"/a/../b", "/b"},
        {"/a/b/..", "/a/"}, {"/a/b/.", "/a/b/"},    {"/a/", "/a/"},     {"/a//b", "/a//b"},
        {"/a/..", "/"},     {"/..a/.b", "/..a/.b"}, {"/..", nullptr},   {"/a/../..", nullptr},
        {"/../a", nullptr},
    };
    for (const Case& c : cases) {
        std::string out;
        bool ok = RemoveDotSegments(c.Path, out);
        EXPECT_EQ(ok, c.Resolved != nullptr) << c.Path;
        if (ok && c.Resolved) {
            EXPECT_EQ(out, c.Resolved) << c.Path;
        }
    }
}
