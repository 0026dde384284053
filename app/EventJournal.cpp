/*
 * Appends events to a log file named after the day, such as "20240131.log". Each Append works out
 * the path, creates the directory if needed, then opens, writes and closes the file, so no
 * descriptor stays open between events. A failure returns false, with its reason in *error when
 * the caller gave one.
 */
#include "app/EventJournal.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace talvo {

TEventJournal::TEventJournal(QString directory, TToday today)
    : FDirectory(std::move(directory)), FToday(std::move(today)) {}

QString TEventJournal::FileName(QDate date) {
    return date.toString(QStringLiteral("yyyyMMdd")) + QStringLiteral(".log");
}

// The date is asked for at each call, so a program left running past midnight moves on to the new
// day's file.
QString TEventJournal::FilePath() const {
    return QDir(FDirectory).filePath(FileName(FToday()));
}

bool TEventJournal::Append(const QString& text, QString* error) const {
    auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    // The settings directory is made on first write, for the user only, like the settings file.
    const QString directory = QDir::cleanPath(FDirectory);
    // Only the last directory gets mode 0700; mkpath makes its parents with the usual permissions.
    // EEXIST is accepted because another instance may create the directory between the test and
    // the mkdir.
    if (!QDir(directory).exists()) {
        QDir().mkpath(QFileInfo(directory).absolutePath());
        if (::mkdir(QFile::encodeName(directory).constData(), 0700) != 0 && errno != EEXIST)
            return fail(QStringLiteral("sip main fichier"));
    }

    const QByteArray path = QFile::encodeName(FilePath());
    // O_APPEND: two instances journaling the same day never write over each other's events.
    const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));

    const QByteArray line = text.toUtf8() + "\r\n";
    // write may take only part of the line, so the loop resumes after the bytes already written,
    // and retries when a signal interrupts it.
    qsizetype done = 0;
    bool ok = true;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.constData() + done, size_t(line.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = fail(QString::fromLocal8Bit(std::strerror(errno)));
            break;
        }
        done += n;
    }
    // An error on close is reported only if the writing succeeded, so the first reason is kept.
    if (::close(fd) != 0 && ok)
        ok = fail(QString::fromLocal8Bit(std::strerror(errno)));
    return ok;
}

} // namespace talvo
