/*
 * Builds what the handler tests run against: certificates made with openssl commands, a folder
 * tree that stands in for the certificate stores, a server process and two small socket peers.
 * Certificates and store root are function-local statics, made on first use and kept until the
 * program ends. A failed step there is recorded as text in Error and not thrown, so tests must
 * look at Error before they use a path. The socket peers each serve one connection on a thread of
 * their own, which the destructor joins. Ports are chosen by the system, so that test programs can
 * run side by side.
 */
#include "SChannelTestSupport.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "platform/rtl/SysUtils.h"
#include "transport/wynIdSSLOpenSSL.h"

namespace wyn::test {

namespace {

// Returns the listening socket, or -1 with aPort untouched. Port 0 lets the system choose, and
// getsockname then reads the choice back, which is why it comes after bind.
int ListenLoopback(int& aPort) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof(a);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(s, 4) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(s);
        return -1;
    }
    aPort = ntohs(a.sin_port);
    return s;
}

// send may accept just part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a closed peer into a false result; without it SIGPIPE would end the test program.
bool SendAll(int aSocket, const char* aData, size_t aSize) {
    while (aSize > 0) {
        ssize_t n = ::send(aSocket, aData, aSize, MSG_NOSIGNAL);
        if (n <= 0) return false;
        aData += n;
        aSize -= size_t(n);
    }
    return true;
}

// A PKCS#12 file whose integrity is keyed with no password (not even an empty one), as some exporters
// write them; made through the loaded library, since the command line always uses a password.
bool WriteNullPasswordPfx(const std::string& aCert, const std::string& aKey, const std::string& aOut) {
    // Must come first: the library handle and the OpenSSL functions used below need the library
    // loaded.
    if (!LoadOpenSSLOnce()) return false;
    using TCreate =
        PKCS12* (*)(const char*, const char*, EVP_PKEY*, X509*, OPENSSL_STACK*, int, int, int, int, int);
    using TWrite = int (*)(BIO*, PKCS12*);
    auto create = reinterpret_cast<TCreate>(dlsym(GetCryptoLibHandle(), "PKCS12_create"));
    auto write = reinterpret_cast<TWrite>(dlsym(GetCryptoLibHandle(), "i2d_PKCS12_bio"));
    if (!create || !write) return false;
    BIO* cb = BIO_new_file(aCert.c_str(), "r");
    X509* cert = ReadX509PEM(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_file(aKey.c_str(), "r");
    EVP_PKEY* key = ReadPrivateKeyPEM(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    bool ok = false;
    if (cert && key) {
        // The first argument is the password: null, which PKCS#12 keys differently from "". The
        // zeros leave algorithms and iteration counts to the library's defaults.
        if (PKCS12* p12 = create(nullptr, "client", key, cert, nullptr, 0, 0, 0, 0, 0)) {
            BIO* out = BIO_new_file(aOut.c_str(), "wb");
            ok = out && write(out, p12) == 1;
            if (out) BIO_free(out);
            PKCS12_free(p12);
        }
    }
    if (cert) X509_free(cert);
    if (key) EVP_PKEY_free(key);
    // Errors left in this thread's queue could be taken for the failure of a later, unrelated
    // OpenSSL call.
    ERR_clear_error();
    return ok;
}

std::unique_ptr<TSChannelCerts> MakeCerts(TempDir& aDir) {
    auto c = std::make_unique<TSChannelCerts>();
    const TCertFixtures& f = CertFixtures();
    if (!f.Error.empty()) {
        c->Error = f.Error;
        return c;
    }
    auto p = [&](const char* n) { return aDir.File(n); };
    // After the first failure this runs nothing more and returns false. The calls below can
    // therefore ignore the result, and Error keeps the first cause, such as "req failed: ..." from
    // argv[1].
    auto run = [&](const std::vector<std::string>& argv) {
        if (!c->Error.empty()) return false;
        auto r = RunCommand(argv);
        if (r.ExitCode != 0) c->Error = argv[1] + " failed: " + r.Output;
        return r.ExitCode == 0;
    };
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
    // With -x509 among the extra arguments this writes a finished self-signed certificate; without
    // it, a signing request for the steps below. -nodes leaves the key unencrypted, so nothing
    // asks for a passphrase.
    auto req = [&](const std::string& key, const std::string& out, const std::vector<std::string>& extra) {
        std::vector<std::string> a = {"openssl", "req"};
        a.insert(a.end(), ec.begin(), ec.end());
        a.insert(a.end(), {"-keyout", key, "-out", out, "-subj", "/CN=localhost"});
        a.insert(a.end(), extra.begin(), extra.end());
        return run(a);
    };
    c->SelfSignedCert = p("self.pem");
    c->SelfSignedKey = p("self.key");
    req(c->SelfSignedKey, c->SelfSignedCert,
        {"-x509", "-days", "365", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    c->DnsOnlyCert = p("dns.pem");
    c->DnsOnlyKey = p("dns.key");
    // The request holds only the subject, so the alternative name and the usage are added from
    // this file at signing.
    WriteFileBytes(p("dns.ext"), "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost\n"
                                 "extendedKeyUsage=serverAuth\n");
    req(c->DnsOnlyKey, p("dns.csr"), {});
    run({"openssl", "x509", "-req", "-in", p("dns.csr"), "-CA", f.RootCert, "-CAkey", f.RootKey,
         "-set_serial", "21", "-days", "365", "-out", c->DnsOnlyCert, "-extfile", p("dns.ext")});
    c->ClientUsageCert = p("clientusage.pem");
    c->ClientUsageKey = p("clientusage.key");
    WriteFileBytes(p("clientusage.ext"), "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost\n"
                                         "extendedKeyUsage=clientAuth\n");
    req(c->ClientUsageKey, p("clientusage.csr"), {});
    // The serial differs from the 21 above because one issuer must not use a serial twice.
    run({"openssl", "x509", "-req", "-in", p("clientusage.csr"), "-CA", f.RootCert, "-CAkey", f.RootKey,
         "-set_serial", "22", "-days", "365", "-out", c->ClientUsageCert, "-extfile", p("clientusage.ext")});
    // An expired certificate needs a start and end date in the past, which only the CA command takes.
    c->ExpiredCert = p("expired.pem");
    c->ExpiredKey = p("expired.key");
    // The CA command keeps its records in files and expects them to exist: an empty index and a
    // first serial number. The policy in the configuration asks for a common name alone, as the
    // requests carry nothing else.
    WriteFileBytes(p("index.txt"), "");
    WriteFileBytes(p("serial"), "1000\n");
    WriteFileBytes(p("ca.cnf"),
                   "[ca]\ndefault_ca=d\n[d]\ndatabase=" + p("index.txt") +
                       "\nnew_certs_dir=" + aDir.Path().string() + "\nserial=" + p("serial") +
                       "\ndefault_md=sha256\npolicy=p\nx509_extensions=ext\n"
                       "[p]\ncommonName=supplied\n[ext]\nbasicConstraints=CA:FALSE\n"
                       "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
    req(c->ExpiredKey, p("expired.csr"), {});
    // -batch answers the command's questions, which would otherwise wait for input. Issuer and
    // name are in order, so the dates are what a check has to object to.
    run({"openssl", "ca", "-batch", "-notext", "-config", p("ca.cnf"), "-cert", f.RootCert, "-keyfile",
         f.RootKey, "-in", p("expired.csr"), "-out", c->ExpiredCert, "-startdate", "20200101000000Z",
         "-enddate", "20200201000000Z"});
    c->ClientPem = p("client-with-key.pem");
    // PEM blocks can simply follow each other in one file; a reader picks the certificate or the
    // key by its label.
    WriteFileBytes(c->ClientPem, ReadFileBytes(f.ClientCert) + ReadFileBytes(f.ClientKey));
    std::string fp = OpenSSLX509(f.ClientCert, {"-fingerprint", "-sha1"});
    // Digits are taken only after '=', because the label before it contains hex letters too: "SHA1
    // Fingerprint=AB:CD" gives "ABCD". Without '=' the loop starts at the end, the thumbprint
    // stays empty and the length check below reports it.
    size_t eq = fp.find('=');
    for (size_t i = eq == std::string::npos ? fp.size() : eq + 1; i < fp.size(); ++i)
        if (std::isxdigit(static_cast<unsigned char>(fp[i]))) c->ClientSha1 += fp[i];
    if (c->Error.empty() && c->ClientSha1.size() != 40) c->Error = "no thumbprint: " + fp;
    c->NullPasswordPfx = p("client-nopass.pfx");
    if (c->Error.empty() && !WriteNullPasswordPfx(f.ClientCert, f.ClientKey, c->NullPasswordPfx))
        c->Error = "could not write the PKCS#12 file without password";
    return c;
}

} // namespace

const std::string& SChannelStoreRoot() {
    // Declared before root, so that the directory exists when the lambda fills it and lasts until
    // the program ends.
    static TempDir dir;
    static const std::string root = [] {
        std::string r = dir.Path().string();
        std::filesystem::create_directories(r + "/CurrentUser/Root");
        std::filesystem::create_directories(r + "/CurrentUser/MY");
        // Without fixtures the folders stay empty; the tests then stop at the certificates' Error.
        if (CertFixtures().Error.empty())
            WriteFileBytes(r + "/CurrentUser/Root/root.pem", ReadFileBytes(CertFixtures().RootCert));
        ::setenv("WYN_CERT_STORES", r.c_str(), 1);
        return r;
    }();
    return root;
}

// Builds the path only: beyond the Root and MY folders of CurrentUser, nothing is created.
std::string StoreFolder(const std::string& aLocation, const std::string& aName) {
    return SChannelStoreRoot() + "/" + aLocation + "/" + aName;
}

const TSChannelCerts& SChannelCerts() {
    // The certificates are held as paths into this directory, so it must be constructed first and
    // outlive them.
    static TempDir dir;
    static std::unique_ptr<TSChannelCerts> certs = MakeCerts(dir);
    return *certs;
}

TOpenSSLServer::TOpenSSLServer(const std::vector<std::string>& aArgs, const std::string& aCert,
                               const std::string& aKey) {
    const TCertFixtures& f = CertFixtures();
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0"};
    // The default leaf is sent with its intermediate, which lets a client that knows only the root
    // build the chain. A certificate passed in goes out alone.
    if (aCert.empty())
        argv.insert(argv.end(), {"-cert", f.LeafCert, "-key", f.LeafKey, "-cert_chain", f.InterCert});
    else
        argv.insert(argv.end(), {"-cert", aCert, "-key", aKey});
    argv.insert(argv.end(), aArgs.begin(), aArgs.end());
    FPeer = std::make_unique<PeerProcess>(argv);
    const std::string mark = "ACCEPT 127.0.0.1:";
    // Returning here leaves FPort at 0, so Started() is false and the test can print the log.
    if (!FPeer->WaitForLog(mark)) return;
    // The log can be read while the line is still incomplete. Waiting for its line end keeps a
    // port such as 45123 from being read as 451.
    WaitUntil(
        [&] {
            std::string log = FPeer->Log();
            return log.find('\n', log.find(mark)) != std::string::npos;
        },
        std::chrono::seconds(5));
    std::string log = FPeer->Log();
    size_t at = log.find(mark) + mark.size();
    FPort = std::atoi(log.substr(at, log.find('\n', at) - at).c_str());
}

TRelay::TRelay(int aTargetPort, TSplit aSplit, unsigned aSeed)
    : FTarget(aTargetPort), FSplit(aSplit), FSeed(aSeed) {
    // The socket listens before the thread starts, so Port() is valid and a client can connect as
    // soon as the constructor returns.
    FListen = ListenLoopback(FPort);
    FThread = std::thread([this] { Run(); });
}

TRelay::~TRelay() {
    // The thread looks at the flag after each poll of at most 20 ms, so the join is short. The
    // listening socket is closed after it, when nothing uses it any more.
    FStop = true;
    FThread.join();
    if (FListen >= 0) ::close(FListen);
}

void TRelay::Run() {
    pollfd lp{FListen, POLLIN, 0};
    // A timeout and an error both loop back to the flag. If listening failed, FListen is -1, which
    // poll ignores, and the loop just waits for the stop.
    while (!FStop && ::poll(&lp, 1, 20) <= 0) {
    }
    if (FStop) return;
    int client = ::accept(FListen, nullptr, nullptr);
    int server = ConnectLoopback(FTarget);
    if (client < 0 || server < 0) {
        if (client >= 0) ::close(client);
        if (server >= 0) ::close(server);
        return;
    }
    // Turns off the delay that would gather small writes into one segment and undo the cuts.
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // The same seed draws the same sequence of sizes, so a failing run can be repeated.
    std::mt19937 rng(FSeed);
    char buf[65536];
    bool open = true;
    while (!FStop && open) {
        pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(p, 2, 20) <= 0) continue;
        // Any event counts, a hang-up included: recv then returns 0 or an error, and the end of
        // either side closes both.
        if (p[0].revents) {
            ssize_t n = ::recv(client, buf, sizeof(buf), 0);
            if (n <= 0 || !SendAll(server, buf, size_t(n))) open = false;
        }
        if (open && p[1].revents) {
            ssize_t n = ::recv(server, buf, sizeof(buf), 0);
            if (n <= 0) {
                open = false;
                break;
            }
            for (size_t at = 0; at < size_t(n);) {
                // Random pieces are 1 to 700 bytes. The added 1 matters: a piece of zero would
                // never move the loop on.
                size_t piece = FSplit == TSplit::Whole   ? size_t(n)
                               : FSplit == TSplit::Bytes ? 1
                                                         : 1 + rng() % 700;
                // Cuts the last piece to what is left: of 1000 bytes with 690 sent, a draw of 500
                // becomes 310.
                piece = std::min(piece, size_t(n) - at);
                if (!SendAll(client, buf + at, piece)) {
                    open = false;
                    break;
                }
                at += piece;
                // Each piece its own segment: the reader sees the stream as it was cut here.
                if (FSplit != TSplit::Whole) ::usleep(FSplit == TSplit::Bytes ? 50 : 300);
            }
        }
    }
    ::close(client);
    ::close(server);
}

TClosingServer::TClosingServer() {
    FListen = ListenLoopback(FPort);
    FThread = std::thread([this] {
        int c = ::accept(FListen, nullptr, nullptr);
        if (c < 0) return;
        // Takes the client's first flight, so that the close is an orderly one and not a reset.
        char buf[4096];
        // The wait is limited to 5 seconds, so a client that connects but stays silent cannot hold
        // the thread for ever.
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 5000) > 0) (void)::recv(c, buf, sizeof(buf), 0);
        ::close(c);
    });
}

// The shutdown wakes a thread still blocked in accept when no client ever came; without it the
// join would not return. The descriptor is closed last, once the thread is done with it.
TClosingServer::~TClosingServer() {
    ::shutdown(FListen, SHUT_RDWR);
    FThread.join();
    ::close(FListen);
}

} // namespace wyn::test
