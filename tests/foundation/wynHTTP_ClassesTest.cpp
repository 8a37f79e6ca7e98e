/*
 * Checks that a token provider passes results on to the handlers assigned to it, with itself as
 * sender and the texts unchanged, and that it stays quiet when no handler is assigned.
 */
#include "foundation/wynHTTP_Classes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace wyn;

namespace {

class TokenProvider : public TwynHTTPComponentClientAuthToken_Base {
public:
    TokenProvider() : TwynHTTPComponentClientAuthToken_Base(nullptr) {}
};

TEST(AuthTokenProvider, WithoutHandlersReportsNothing) {
    TokenProvider p;
    p.DoAuthToken("Bearer", "t", "d");
    p.DoAuthTokenError("e", "desc", "d");
    EXPECT_FALSE(p.OnAuthToken);
    EXPECT_FALSE(p.OnAuthTokenError);
}

TEST(AuthTokenProvider, HandsTokenAndErrorToTheirOwnEvents) {
    TokenProvider p;
    // Both handlers write to one list under different prefixes, so a swapped event, mixed-up
    // arguments, a repeated call or a wrong order would all show in the single comparison at the
    // end.
    std::vector<std::string> calls;
    p.OnAuthToken = [&](TObject* Sender, const std::string& TokenType, const std::string& Token,
                        const std::string& Data) {
        EXPECT_EQ(Sender, &p);
        calls.push_back("token " + TokenType + "|" + Token + "|" + Data);
    };
    p.OnAuthTokenError = [&](TObject* Sender, const std::string& Error, const std::string& ErrorDescription,
                             const std::string& Data) {
        EXPECT_EQ(Sender, &p);
        calls.push_back("error " + Error + "|" + ErrorDescription + "|" + Data);
    };
    p.DoAuthToken("Bearer", "abc", "x");
    p.DoAuthTokenError("invalid_grant", "expired", "y");
    EXPECT_EQ(calls, (std::vector<std::string>{"token Bearer|abc|x", "error invalid_grant|expired|y"}));
}

} // namespace
