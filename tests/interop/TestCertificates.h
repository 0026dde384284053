#pragma once
// Certificates for the TLS interop tests, made at test time with openssl in a directory of the
// test's own: an authority, and a server certificate it signed for IP address 127.0.0.1 (what
// the proxy presents); then a second authority of nobody's trust with a server certificate of
// its own for the same address (what a server a phone must refuse presents).
#include "tests/interop/ChildProcess.h"

#include <filesystem>
#include <string>

namespace talvo::test {

class TTestCertificates {
public:
    // Makes them all in Dir; the reason when openssl could not (its output).
    std::string Make(const std::string& openssl, const std::filesystem::path& dir)
    {
        FDir = dir;
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        for (const char* name : {"authority", "other-authority"}) {
            // A short-lived authority; EC keys, which openssl makes at once.
            if (std::string failed = Run(openssl, {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                                                   "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                                                   std::string("/CN=Talvo test ") + name, "-keyout",
                                                   Path(name, ".key"), "-out", Path(name, ".pem")});
                !failed.empty())
                return failed;
        }
        for (const auto& [server, authority] : {std::pair{"server", "authority"}, {"other-server", "other-authority"}}) {
            if (std::string failed =
                    Run(openssl, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                  "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                                  "-addext", "basicConstraints=critical,CA:FALSE", "-addext",
                                  "extendedKeyUsage=serverAuth", "-CA", Path(authority, ".pem"), "-CAkey",
                                  Path(authority, ".key"), "-keyout", Path(server, ".key"), "-out",
                                  Path(server, ".pem")});
                !failed.empty())
                return failed;
        }
        return {};
    }

    // The authority the phones are told to trust (a PEM file).
    std::string Authority() const { return Path("authority", ".pem"); }
    // The proxy's certificate and key, signed by Authority.
    std::string ServerCertificate() const { return Path("server", ".pem"); }
    std::string ServerKey() const { return Path("server", ".key"); }
    // Another authority, and a certificate and key it signed for the same address.
    std::string OtherAuthority() const { return Path("other-authority", ".pem"); }
    std::string OtherServerCertificate() const { return Path("other-server", ".pem"); }
    std::string OtherServerKey() const { return Path("other-server", ".key"); }

private:
    std::string Path(const std::string& name, const char* extension) const { return (FDir / (name + extension)).string(); }

    static std::string Run(const std::string& openssl, std::vector<std::string> args)
    {
        args.insert(args.begin(), openssl);
        TChildProcess process;
        if (!process.Start(args))
            return "openssl did not start";
        if (process.Wait(20000) != std::optional<int>(0))
            return "openssl " + args[1] + " failed:\n" + process.Output();
        return {};
    }

    std::filesystem::path FDir;
};

} // namespace talvo::test
