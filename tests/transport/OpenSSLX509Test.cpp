// Certificate views against what the openssl command prints for the same certificate.
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>

#include "OpenSSLTestSupport.h"
#include "platform/rtl/DateUtils.h"
#include "transport/wynIdSSLOpenSSL_X509.h"

namespace wyn {
namespace {

using test::CertFixtures;

// The value after "=" of a one-line answer of openssl x509.
std::string After(const std::string& line, char sep = '=') {
    // Without the separator find gives npos, and adding 1 wraps to 0, so the whole line comes
    // back.
    std::string v = line.substr(line.find(sep) + 1);
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r'))
        v.pop_back();
    return v;
}

std::string Line(std::string v) {
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r'))
        v.pop_back();
    return v;
}

std::string Lower(std::string s) {
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    // The cast in the loop above matters, because std::tolower is undefined for negative char
    // values.
    return s;
}

// Makes differently printed hex comparable: "01:0A:FF" becomes "010aff". Letters a to f inside
// ordinary words are kept too, so labels must be cut off first.
std::string HexOnly(const std::string& s) {
    std::string out;
    for (char c : s)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            out += char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// "Dec 18 23:52:54 2026 GMT" as UTC.
TDateTime ParseOpenSSLDate(const std::string& text) {
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Extraction by >> skips runs of blanks, so a day padded with an extra space parses as well.
    // The zone is read but not used; the text is taken as UTC.
    std::istringstream in(text);
    std::string mon, time, zone;
    int day = 0, year = 0;
    in >> mon >> day >> time >> year >> zone;
    int month = 0;
    for (int i = 0; i < 12; ++i)
        if (mon == months[i]) month = i + 1;
    // Relies on the fixed form hh:mm:ss: "23:52:54" is cut at 0, 3 and 6 into 23, 52 and 54.
    int h = std::stoi(time.substr(0, 2)), m = std::stoi(time.substr(3, 2)), s = std::stoi(time.substr(6, 2));
    return EncodeDateTime(year, month, day, h, m, s, 0);
}

class OpenSSLX509 : public ::testing::Test {
protected:
    void SetUp() override {
        // The tool comes first because making the fixtures runs it. A fatal failure here keeps the
        // test body from running.
        WYN_REQUIRE_TOOL("openssl");
        ASSERT_TRUE(CertFixtures().Error.empty()) << CertFixtures().Error;
        ASSERT_TRUE(LoadOpenSSLOnce());
    }
    static X509* Read(const std::string& file) {
        std::string pem = test::ReadFileBytes(file);
        // The BIO reads from pem's memory without copying it, so pem has to live until BIO_free.
        // The parsed certificate stands on its own afterwards, and the caller becomes its owner.
        BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
        X509* x = ReadX509PEM(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        return x;
    }
};

TEST_F(OpenSSLX509, NamesHashesAndVersionMatchTheCommandLineTool) {
    for (const std::string& file :
         {CertFixtures().LeafCert, CertFixtures().RootCert, CertFixtures().InterCert}) {
        TIdX509 cert(Read(file));
        ASSERT_NE(cert.Certificate(), nullptr);
        SCOPED_TRACE(file);
        // The compat option makes the tool print names in the slash form that OneLine gives, such
        // as /C=DE/O=Wyn Test.
        EXPECT_EQ("subject=" + cert.Subject().OneLine(),
                  Line(test::OpenSSLX509(file, {"-subject", "-nameopt", "compat"})));
        EXPECT_EQ("issuer=" + cert.Issuer().OneLine(),
                  Line(test::OpenSSLX509(file, {"-issuer", "-nameopt", "compat"})));
        EXPECT_EQ(cert.Subject().HashAsString(), Line(test::OpenSSLX509(file, {"-subject_hash"})));
        EXPECT_EQ(cert.Issuer().HashAsString(), Line(test::OpenSSLX509(file, {"-issuer_hash"})));
        EXPECT_EQ(cert.Version(), 2); // printed as "Version: 3 (0x2)"
        EXPECT_NE(test::OpenSSLX509(file, {"-text"}).find("Version: 3 (0x2)"), std::string::npos);
    }
    // Fixed texts for the leaf, so that the test does not rest on the tool's formatting alone. Its
    // subject and issuer differ, so mixing up the two would be noticed.
    TIdX509 leaf(Read(CertFixtures().LeafCert));
    EXPECT_EQ(leaf.Subject().OneLine(), "/C=DE/O=Wyn Test/OU=Servers/CN=localhost");
    EXPECT_EQ(leaf.Issuer().OneLine(), "/C=DE/O=Wyn Test/CN=Wyn Test Intermediate");
}

TEST_F(OpenSSLX509, FingerprintsMatchTheCommandLineTool) {
    const std::string file = CertFixtures().LeafCert;
    TIdX509 cert(Read(file));
    auto& fp = cert.Fingerprints();
    struct {
        const char* Option;
        std::string Ours;
        size_t Length;
    } cases[] = {
        {"-md5", fp.MD5AsString(), 16},       {"-sha1", fp.SHA1AsString(), 20},
        {"-sha224", fp.SHA224AsString(), 28}, {"-sha256", fp.SHA256AsString(), 32},
        {"-sha384", fp.SHA384AsString(), 48}, {"-sha512", fp.SHA512AsString(), 64},
    };
    for (const auto& c : cases) {
        std::string theirs = After(test::OpenSSLX509(file, {"-fingerprint", c.Option}));
        EXPECT_EQ(c.Ours, Lower(theirs)) << c.Option;
        // Two hex digits for each byte and a colon between bytes: 16 bytes of MD5 give 16 * 3 - 1
        // = 47 characters.
        EXPECT_EQ(c.Ours.size(), c.Length * 3 - 1) << c.Option;
    }
    // The fingerprint without a named algorithm is the MD5 one here, 16 bytes long, with FIPS mode
    // off.
    EXPECT_EQ(cert.FingerprintAsString(), fp.MD5AsString());
    EXPECT_EQ(cert.Fingerprint().Length, 16u);
    EXPECT_FALSE(OpenSSLGetFIPSMode());
}

TEST_F(OpenSSLX509, SerialSignatureAndValidityMatchTheCommandLineTool) {
    const std::string file = CertFixtures().LeafCert;
    TIdX509 cert(Read(file));
    // A 20-byte serial: 20 pairs and 19 colons.
    EXPECT_EQ(cert.SerialNumber().size(), 59u);
    EXPECT_EQ(HexOnly(cert.SerialNumber()), test::TCertFixtures::LeafSerialHex);
    EXPECT_EQ(HexOnly(cert.SerialNumber()), Lower(After(test::OpenSSLX509(file, {"-serial"}))));

    // The signature bytes end the -text dump.
    std::string text = test::OpenSSLX509(file, {"-text"});
    // The last occurrence is wanted, and the hex is taken from the following line end on. Starting
    // at the label itself would let HexOnly pick up the a and e letters of "Signature Value".
    size_t at = text.rfind("Signature Value:");
    ASSERT_NE(at, std::string::npos);
    std::string dumped = HexOnly(text.substr(text.find('\n', at)));
    EXPECT_EQ(HexOnly(cert.SigInfo().Signature()), dumped);
    // Two empty strings would pass the comparison above, so the dump must have held something.
    EXPECT_FALSE(dumped.empty());

    // Validity: the leaf runs past 2050, so its end is a generalized time.
    std::string dates = test::OpenSSLX509(file, {"-dates"});
    // The tool prints notBefore on the first line and notAfter on the second; After strips the
    // label and the line end.
    std::string notBefore = After(dates.substr(0, dates.find('\n')));
    std::string notAfter = After(dates.substr(dates.find('\n') + 1));
    // The view gives local time, so it is turned back into UTC before comparing. A TDateTime
    // counts days, which makes 0.5 / SecsPerDay a tolerance of half a second.
    EXPECT_NEAR(LocalToUTC(cert.notBefore()), ParseOpenSSLDate(notBefore), 0.5 / SecsPerDay) << notBefore;
    EXPECT_NEAR(LocalToUTC(cert.notAfter()), ParseOpenSSLDate(notAfter), 0.5 / SecsPerDay) << notAfter;
    int y, mo, d;
    DecodeDate(LocalToUTC(cert.notAfter()), y, mo, d);
    EXPECT_GT(y, 2050);

    auto& lines = cert.DisplayInfo();
    ASSERT_GT(lines.Count(), 10);
    EXPECT_EQ(lines.Get(0), "Certificate:");
    EXPECT_NE(lines.Text().find("Serial Number:"), std::string::npos);
}

TEST_F(OpenSSLX509, AViewThatMayNotFreeLeavesTheCertificateAlive) {
    X509* x = Read(CertFixtures().RootCert);
    ASSERT_NE(x, nullptr);
    std::string before;
    {
        // The second argument false leaves ownership with the test. The name and the display lines
        // are fetched as well, so the view is destroyed after it has really been used.
        TIdX509 view(x, false);
        before = view.Fingerprints().SHA256AsString();
        view.Subject();
        view.DisplayInfo();
    }
    // Had the view freed x, this would work on released memory. The equal hash shows that the
    // certificate came through intact.
    TIdX509 owner(x); // takes it over and frees it
    EXPECT_EQ(owner.Fingerprints().SHA256AsString(), before);
}

TEST_F(OpenSSLX509, AViewOfNoCertificateGivesEmptyValues) {
    // Each getter must cope with a null certificate. Texts come back empty and numbers zero,
    // except the hash text, which keeps its eight digits.
    TIdX509 none(nullptr);
    EXPECT_EQ(none.Subject().OneLine(), "");
    EXPECT_EQ(none.Subject().Hash(), 0u);
    EXPECT_EQ(none.Subject().HashAsString(), "00000000");
    EXPECT_EQ(none.SerialNumber(), "");
    EXPECT_EQ(none.notBefore(), 0);
    EXPECT_EQ(none.Fingerprints().SHA1AsString(), "");
    EXPECT_EQ(none.DisplayInfo().Count(), 0);
    EXPECT_EQ(none.Version(), 0);
}

// The short form has a two-digit year: 49 means 2049 and 50 means 1950. An offset is taken off to
// reach UTC, so 12:00 at +0130 becomes 10:30 and 12:00 at -0200 becomes 14:00.
TEST(OpenSSLX509Time, ASN1TimeTextsDecode) {
    struct {
        const char* Text;
        bool Generalized;
        bool Ok;
        int Year, Month, Day, Hour, Minute, Second;
    } cases[] = {
        {"491231235959Z", false, true, 2049, 12, 31, 23, 59, 59},
        {"500101000000Z", false, true, 1950, 1, 1, 0, 0, 0},
        {"000229120000Z", false, true, 2000, 2, 29, 12, 0, 0},
        {"20540505235254Z", true, true, 2054, 5, 5, 23, 52, 54},
        {"20540505235254.25Z", true, true, 2054, 5, 5, 23, 52, 54},
        {"260101120000+0130", false, true, 2026, 1, 1, 10, 30, 0}, // local time 01:30 ahead of UTC
        {"260101120000-0200", false, true, 2026, 1, 1, 14, 0, 0},
        {"2601011200", false, false, 0, 0, 0, 0, 0, 0},    // shorter than 12 characters
        {"26013112000Z", false, false, 0, 0, 0, 0, 0, 0},  // a letter among the digits
        {"261301120000Z", false, false, 0, 0, 0, 0, 0, 0}, // month 13
        {"260101120000+01", false, false, 0, 0, 0, 0, 0, 0},
        {"260101120000+2400", false, false, 0, 0, 0, 0, 0, 0}, // no such offset
    };
    for (const auto& c : cases) {
        // A value that no good row produces, so the check below can tell that a failed decode left
        // the output untouched.
        TDateTime v = -1;
        bool ok = detail::DecodeASN1TimeText(c.Text, c.Generalized, v);
        EXPECT_EQ(ok, c.Ok) << c.Text;
        if (!ok) {
            EXPECT_EQ(v, -1) << c.Text;
            continue;
        }
        // The tolerance of a tenth of a second also shows that the fraction in "54.25" is dropped,
        // since keeping it would be off by 0.25 seconds.
        EXPECT_NEAR(v, EncodeDateTime(c.Year, c.Month, c.Day, c.Hour, c.Minute, c.Second, 0),
                    0.1 / SecsPerDay)
            << c.Text;
    }
}

} // namespace
} // namespace wyn
