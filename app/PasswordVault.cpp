/*
 * Turns passwords into sealed text for settings files and back, using one secret key held on disk.
 * Protect and Unprotect both go through LoadKey, which caches the key in FKey after the first
 * success, so later calls do not touch the file. Only Protect lets LoadKey create a key; Unprotect
 * needs the existing one, since a fresh key could not open an old value. Failures come back as
 * nullopt or false, except a libsodium that cannot start, which ends the program.
 */
#include "app/PasswordVault.h"

#include "app/SettingsDirectory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

namespace talvo {

namespace {

QString ErrnoText(const char* what, const QString& path) {
    return QStringLiteral("%1 %2: %3").arg(QString::fromUtf8(what), path, QString::fromLocal8Bit(std::strerror(errno)));
}

// Reads exactly crypto_secretbox_KEYBYTES from an open key file.
bool ReadKeyFile(int fd, QByteArray& key) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != crypto_secretbox_KEYBYTES)
        return false;
    if ((st.st_mode & 077) != 0)
        fchmod(fd, 0600); // the key must stay the user's alone
    QByteArray buffer(crypto_secretbox_KEYBYTES, '\0');
    qsizetype done = 0;
    while (done < buffer.size()) {
        const ssize_t n = read(fd, buffer.data() + done, size_t(buffer.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    // Set only after a full read: on failure FKey stays empty, and the next LoadKey tries the file
    // again.
    key = buffer;
    return true;
}

} // namespace

TPasswordVault::TPasswordVault(QString keyPath) : FKeyPath(std::move(keyPath)) {
    if (sodium_init() < 0)
        qFatal("libsodium cannot start");
}

QString TPasswordVault::DefaultKeyPath() {
    return UserConfigDirectory() + QStringLiteral("/secret.key");
}

bool TPasswordVault::IsProtected(const QString& stored) {
    return stored.startsWith(QLatin1String(Prefix));
}

bool TPasswordVault::LoadKey(bool create, QString* error) {
    if (!FKey.isEmpty())
        return true;
    const QByteArray path = QFile::encodeName(FKeyPath);
    // O_NOFOLLOW makes a symbolic link at the key path fail with ELOOP, which the errno test below
    // reports as an error instead of creating a key.
    int fd = open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        const bool ok = ReadKeyFile(fd, FKey);
        close(fd);
        if (!ok && error)
            *error = QStringLiteral("the key file %1 is damaged").arg(FKeyPath);
        return ok;
    }
    if ((errno != ENOENT && errno != ENOTDIR) || !create) {
        if (error)
            *error = ErrnoText("cannot read the key file", FKeyPath);
        return false;
    }
    // Create under a temporary name and link it into place, so that two processes starting
    // together end up with the same key and nobody reads half a file.
    const QString dir = QFileInfo(FKeyPath).absolutePath();
    if (!QDir().mkpath(dir)) {
        if (error)
            *error = QStringLiteral("cannot create the directory %1").arg(dir);
        return false;
    }
    // mkstemp overwrites the X's with the name it picked, so tmpl is what link and unlink need
    // later. It lies beside the key because a hard link cannot cross file systems.
    QByteArray tmpl = QFile::encodeName(FKeyPath + QStringLiteral(".XXXXXX"));
    fd = mkstemp(tmpl.data());
    if (fd < 0) {
        if (error)
            *error = ErrnoText("cannot create the key file", FKeyPath);
        return false;
    }
    fchmod(fd, 0600);
    QByteArray key(crypto_secretbox_KEYBYTES, '\0');
    crypto_secretbox_keygen(reinterpret_cast<unsigned char*>(key.data()));
    const bool written = write(fd, key.constData(), size_t(key.size())) == key.size() && fsync(fd) == 0;
    close(fd);
    bool ok = false;
    // link fails with EEXIST when the name is taken, where rename would replace a key that another
    // process may already have used to protect a password.
    if (written && link(tmpl.constData(), path.constData()) == 0) {
        FKey = key;
        ok = true;
    } else if (written && errno == EEXIST) {
        ok = LoadKey(false, error); // another process was first: use its key
    } else if (error) {
        *error = ErrnoText("cannot write the key file", FKeyPath);
    }
    unlink(tmpl.constData());
    sodium_memzero(key.data(), size_t(key.size()));
    return ok;
}

std::optional<QString> TPasswordVault::Protect(const QString& plain, QString* error) {
    if (!LoadKey(true, error))
        return std::nullopt;
    const QByteArray message = plain.toUtf8();
    // The layout is nonce, then MAC and ciphertext: "abc" takes 24 + 16 + 3 = 43 bytes, or 60
    // base64 characters after the prefix.
    QByteArray box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + message.size(), '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(box.data());
    // A new nonce per call makes the same password give different text each time, so stored values
    // cannot be compared to tell whether passwords match.
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(message.constData()),
                          quint64(message.size()), nonce, reinterpret_cast<const unsigned char*>(FKey.constData()));
    return QLatin1String(Prefix) + QString::fromLatin1(box.toBase64());
}

std::optional<QString> TPasswordVault::Unprotect(const QString& stored) {
    if (!IsProtected(stored))
        return stored;
    const auto decoded = QByteArray::fromBase64Encoding(stored.mid(qsizetype(std::strlen(Prefix))).toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    // Exactly 40 bytes is a valid size: the empty password. Anything shorter would make the
    // message size below negative.
    if (!decoded || decoded.decoded.size() < qsizetype(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES))
        return std::nullopt;
    if (!LoadKey(false, nullptr))
        return std::nullopt;
    const QByteArray& box = decoded.decoded;
    const auto* nonce = reinterpret_cast<const unsigned char*>(box.constData());
    const qsizetype cipherSize = box.size() - qsizetype(crypto_secretbox_NONCEBYTES);
    QByteArray message(cipherSize - qsizetype(crypto_secretbox_MACBYTES), '\0');
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(message.data()), nonce + crypto_secretbox_NONCEBYTES,
                                   quint64(cipherSize), nonce, reinterpret_cast<const unsigned char*>(FKey.constData())) != 0)
        return std::nullopt;
    return QString::fromUtf8(message);
}

} // namespace talvo
