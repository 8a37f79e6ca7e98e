// A self-signed P-256 certificate for 127.0.0.1 and localhost, made once per bench program with the
// openssl command and removed with its folder when the program ends.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace wyn::bench {

struct TBenchCert {
    std::string Dir, Cert, Key;
    bool Ok = false;
    ~TBenchCert() {
        std::error_code ec;
        if (!Dir.empty()) std::filesystem::remove_all(Dir, ec);
    }
};

inline const TBenchCert& BenchCert() {
    static TBenchCert c;
    static const bool made = [] {
        char tmpl[] = "/tmp/wyn-bench-cert-XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        c.Dir = tmpl;
        c.Cert = c.Dir + "/cert.pem";
        c.Key = c.Dir + "/key.pem";
        const std::string cmd =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
            "/CN=localhost -addext subjectAltName=IP:127.0.0.1 -keyout " +
            c.Key + " -out " + c.Cert + " >/dev/null 2>&1";
        c.Ok = std::system(cmd.c_str()) == 0;
        return c.Ok;
    }();
    (void)made;
    return c;
}

} // namespace wyn::bench
