/*
 * Keeps the call log as text: Append adds one formatted line at the end of the file, and Load
 * reads the tail back, turning each line into an entry or skipping it. Format and Parse are the
 * two halves of one format, so a change to the field order, the separator or a kind's text must be
 * made in both and makes older lines unreadable.
 */
#include "app/CallHistory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

namespace talvo {

namespace {

// The text of a history line is read back from disk: the longest file read is bounded.
constexpr qint64 kMaxReadBytes = 256 * 1024;

// Blanks out control characters, then cuts the field to 200 characters. Parse wants exactly five
// tab-separated fields, so a tab left in a name would lose the whole entry.
QString OneField(QString text)
{
    for (QChar& c : text)
        if (c == u'\t' || c == u'\r' || c == u'\n' || c.unicode() < 0x20)
            c = u' ';
    return text.left(200);
}

} // namespace

TCallHistory::TCallHistory(const QString& directory) : FPath(directory + QLatin1Char('/') + FileName()) {}

QString TCallHistory::KindText(TKind kind)
{
    switch (kind) {
    case TKind::Placed:
        return QStringLiteral("Sortant");
    case TKind::Received:
        return QStringLiteral("Entrant");
    case TKind::Missed:
        return QStringLiteral("Manqué");
    case TKind::Refused:
        return QStringLiteral("Refusé");
    }
    return {};
}

QString TCallHistory::Format(const TEntry& entry)
{
    // A negative duration is written as 0, because Parse refuses one below zero.
    return QStringList{entry.When.toString(Qt::ISODate), KindText(entry.Kind), OneField(entry.Number),
                       OneField(entry.Name), QString::number(std::max(0, entry.Seconds))}
        .join(u'\t');
}

std::optional<TCallHistory::TEntry> TCallHistory::Parse(const QString& line)
{
    // The split keeps empty parts, so a call without a name still gives five fields.
    const QStringList fields = line.split(u'\t');
    if (fields.size() != 5)
        return std::nullopt;
    TEntry entry;
    entry.When = QDateTime::fromString(fields[0], Qt::ISODate);
    if (!entry.When.isValid())
        return std::nullopt;
    bool known = false;
    // Compares with KindText itself, so reading follows whatever text Format writes.
    for (TKind kind : {TKind::Placed, TKind::Received, TKind::Missed, TKind::Refused}) {
        if (fields[1] == KindText(kind)) {
            entry.Kind = kind;
            known = true;
        }
    }
    bool ok = false;
    entry.Seconds = fields[4].toInt(&ok);
    if (!known || !ok || entry.Seconds < 0)
        return std::nullopt;
    entry.Number = fields[2];
    entry.Name = fields[3];
    return entry;
}

bool TCallHistory::Append(const TEntry& entry, QString* error)
{
    const QString dir = QFileInfo(FPath).absolutePath();
    if (!QDir().mkpath(dir)) {
        if (error)
            *error = QStringLiteral("cannot create the directory %1").arg(dir);
        return false;
    }
    QFile file(FPath);
    // Must be asked before the open, which creates the file. The permissions are then set at
    // creation only, and a later change by the user is left alone.
    const bool existed = file.exists();
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        if (error)
            *error = QStringLiteral("cannot write %1: %2").arg(FPath, file.errorString());
        return false;
    }
    if (!existed)
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray line = (Format(entry) + QLatin1Char('\n')).toUtf8();
    if (file.write(line) != line.size()) {
        if (error)
            *error = QStringLiteral("cannot write %1: %2").arg(FPath, file.errorString());
        return false;
    }
    return true;
}

QList<TCallHistory::TEntry> TCallHistory::Load() const
{
    QList<TEntry> entries;
    QFile file(FPath);
    // A missing file, as before the first call, simply gives an empty history.
    if (!file.open(QIODevice::ReadOnly))
        return entries;
    // A file of 300 KiB is read from offset 44 KiB on.
    if (file.size() > kMaxReadBytes)
        file.seek(file.size() - kMaxReadBytes); // the first line read may be cut: it will not parse
    const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
    for (const QString& line : lines)
        if (const auto entry = Parse(line))
            entries << *entry;
    // The limit counts parsed entries, not raw lines: with 620 of them, the first 120 are dropped.
    if (entries.size() > MaxEntries)
        entries = entries.mid(entries.size() - MaxEntries);
    return entries;
}

} // namespace talvo
