#pragma once
#include <QDate>
#include <QString>

#include <functional>

namespace talvo {

// The daily journal: one file per local date, YYYYMMDD.log in the settings directory, each
// event appended as received followed by CR LF. The date is taken for each event, so the
// first event after midnight starts the next day's file. Files are created readable and
// writable by the user only (they hold phone numbers); an existing file is appended to, never
// truncated. The file is opened and closed for every event. GUI thread only.
class TEventJournal {
public:
    using TToday = std::function<QDate()>;

    explicit TEventJournal(QString directory, TToday today = &QDate::currentDate);

    QString FilePath() const;            // the file of the current date
    static QString FileName(QDate date); // "20240105.log"

    // Appends text and CR LF. False with the reason in *error when the file cannot be prepared
    // ("sip main fichier": its directory cannot be made) or opened and written.
    bool Append(const QString& text, QString* error = nullptr) const;

private:
    QString FDirectory;
    TToday FToday;
};

} // namespace talvo
