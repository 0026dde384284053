#pragma once
#include <QByteArray>
#include <QString>

#include <optional>

namespace talvo {

// Protects passwords stored in settings files: libsodium secretbox with a random 32-byte key
// kept in a per-user file (mode 0600, created on the first protection). A protected value is
// Prefix followed by base64(nonce || ciphertext); anything without the prefix is a plain value.
// Used on the GUI thread only.
class TPasswordVault {
public:
    static constexpr const char* Prefix = "{talvo-secretbox}";

    // keyPath: the key file; DefaultKeyPath() is the user's one.
    explicit TPasswordVault(QString keyPath = DefaultKeyPath());
    static QString DefaultKeyPath(); // UserConfigDirectory() + "/secret.key"

    static bool IsProtected(const QString& stored);
    // The protected form of plain; nullopt (with the reason in *error) when no key can be had.
    std::optional<QString> Protect(const QString& plain, QString* error = nullptr);
    // The plain form of a protected value, or a plain value unchanged; nullopt when a protected
    // value cannot be opened (no key, another key, damaged text).
    std::optional<QString> Unprotect(const QString& stored);

    const QString& KeyPath() const { return FKeyPath; }

private:
    bool LoadKey(bool create, QString* error);

    QString FKeyPath;
    QByteArray FKey; // empty until read or created
};

} // namespace talvo
