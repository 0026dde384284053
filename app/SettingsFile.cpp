#include "app/SettingsFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>

#include "app/IniLibrary.h"

#include <cstdio>
#include <limits>

namespace talvo {

// SimpleIni's naming is the other way round: CSimpleIniA ignores letter case, CSimpleIniCaseA
// does not.
struct TSettingsFile::TIni : CSimpleIniA {
    using CSimpleIniA::CSimpleIniA;

    // Calls Visit(section, key, value) for every password key of every section. The names are
    // listed before the visits, so a visit may change values.
    template <typename F>
    void ForEachPassword(F visit) {
        TNamesDepend sections;
        GetAllSections(sections);
        for (const auto& section : sections) {
            TNamesDepend keys;
            GetAllKeys(section.pItem, keys);
            for (const auto& key : keys)
                if (qstricmp(key.pItem, "Password") == 0)
                    visit(section.pItem, key.pItem, QString::fromUtf8(GetValue(section.pItem, key.pItem, "")));
        }
    }
};

namespace {

// A settings file is a few kilobytes; anything much larger is not one of ours and is left alone.
constexpr qint64 MaxFileSize = 16 * 1024 * 1024;

// Windows-1252 bytes 0x80..0x9F; the five holes keep their C1 code points.
constexpr char16_t Cp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

QString FromWindows1252(const QByteArray& bytes) {
    QString text;
    text.reserve(bytes.size());
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        text.append(b >= 0x80 && b < 0xA0 ? QChar(Cp1252High[b - 0x80]) : QChar(char16_t(b)));
    }
    return text;
}

// The file's text as UTF-8, and whether it had to be converted to get there.
QByteArray ToUtf8(const QByteArray& raw, bool& converted) {
    converted = false;
    if (raw.startsWith("\xFF\xFE") || raw.startsWith("\xFE\xFF")) {
        // Saved as "Unicode" by a Windows editor.
        QStringDecoder decoder(raw.startsWith("\xFF\xFE") ? QStringDecoder::Utf16LE : QStringDecoder::Utf16BE);
        const QString text = decoder(raw.mid(2));
        converted = true;
        return text.toUtf8();
    }
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString text = utf8(raw);
    if (!utf8.hasError())
        return raw;
    converted = true;
    return FromWindows1252(raw).toUtf8();
}

QByteArray Utf8(const QString& text) { return text.toUtf8(); }

} // namespace

TSettingsFile::TSettingsFile(QString path, QString keyPath) : FPath(std::move(path)), FVault(std::move(keyPath)) {
    Load();
}

TSettingsFile::~TSettingsFile() = default;

std::unique_ptr<TSettingsFile::TIni> TSettingsFile::ReadDisk(QString* problem, bool* converted) const {
    auto ini = std::make_unique<TIni>(/*IsUtf8*/ true, /*MultiKey*/ false, /*MultiLine*/ false);
    ini->SetSpaces(false); // "key=value", as INI files have always looked
    *converted = false;
    const QFileInfo info(FPath);
    if (!info.exists())
        return ini; // created at the first write
    QFile file(FPath);
    if (info.isDir() || info.size() > MaxFileSize || !file.open(QIODevice::ReadOnly)) {
        *problem = info.isDir()                 ? QStringLiteral("%1 is a directory").arg(FPath)
                   : info.size() > MaxFileSize ? QStringLiteral("%1 is too large for a settings file").arg(FPath)
                                               : QStringLiteral("cannot read %1: %2").arg(FPath, file.errorString());
        return ini;
    }
    QByteArray text = ToUtf8(file.readAll(), *converted);
    text.replace('\0', ""); // the parser stops at a NUL; drop them rather than the rest of the file
    ini->LoadData(text.constData(), size_t(text.size()));
    return ini;
}

void TSettingsFile::Load() {
    FDirty = false;
    FReadable = true;
    FLoadProblem.clear();
    FUnreadable.clear();
    FChanges.clear();
    const QFileInfo info(FPath);
    FStamp = info.lastModified();
    FStampSize = info.exists() ? info.size() : -1;
    bool converted = false;
    FIni = ReadDisk(&FLoadProblem, &converted);
    if (!FLoadProblem.isEmpty()) {
        FReadable = false;
        std::fprintf(stderr, "talvo: %s; defaults are used and the file is kept aside at the first save\n",
                     qPrintable(FLoadProblem));
        return;
    }
    FDirty = converted; // written back as UTF-8 at the next save

    // Remember the protected passwords that cannot be opened, and whose they are.
    FIni->ForEachPassword([&](const char* section, const char*, const QString& raw) {
        if (TPasswordVault::IsProtected(raw) && !FVault.Unprotect(raw))
            FUnreadable[raw] = {QString::fromUtf8(FIni->GetValue(section, "Server", "")),
                                QString::fromUtf8(FIni->GetValue(section, "User", ""))};
    });
}

bool TSettingsFile::Refresh() {
    if (FDirty)
        return false;
    const QFileInfo info(FPath);
    if (info.lastModified() != FStamp || (info.exists() ? info.size() : -1) != FStampSize)
        Load();
    return true;
}

QString TSettingsFile::ReadString(const QString& section, const QString& key, const QString& def) const {
    const char* value = FIni->GetValue(Utf8(section).constData(), Utf8(key).constData(), nullptr);
    return value ? QString::fromUtf8(value) : def;
}

int TSettingsFile::ReadInteger(const QString& section, const QString& key, int def) const {
    const QString text = ReadString(section, key).trimmed();
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok, 10);
    if (!ok || value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        return def;
    return int(value);
}

bool TSettingsFile::SectionExists(const QString& section) const {
    return FIni->GetSection(Utf8(section).constData()) != nullptr;
}

QStringList TSettingsFile::Sections() const {
    TIni::TNamesDepend sections;
    FIni->GetAllSections(sections);
    sections.sort(TIni::Entry::LoadOrder());
    QStringList names;
    for (const auto& section : sections)
        names << QString::fromUtf8(section.pItem);
    return names;
}

void TSettingsFile::WriteString(const QString& section, const QString& key, const QString& value) {
    const QByteArray s = Utf8(section), k = Utf8(key), v = Utf8(value);
    const char* old = FIni->GetValue(s.constData(), k.constData(), nullptr);
    if (old && v == old)
        return;
    FIni->SetValue(s.constData(), k.constData(), v.constData());
    FChanges.push_back({s, k, v, false});
    FDirty = true;
}

void TSettingsFile::WriteInteger(const QString& section, const QString& key, int value) {
    WriteString(section, key, QString::number(value));
}

void TSettingsFile::EraseSection(const QString& section) {
    const QByteArray s = Utf8(section);
    if (FIni->Delete(s.constData(), nullptr)) {
        FChanges.push_back({s, {}, {}, true});
        FDirty = true;
    }
}

QString TSettingsFile::ReadPassword(const QString& section, const QString& key) const {
    return FVault.Unprotect(ReadString(section, key)).value_or(QString());
}

bool TSettingsFile::PasswordUnreadable(const QString& section, const QString& key) const {
    const QString raw = ReadString(section, key);
    return TPasswordVault::IsProtected(raw) && !FVault.Unprotect(raw);
}

void TSettingsFile::WritePassword(const QString& section, const QString& key, const QString& value) {
    const QString old = ReadString(section, key);
    if (value.isEmpty()) {
        // An empty password over one that could not be opened, for the same account, is the
        // unreadable value coming back: keep what the file held.
        const auto unreadable = FUnreadable.find(old);
        if (unreadable != FUnreadable.end() && unreadable->second.first == ReadString(section, QStringLiteral("Server")) &&
            unreadable->second.second == ReadString(section, QStringLiteral("User")))
            return;
        WriteString(section, key, QString());
        return;
    }
    if (TPasswordVault::IsProtected(old) && FVault.Unprotect(old) == value)
        return; // already stored; a fresh nonce would rewrite the file for nothing
    QString error;
    const auto protectedValue = FVault.Protect(value, &error);
    if (!protectedValue) {
        std::fprintf(stderr, "talvo: the password of [%s] is not saved: %s\n", qPrintable(section), qPrintable(error));
        return;
    }
    WriteString(section, key, *protectedValue);
}

void TSettingsFile::ProtectPlainPasswords() {
    FIni->ForEachPassword([&](const char* section, const char* key, const QString& raw) {
        if (!raw.isEmpty() && !TPasswordVault::IsProtected(raw))
            WritePassword(QString::fromUtf8(section), QString::fromUtf8(key), raw);
    });
}

bool TSettingsFile::Save(QString* error) {
    auto fail = [&](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    if (!FReadable) {
        // What could not be read is kept aside under a dated name, never written over; a
        // directory in its place is nothing of ours and stays where it is.
        if (QFileInfo(FPath).isDir())
            return fail(QStringLiteral("%1; it is not overwritten").arg(FLoadProblem));
        const QString backup = BackupPath(QDateTime::currentDateTime());
        if (QFileInfo::exists(FPath) && !QFile::rename(FPath, backup))
            return fail(QStringLiteral("%1, and it cannot be kept aside as %2").arg(FLoadProblem, backup));
        std::fprintf(stderr, "talvo: the unreadable settings file is kept as %s\n", qPrintable(backup));
        FReadable = true;
        FDirty = true;
    } else if (FDirty || !FChanges.empty()) {
        // Another window, or a person with an editor, may have written the file since it was
        // read: what they wrote is taken again, and only this window's own changes go on top.
        QString problem;
        bool converted = false;
        std::unique_ptr<TIni> disk = ReadDisk(&problem, &converted);
        if (problem.isEmpty()) {
            for (const TChange& change : FChanges) {
                if (change.Erase)
                    disk->Delete(change.Section.constData(), nullptr);
                else
                    disk->SetValue(change.Section.constData(), change.Key.constData(), change.Value.constData());
            }
            FIni = std::move(disk);
        }
    }
    ProtectPlainPasswords();
    if (!FDirty)
        return true;
    const QString dir = QFileInfo(FPath).absolutePath();
    if (!QDir().mkpath(dir))
        return fail(QStringLiteral("cannot create the directory %1").arg(dir));
    std::string text;
    if (FIni->Save(text, /*AddSignature*/ false) != SI_OK)
        return fail(QStringLiteral("cannot format %1").arg(FPath));
    QSaveFile file(FPath);
    if (!file.open(QIODevice::WriteOnly))
        return fail(QStringLiteral("cannot write %1: %2").arg(FPath, file.errorString()));
    file.write(text.data(), qint64(text.size()));
    if (!file.commit())
        return fail(QStringLiteral("cannot write %1: %2").arg(FPath, file.errorString()));
    FDirty = false;
    FChanges.clear();
    const QFileInfo info(FPath);
    FStamp = info.lastModified();
    FStampSize = info.size();
    return true;
}

QString TSettingsFile::BackupPath(const QDateTime& when) const {
    const QString base = FPath + QStringLiteral(".illisible-") + when.toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString candidate = base;
    for (int n = 2; QFileInfo::exists(candidate); ++n)
        candidate = base + QStringLiteral("-%1").arg(n);
    return candidate;
}

} // namespace talvo
