#pragma once
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace talvo {

// The calls of the phone, newest last, kept in "Historique.txt" in the settings directory: one
// line per call, its fields separated by tabs (local time, kind, number, caller's name,
// seconds talked). The file is created readable and writable by the user only (it holds
// phone numbers), appended to at each call's end and never rewritten; only its last
// MaxEntries lines are read. GUI thread only.
class TCallHistory {
public:
    static constexpr int MaxEntries = 500;

    enum class TKind { Placed, Received, Missed, Refused };
    struct TEntry {
        QDateTime When;
        TKind Kind = TKind::Placed;
        QString Number;
        QString Name;
        int Seconds = 0;
        bool operator==(const TEntry&) const = default;
    };

    explicit TCallHistory(const QString& directory);

    static QString FileName() { return QStringLiteral("Historique.txt"); }
    QString FilePath() const { return FPath; }

    // Appends Entry; false with the reason in *error when the file cannot be written.
    bool Append(const TEntry& entry, QString* error = nullptr);
    // The last entries of the file, oldest first; lines that do not read are skipped.
    QList<TEntry> Load() const;

    // One line of the file (without its end), and back. Tabs and line breaks inside the name
    // or number (they come from the network) become blanks, so a line is always one entry.
    static QString Format(const TEntry& entry);
    static std::optional<TEntry> Parse(const QString& line);
    // "Sortant", "Entrant", "Manqué", "Refusé".
    static QString KindText(TKind kind);

private:
    QString FPath;
};

} // namespace talvo
