#include "app/SingleInstance.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace talvo {

namespace {

const QByteArray Magic = QByteArrayLiteral("TLV1");
constexpr int HeaderSize = 5; // magic and length byte

// A directory only this user can enter: made 0700 when missing, refused when it belongs to
// someone else or others may enter it.
bool PrivateDirectory(const QString& path) {
    const QByteArray p = QFile::encodeName(path);
    if (::mkdir(p.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st {};
    return ::lstat(p.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

void Complain(const QString& text) {
    std::fprintf(stderr, "talvo: %s\n", text.toLocal8Bit().constData());
}

} // namespace

TSingleInstance::TSingleInstance(QString base, QObject* parent) : QObject(parent), FBase(std::move(base)) {}

TSingleInstance::~TSingleInstance() {
    if (FServer)
        FServer->close(); // removes the socket file
    if (FLockFd >= 0)
        ::close(FLockFd);
}

QString TSingleInstance::DefaultBase(const QString& settingsDirectory) {
    const QByteArray key = QDir::cleanPath(QFileInfo(settingsDirectory).absoluteFilePath()).toUtf8();
    const QString name = QStringLiteral("talvo-") +
                         QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(16));
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    QString directory = runtime + QStringLiteral("/talvo");
    // A socket path must fit sockaddr_un; fall back to the temporary directory when it does not.
    if (runtime.isEmpty() || !PrivateDirectory(directory) ||
        QFile::encodeName(directory + u'/' + name + QStringLiteral(".sock")).size() >= qsizetype(sizeof(sockaddr_un::sun_path)))
        directory = QDir::tempPath() + QStringLiteral("/talvo-%1").arg(::getuid());
    return directory + u'/' + name;
}

QString TSingleInstance::JoinArguments(const QStringList& arguments) {
    return arguments.join(QString());
}

void TSingleInstance::ListenWhenReady() {
    if (!FListenLater)
        return;
    FListenLater = false;
    if (!Listen())
        Complain(FError);
}

bool TSingleInstance::Listening() const {
    return FServer && FServer->isListening();
}

TSingleInstance::TRole TSingleInstance::Start(const QStringList& arguments, int handOffTimeoutMs) {
    const QString directory = QFileInfo(FBase).absolutePath();
    if (!PrivateDirectory(directory)) {
        FError = QStringLiteral("%1 is not a private directory of this user; running without a single instance").arg(directory);
        Complain(FError);
        return TRole::First;
    }

    FLockFd = ::open(QFile::encodeName(FBase + QStringLiteral(".lock")).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (FLockFd >= 0 && ::flock(FLockFd, LOCK_EX | LOCK_NB) == 0) {
        // Without an event loop yet, the socket could not be watched: ListenWhenReady does it.
        if (QCoreApplication::instance() == nullptr)
            FListenLater = true;
        else if (!Listen())
            Complain(FError);
        return TRole::First;
    }
    if (FLockFd >= 0) {
        ::close(FLockFd);
        FLockFd = -1;
    }
    if (arguments.isEmpty() || arguments.front().isEmpty())
        return TRole::Further;

    const QString text = JoinArguments(arguments);
    const qsizetype bytes = text.toUtf8().size();
    if (bytes > MaxTextBytes) {
        // A cut number could ring someone else; better hand over nothing.
        FError = QStringLiteral("the hand-off text is %1 bytes long, more than %2: nothing was handed over")
                     .arg(bytes)
                     .arg(MaxTextBytes);
        Complain(FError);
        return TRole::Refused;
    }

    // The running instance may still be creating its windows: try again until the deadline.
    const QDeadlineTimer deadline(handOffTimeoutMs);
    QString error;
    while (!SendHandOff(SocketPath(), text, int(std::max<qint64>(deadline.remainingTime(), 1)), &error)) {
        if (deadline.hasExpired()) {
            FError = QStringLiteral("the running instance did not take the hand-off (%1)").arg(error);
            Complain(FError);
            return TRole::Refused;
        }
        QThread::msleep(20);
    }
    return TRole::HandedOff;
}

bool TSingleInstance::SendHandOff(const QString& socketPath, const QString& text, int timeoutMs, QString* error) {
    auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    const QByteArray bytes = text.toUtf8();
    if (bytes.size() > MaxTextBytes)
        return fail(QStringLiteral("text too long"));

    const QDeadlineTimer deadline(timeoutMs);
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(int(deadline.remainingTime())))
        return fail(socket.errorString());
    socket.write(Magic + char(bytes.size()) + bytes);
    while (socket.bytesToWrite() > 0)
        if (!socket.waitForBytesWritten(int(std::max<qint64>(deadline.remainingTime(), 1))))
            return fail(socket.errorString());
    while (socket.bytesAvailable() < 1)
        if (deadline.hasExpired() || !socket.waitForReadyRead(int(std::max<qint64>(deadline.remainingTime(), 1))))
            return fail(QStringLiteral("no acknowledgement: %1").arg(socket.errorString()));
    char answer = 0;
    if (!socket.getChar(&answer) || answer != Ack)
        return fail(QStringLiteral("unexpected answer"));
    return true;
}

bool TSingleInstance::Listen() {
    FServer = new QLocalServer(this);
    FServer->setSocketOptions(QLocalServer::UserAccessOption);
    FServer->setMaxPendingConnections(MaxPending);
    // Holding the lock, we own the name: a socket file left there belonged to a process that
    // ended without closing it.
    QLocalServer::removeServer(SocketPath());
    if (!FServer->listen(SocketPath())) {
        FError = QStringLiteral("cannot listen for hand-offs on %1: %2").arg(SocketPath(), FServer->errorString());
        return false;
    }
    connect(FServer, &QLocalServer::newConnection, this, &TSingleInstance::Accept);
    return true;
}

void TSingleInstance::Accept() {
    while (QLocalSocket* socket = FServer->nextPendingConnection()) {
        if (FPending.size() >= size_t(MaxPending)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto* timer = new QTimer(socket);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, this, [this, socket] { Drop(socket); });
        FPending[socket] = TPending{{}, timer};
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { Read(socket); });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket] { Drop(socket); });
        timer->start(FReceiveTimeoutMs);
        Read(socket); // bytes may have come with the connection
    }
}

void TSingleInstance::Read(QLocalSocket* socket) {
    const auto it = FPending.find(socket);
    if (it == FPending.end())
        return;
    QByteArray& data = it->second.Data;
    // Never more than the message can hold: the header, then the length it announced.
    const qsizetype wanted = data.size() < HeaderSize ? HeaderSize : HeaderSize + quint8(data[4]);
    data += socket->read(wanted - data.size());
    if (!Magic.startsWith(data.left(Magic.size()))) {
        Drop(socket); // not one of ours: no need to wait for the rest
        return;
    }
    if (data.size() < HeaderSize)
        return;
    if (data.size() < HeaderSize + quint8(data[4])) {
        if (socket->bytesAvailable() > 0)
            Read(socket); // the header told how much more to take
        return;
    }

    const QString text = QString::fromUtf8(data.constData() + HeaderSize, quint8(data[4]));
    it->second.Timer->stop();
    FPending.erase(it);
    emit HandOffReceived(text);
    // Answered once the slots have run: the sender ends only after the text was taken.
    socket->write(&Ack, 1);
    socket->flush();
    socket->disconnectFromServer();
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (socket->state() == QLocalSocket::UnconnectedState)
        socket->deleteLater();
}

void TSingleInstance::Drop(QLocalSocket* socket) {
    if (FPending.erase(socket) == 0)
        return;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

} // namespace talvo
