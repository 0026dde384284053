#pragma once
// Keys and X.509 certificates made in the test process with OpenSSL, so that a TLS test needs
// no file from outside and no tool: an authority, the certificates it signs (valid, expired,
// for another name), self-signed ones, and PEM files of them for the code under test to read.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace talvo::test {

struct TX509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct TKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using TX509Ptr = std::unique_ptr<X509, TX509Free>;
using TKeyPtr = std::unique_ptr<EVP_PKEY, TKeyFree>;

// A key and the certificate that goes with it; Issuer is who signed it (itself when null).
struct TTestIdentity {
    TKeyPtr Key;
    TX509Ptr Certificate;
};

struct TCertificateSpec {
    std::string CommonName;
    // subjectAltName entries as OpenSSL writes them: "IP:127.0.0.1", "DNS:sip.example.test".
    std::string AltNames;
    bool Authority = false;
    // Validity, in days from now.
    long NotBeforeDays = -1;
    long NotAfterDays = 30;
};

inline TKeyPtr MakeTestKey()
{
    // P-256: made in a millisecond, where an RSA key takes a noticeable part of a second.
    return TKeyPtr(EVP_EC_gen("P-256"));
}

inline void AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension) {
        X509_add_ext(certificate, extension, -1);
        X509_EXTENSION_free(extension);
    }
}

// A certificate for Spec, signed by Issuer (self-signed when Issuer is null).
inline TTestIdentity MakeTestIdentity(const TCertificateSpec& spec, const TTestIdentity* issuer = nullptr)
{
    static long serial = 1;
    TTestIdentity made{MakeTestKey(), TX509Ptr(X509_new())};
    X509* x = made.Certificate.get();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
    X509_gmtime_adj(X509_getm_notBefore(x), spec.NotBeforeDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(x), spec.NotAfterDays * 86400);
    X509_set_pubkey(x, made.Key.get());
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Talvo tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(spec.CommonName.c_str()), -1,
                               -1, 0);
    X509* issuerCertificate = issuer ? issuer->Certificate.get() : x;
    X509_set_issuer_name(x, X509_get_subject_name(issuerCertificate));
    AddExtension(x, issuerCertificate, NID_basic_constraints, spec.Authority ? "critical,CA:TRUE" : "critical,CA:FALSE");
    AddExtension(x, issuerCertificate, NID_key_usage,
                 spec.Authority ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
    AddExtension(x, issuerCertificate, NID_subject_key_identifier, "hash");
    if (issuer)
        AddExtension(x, issuerCertificate, NID_authority_key_identifier, "keyid:always");
    if (!spec.Authority)
        AddExtension(x, issuerCertificate, NID_ext_key_usage, "serverAuth");
    if (!spec.AltNames.empty())
        AddExtension(x, issuerCertificate, NID_subject_alt_name, spec.AltNames);
    X509_sign(x, issuer ? issuer->Key.get() : made.Key.get(), EVP_sha256());
    return made;
}

// Writes Certificates as one PEM file at Path; false when it cannot.
inline bool WritePemFile(const std::string& path, const std::vector<X509*>& certificates)
{
    FILE* file = std::fopen(path.c_str(), "w");
    if (!file)
        return false;
    bool written = true;
    for (X509* certificate : certificates)
        written = PEM_write_X509(file, certificate) == 1 && written;
    return std::fclose(file) == 0 && written;
}

} // namespace talvo::test
