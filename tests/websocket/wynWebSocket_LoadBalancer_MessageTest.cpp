// The load-balancer link's messages: the text framing with its three-digit header length in UTF-16
// units, the binary framing with the GUID prefix, the control messages, and what the readers refuse.
#include "websocket/wynWebSocket_LoadBalancer_Message.h"

#include <gtest/gtest.h>

#include "platform/rtl/SysUtils.h"

namespace wyn {
namespace {

// The header's length for the given channel, with every other member empty.
size_t HeaderUnits(const std::string& aChannel) {
    // The length is read back from the first three characters of the written message rather than
    // computed here, so the tests can size a channel to hit an exact header length. An empty
    // channel gives 64 units, the braces, quotes, names and separators alone.
    TwynWSLoadBalancerMessage m;
    m.Channel = aChannel;
    const std::string w = m.Write();
    return size_t(StrToInt(w.substr(0, 3)));
}

TEST(LoadBalancerText, WritesPrefixHeaderAndText) {
    TwynWSLoadBalancerMessage m;
    m.Guid = "g1";
    m.Channel = "c";
    m.Protocol = "p";
    m.Include = "i";
    m.Exclude = "e";
    m.Text = "hello";
    const std::string header =
        "{\"guid\":\"g1\",\"channel\":\"c\",\"protocol\":\"p\",\"include\":\"i\",\"exclude\":\"e\"}";
    // The 64 units of an empty header plus 6 characters of values: two for g1 and one for each of
    // the other four.
    ASSERT_EQ(header.size(), 70u);
    EXPECT_EQ(m.Write(), "070" + header + "hello");

    // A fresh object reads what the first one wrote, so no value can be left over from the writer.
    TwynWSLoadBalancerMessage r;
    r.Read(m.Write());
    EXPECT_EQ(r.Guid, "g1");
    EXPECT_EQ(r.Channel, "c");
    EXPECT_EQ(r.Protocol, "p");
    EXPECT_EQ(r.Include, "i");
    EXPECT_EQ(r.Exclude, "e");
    EXPECT_EQ(r.Text, "hello");
    // Nothing after the header: an empty text.
    r.Read("070" + header);
    // The message ends exactly where the header does, at 3 + 70 characters, which is the shortest
    // well-formed message for this header.
    EXPECT_EQ(r.Text, "");
}

TEST(LoadBalancerText, HeaderLengthsUpTo999AndNotBeyond) {
    // Every channel below is padded from this base, 64, so that the whole header lands on the
    // wanted length: 75 takes 11 fillers and 999 takes 935.
    const size_t base = HeaderUnits("");
    const struct {
        const char* Name;
        std::string Channel;
        std::string Text;
        // Expected header length in UTF-16 units, not bytes: the three accented-word characters
        // take 5 bytes in UTF-8 but add 3 units, giving 67, while a character outside the basic
        // plane takes 4 bytes and adds 2, giving 66.
        size_t Units;
    } cases[] = {
        {"75 units", std::string(75 - base, 'x'), "tail", 75},
        {"999 units", std::string(999 - base, 'x'), "tail", 999},
        // One character outside the basic plane counts two units; the text keeps its own too.
        {"non-BMP", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x81 after", base + 2},
        {"non-BMP last at 999", std::string(997 - base, 'x') + "\xF0\x9F\x98\x80", "", 999},
        {"non-ASCII BMP", "\xC3\xA9t\xC3\xA9", "", base + 3},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.Name);
        TwynWSLoadBalancerMessage m;
        m.Channel = k.Channel;
        m.Text = k.Text;
        const std::string w = m.Write();
        // The prefix is padded with zeros to three digits, so 75 is written as 075; the reader
        // depends on that fixed width to find where the header starts.
        EXPECT_EQ(w.substr(0, 3), Format("%.3d", {int64_t(k.Units)}));
        TwynWSLoadBalancerMessage r;
        // The stale GUID shows that an empty member in the message overwrites the old value
        // instead of being skipped.
        r.Guid = "old";
        r.Read(w);
        EXPECT_EQ(r.Channel, k.Channel);
        EXPECT_EQ(r.Guid, "");
        // The text is right only if the reader turns the unit count back into the same cut in the
        // string; counting bytes or whole characters would shift it for the non-ASCII cases.
        EXPECT_EQ(r.Text, k.Text);
    }

    TwynWSLoadBalancerMessage tooLong;
    // 936 fillers make 1000 units, one more than three digits can hold, so writing raises instead
    // of producing a four-digit prefix that the reader would split wrongly.
    tooLong.Channel = std::string(1000 - base, 'x');
    EXPECT_THROW(tooLong.Write(), Exception);
    tooLong.Channel = std::string(998 - base, 'x') + "\xF0\x9F\x98\x80"; // 1000 units in 999 characters
    EXPECT_THROW(tooLong.Write(), Exception);
}

TEST(LoadBalancerText, ReaderRefusesWhatDoesNotConvert) {
    // 69 units long. The cases below reuse it behind bad prefixes, so that the prefix alone is
    // what gets refused; the overlong case announces 70 for these 69.
    const std::string good =
        "{\"guid\":\"g\",\"channel\":\"c\",\"protocol\":\"p\",\"include\":\"i\",\"exclude\":\"e\"}";
    const std::string noExclude = "{\"guid\":\"g\",\"channel\":\"c\",\"protocol\":\"p\",\"include\":\"i\"}";
    const std::string objectGuid =
        "{\"guid\":{\"a\":1},\"channel\":\"c\",\"protocol\":\"p\",\"include\":\"i\",\"exclude\":\"e\"}";
    // Each message breaks one step of reading: the prefix, the cut, the JSON or the member
    // conversion. In the last case a length of 1 falls between the two units of a single
    // character, so there is no whole header to take.
    const struct {
        const char* Name;
        std::string Message;
    } cases[] = {
        {"empty", ""},
        {"short prefix", "07"},
        {"prefix not a number", "x72" + good},
        {"negative length", "-01" + good},
        {"header longer than the message", Format("%.3d", {int64_t(good.size() + 1)}) + good},
        {"not JSON", "005hello"},
        {"missing member", Format("%.3d", {int64_t(noExclude.size())}) + noExclude},
        {"member of the wrong kind", Format("%.3d", {int64_t(objectGuid.size())}) + objectGuid},
        {"header cuts a character", "001\xF0\x9F\x98\x80"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.Name);
        TwynWSLoadBalancerMessage r;
        r.Guid = "kept";
        EXPECT_THROW(r.Read(k.Message), EConvertError);
        // A refused message leaves the object as it was: the new GUID must not be stored before
        // the whole header has converted. The missing-member case shows this, since its GUID is
        // valid and only a later member is absent.
        EXPECT_EQ(r.Guid, "kept");
    }
}

// Returns the bytes from the current position to the end and puts the position back, so a check
// can look at the stream without changing what the next call or check sees.
std::string StreamText(TMemoryStream& s) {
    const int64_t pos = s.Position();
    std::string out(size_t(s.Size() - pos), '\0');
    s.ReadBuffer(out.data(), int64_t(out.size()));
    s.SetPosition(pos);
    return out;
}

TEST(LoadBalancerBinary, GuidPrefixAndBroadcast) {
    const std::string guid = "0123456789abcdef0123456789abcdef0123"; // 36 characters
    TwynWSLoadBalancerBinary w;
    w.Guid = guid;
    w.Channel = "c";
    w.Size = 5;
    w.Streaming = stmFirst;
    TMemoryStream data;
    // The length is passed explicitly because the payload begins with a zero byte, which would end
    // a C string at once.
    data.WriteBuffer("\x00\x01payload", 9);
    w.Write(data);
    EXPECT_EQ(data.Position(), 0);
    // Writing changes the stream in place: ten digits with the GUID's length, the GUID, then the 9
    // original bytes, 55 in all, with the position back at the start.
    EXPECT_EQ(StreamText(data), "0000000036" + guid + std::string("\x00\x01payload", 9));

    TwynWSLoadBalancerBinary r;
    r.Channel = "untouched";
    r.Read(data);
    EXPECT_EQ(r.Guid, guid);
    EXPECT_EQ(r.Channel, "untouched"); // only the GUID travels
    EXPECT_EQ(data.Position(), 0);
    // With a GUID present, reading removes the prefix and the GUID from the stream, leaving just
    // the payload.
    EXPECT_EQ(StreamText(data), std::string("\x00\x01payload", 9));

    // A zero length and a prefix that is no number are both read as having no GUID, without an
    // exception.
    for (const char* prefix : {"0000000000", "abcdefghij"}) {
        SCOPED_TRACE(prefix);
        TwynWSLoadBalancerBinary b;
        TMemoryStream s;
        s.WriteBuffer("body", 4);
        if (std::string(prefix) == "0000000000") {
            b.Write(s); // a broadcast: no GUID
        } else {
            s.SetPosition(0);
            s.SetSize(0);
            s.WriteBuffer(prefix, 10);
            s.WriteBuffer("body", 4);
        }
        EXPECT_EQ(s.Size(), 14);
        TwynWSLoadBalancerBinary rb;
        rb.Guid = "old";
        rb.Read(s);
        EXPECT_EQ(rb.Guid, "");
        // Unlike the case with a GUID, nothing is removed here: the stream keeps its 14 bytes and
        // the position is left behind the ten-character prefix, so a caller must read on from
        // there and not rewind.
        EXPECT_EQ(s.Position(), 10);
        EXPECT_EQ(s.Size(), 14);
        EXPECT_EQ(StreamText(s), "body");
    }
}

TEST(LoadBalancerControl, RoundTripsAndRefusals) {
    TwynWSLoadBalancerServerBinding b;
    b.Host = "h1";
    b.Port = 8443;
    b.SSL = true;
    EXPECT_EQ(b.Write(), "{\"method\":\"wyn@lb@server@binding\",\"host\":\"h1\",\"port\":8443,\"ssl\":true}");
    TwynWSLoadBalancerServerBinding rb;
    rb.Read("{\"method\":\"anything\",\"ssl\":true,\"host\":\"h1\",\"port\":8443}"); // by name, method unread
    EXPECT_EQ(rb.Host, "h1");
    EXPECT_EQ(rb.Port, 8443);
    EXPECT_TRUE(rb.SSL);

    TwynWSLoadBalancerClientConnection c;
    c.Active = true;
    c.Guid = "g";
    c.IP = "127.0.0.1";
    c.Channel = "ch";
    c.Protocol = "p";
    EXPECT_EQ(c.Write(),
              "{\"method\":\"wyn@lb@client@connection\",\"active\":true,\"guid\":\"g\",\"ip\":\"127.0.0.1\","
              "\"channel\":\"ch\",\"protocol\":\"p\"}");
    TwynWSLoadBalancerClientConnection rc;
    rc.Read(c.Write());
    EXPECT_TRUE(rc.Active);
    EXPECT_EQ(rc.Guid, "g");
    EXPECT_EQ(rc.IP, "127.0.0.1");
    EXPECT_EQ(rc.Channel, "ch");
    EXPECT_EQ(rc.Protocol, "p");

    TwynWSLoadBalancerServerData d;
    d.Guid = "g2";
    EXPECT_EQ(d.Write(), "{\"method\":\"wyn@lb@server@data\",\"guid\":\"g2\"}");
    TwynWSLoadBalancerServerData rd;
    rd.Read(d.Write());
    EXPECT_EQ(rd.Guid, "g2");

    // In turn: a port that is no number, a missing member, a flag that is no boolean, text that is
    // not JSON, and nothing at all. The host in the first three is valid, yet it must not replace
    // the old one.
    for (const char* bad : {"{\"host\":\"h\",\"port\":\"x\",\"ssl\":true}", "{\"host\":\"h\",\"port\":1}",
                            "{\"host\":\"h\",\"port\":1,\"ssl\":\"maybe\"}", "not json", ""}) {
        SCOPED_TRACE(bad);
        TwynWSLoadBalancerServerBinding x;
        x.Host = "kept";
        EXPECT_THROW(x.Read(bad), EConvertError);
        EXPECT_EQ(x.Host, "kept");
    }
    EXPECT_THROW(TwynWSLoadBalancerClientConnection().Read("{\"active\":true,\"guid\":\"g\"}"),
                 EConvertError);
    EXPECT_THROW(TwynWSLoadBalancerServerData().Read("{}"), EConvertError);
}

TEST(LoadBalancerMessages, TextsThatLookLikeJSONStayTexts) {
    // Written unquoted, such a channel or GUID would become a nested object or list for the receiver.
    TwynWSLoadBalancerMessage m;
    // The GUID and channel are balanced brackets here; the client connection below also takes
    // unbalanced ones, which must come through as plain strings too.
    m.Guid = "{a}";
    m.Channel = "[x]";
    m.Text = "t";
    EXPECT_NE(m.Write().find("\"channel\":\"[x]\""), std::string::npos) << m.Write();
    TwynWSLoadBalancerMessage r;
    r.Read(m.Write());
    EXPECT_EQ(r.Guid, m.Guid);
    EXPECT_EQ(r.Channel, "[x]");
    EXPECT_EQ(r.Text, "t");

    TwynWSLoadBalancerClientConnection c;
    c.Guid = "[g";
    c.IP = "{ip";
    c.Channel = "[]";
    c.Protocol = "{}";
    TwynWSLoadBalancerClientConnection rc;
    rc.Read(c.Write());
    EXPECT_EQ(rc.Guid, "[g");
    EXPECT_EQ(rc.IP, "{ip");
    EXPECT_EQ(rc.Channel, "[]");
    EXPECT_EQ(rc.Protocol, "{}");
}

TEST(LoadBalancerControl, AssignAndClearCoverEveryProperty) {
    TwynWSLoadBalancerClientConnection c, c2;
    // Each string gets a different value, so an assignment that mixed up two members would change
    // the written text compared below.
    c.Active = true;
    c.Channel = "a";
    c.IP = "b";
    c.Guid = "c";
    c.Protocol = "d";
    c2.Assign(&c);
    EXPECT_EQ(c2.Write(), c.Write());
    c2.Clear();
    EXPECT_EQ(c2.Write(), TwynWSLoadBalancerClientConnection().Write());

    TwynWSLoadBalancerServerBinding b, b2;
    b.Host = "h";
    b.Port = 1;
    b.SSL = true;
    b2.Assign(&b);
    EXPECT_EQ(b2.Write(), b.Write());
    b2.Clear();
    EXPECT_EQ(b2.Write(), TwynWSLoadBalancerServerBinding().Write());

    TwynWSLoadBalancerServerData d, d2;
    d.Guid = "g";
    d2.Assign(&d);
    EXPECT_EQ(d2.Guid, "g");

    TwynWSLoadBalancerMessage m;
    m.Channel = m.Exclude = m.Guid = m.Include = m.Protocol = m.Text = "x";
    m.Clear();
    EXPECT_EQ(m.Write(), TwynWSLoadBalancerMessage().Write());
    TwynWSLoadBalancerBinary bin;
    bin.Channel = bin.Exclude = bin.Guid = bin.Include = bin.Protocol = "x";
    bin.Size = 3;
    bin.Streaming = stmLast;
    bin.Clear();
    // The members are checked one by one because the written binary form carries no more than the
    // GUID and would not show a leftover in the others.
    EXPECT_TRUE(bin.Channel.empty() && bin.Exclude.empty() && bin.Guid.empty() && bin.Include.empty() &&
                bin.Protocol.empty());
    EXPECT_EQ(bin.Size, 0);
    EXPECT_EQ(bin.Streaming, stmNone);
}

} // namespace
} // namespace wyn

namespace wyn {
namespace {

// What one side writes the other reads back the same, also for fields holding what JSON escapes.
TEST(LoadBalancerText, FieldsThatJSONEscapesComeBackTheSame) {
    // The third value holds a backslash followed by the letter n; unescaping it twice would turn
    // it into a line break.
    for (const std::string& value : {std::string("line\nbreak"), std::string("quote\" and \\ back"),
                                     std::string("\\n as two characters"), std::string("tab\tand\x01")}) {
        TwynWSLoadBalancerMessage m;
        m.Guid = value;
        m.Exclude = value;
        m.Text = "tail";
        TwynWSLoadBalancerMessage r;
        r.Read(m.Write());
        EXPECT_EQ(r.Guid, value);
        EXPECT_EQ(r.Exclude, value);
        // The text survives only if the prefix counts the header as written, with its escapes,
        // since these make it longer than the raw values.
        EXPECT_EQ(r.Text, "tail");
    }
}

} // namespace
} // namespace wyn
