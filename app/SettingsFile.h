#pragma once
#include "app/PasswordVault.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <vector>

namespace talvo {

// Talvo.ini: sections and keys matched without regard to letter case, values kept as UTF-8
// text. The file is read at construction and again by Refresh() when it changed on disk and
// nothing is waiting to be saved; writes change memory until Save() writes a temporary file
// and renames it over the old one, so a crash never leaves half a file.
//
// Bad input never stops the program: a file that is not UTF-8 is read as Windows-1252 (one with
// a UTF-16 byte-order mark as UTF-16) and written back as UTF-8 at the next save; lines that
// are not "key=value" are skipped; numbers that do not parse read as the default. A file that
// exists but cannot be read is renamed aside with the date and time in its name
// ("Talvo.ini.illisible-20240105-093000") at the first save, never written over; a directory
// in its place is left alone and nothing is saved.
//
// Several windows may share the file, and a person may edit it by hand: Save() reads the file
// again and writes this object's own changes (the keys it wrote with a new value, the sections
// it erased, in order) over what is on disk, so that what others wrote meanwhile stays. A protected password that cannot be opened reads as empty, and writing an empty
// password over it for the same account keeps the stored value, so the file is not rewritten
// holding less than it did; a password the user types, or another account, replaces it.
//
// Plain passwords found in the file are written back protected at the next Save().
// GUI thread only.
class TSettingsFile {
public:
    explicit TSettingsFile(QString path, QString keyPath = TPasswordVault::DefaultKeyPath());
    ~TSettingsFile();
    TSettingsFile(const TSettingsFile&) = delete;
    TSettingsFile& operator=(const TSettingsFile&) = delete;

    const QString& Path() const { return FPath; }
    // Reads the file again if it changed on disk since it was last read or written and no
    // change is waiting to be saved. Returns true when the memory now matches the disk.
    bool Refresh();
    // Why the file could not be read (empty when it could, or when it does not exist).
    const QString& LoadProblem() const { return FLoadProblem; }

    QString ReadString(const QString& section, const QString& key, const QString& def = {}) const;
    // A decimal integer (leading/trailing blanks allowed); def for anything else or out of range.
    int ReadInteger(const QString& section, const QString& key, int def) const;
    bool SectionExists(const QString& section) const;
    QStringList Sections() const; // names as the file spells them, in file order
    void WriteString(const QString& section, const QString& key, const QString& value);
    void WriteInteger(const QString& section, const QString& key, int value);
    void EraseSection(const QString& section);

    // The password in clear; empty when the stored protected value cannot be opened.
    QString ReadPassword(const QString& section, const QString& key) const;
    // True when the stored value is protected and cannot be opened (no key, another key, a
    // damaged text): the user must be asked for the password again.
    bool PasswordUnreadable(const QString& section, const QString& key) const;
    // Stores value protected. When no key can be had the stored value stays and the reason goes
    // to standard error: a password is never written in the clear.
    void WritePassword(const QString& section, const QString& key, const QString& value);

    bool HasUnsavedChanges() const { return FDirty; }
    // Writes the file (temporary file + rename), creating its directory when missing. Returns
    // false with the reason in *error when it cannot; memory keeps the changes for a later try.
    bool Save(QString* error = nullptr);

private:
    struct TIni; // the parsed file (SimpleIni), kept out of this header
    // One change made since the file was last read or written, replayed over the disk's
    // content at the next save.
    struct TChange {
        QByteArray Section, Key, Value;
        bool Erase = false; // the whole section goes
    };

    void Load();
    // The file as it is on disk now; *problem says why it could not be read (then empty).
    std::unique_ptr<TIni> ReadDisk(QString* problem, bool* converted) const;
    QString BackupPath(const QDateTime& when) const;
    void ProtectPlainPasswords();

    QString FPath;
    mutable TPasswordVault FVault;
    std::unique_ptr<TIni> FIni;
    bool FDirty = false;
    std::vector<TChange> FChanges;
    bool FReadable = true; // false: the file exists but could not be read; never overwrite it
    QString FLoadProblem;
    QDateTime FStamp;
    qint64 FStampSize = -1;
    // Protected values that could not be opened, with the account (Server, User) that held them.
    std::map<QString, std::pair<QString, QString>> FUnreadable;
};

} // namespace talvo
