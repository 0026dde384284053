#pragma once
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <map>

class QLocalServer;
class QLocalSocket;
class QTimer;

namespace talvo {

// One running softphone per user and settings directory, and the hand-off of a later start's
// arguments to it.
//
// The instance lock is an exclusive flock() on "<base>.lock", held for the life of the first
// process and dropped by the kernel when it ends, however it ends. The first process also
// listens on the local socket "<base>.sock", reachable by this user only. A later process that
// finds the lock taken:
// - with arguments joins them with nothing between, sends the text, waits until the running
//   instance has taken it (acknowledged after HandOffReceived returns) and should then end;
// - without arguments runs as a further, complete instance (it does not listen).
// The first process ignores its own arguments.
//
// On the socket a hand-off is "TLV1", one byte N, then N bytes of UTF-8 text (N <= 255); the
// answer is one byte 0x06. The receiver reads no more than that, drops a connection that
// starts otherwise, that stays incomplete for ReceiveTimeoutMs, or that comes while MaxPending
// others are open; it never waits on a client. GUI thread only (the receiver runs on the event
// loop).
class TSingleInstance : public QObject {
    Q_OBJECT
public:
    enum class TRole {
        First,     // this process holds the lock (and listens when it could)
        Further,   // another instance runs and there was nothing to hand over
        HandedOff, // the running instance took the text: end now, without a window
        Refused,   // the text was not handed over (too long, or nobody took it): end now
    };

    static constexpr int MaxTextBytes = 255;
    static constexpr int MaxPending = 8;
    static constexpr char Ack = 0x06;

    // base: path of the lock and socket without their suffixes.
    explicit TSingleInstance(QString base, QObject* parent = nullptr);
    ~TSingleInstance() override;

    // A base in the user's runtime directory ($XDG_RUNTIME_DIR, else a private directory in
    // the temporary directory), named after the settings directory so that test runs and
    // portable copies with settings of their own do not meet the user's softphone.
    static QString DefaultBase(const QString& settingsDirectory);
    // The hand-off text: every argument, in order, with nothing between them.
    static QString JoinArguments(const QStringList& arguments);

    // Takes this process's role; arguments exclude the program name. For HandedOff and Refused
    // a line on standard error says what happened to a text that was not taken.
    TRole Start(const QStringList& arguments, int handOffTimeoutMs = 5000);
    // A first process started before its QCoreApplication existed listens only once this is
    // called (after the application object is made); otherwise it does nothing.
    void ListenWhenReady();
    const QString& ErrorString() const { return FError; }
    QString SocketPath() const { return FBase + QStringLiteral(".sock"); }
    bool Listening() const;

    // Sends text to the instance listening at socketPath and waits for its acknowledgement.
    static bool SendHandOff(const QString& socketPath, const QString& text, int timeoutMs, QString* error = nullptr);

    // How long a connected client may take to deliver its whole text.
    void SetReceiveTimeout(int ms) { FReceiveTimeoutMs = ms; }

signals:
    // A hand-off text as received (at most MaxTextBytes of UTF-8). The sender is answered
    // when the connected slots have returned.
    void HandOffReceived(const QString& text);

private:
    struct TPending {
        QByteArray Data;
        QTimer* Timer;
    };
    bool Listen();
    void Accept();
    void Read(QLocalSocket* socket);
    void Drop(QLocalSocket* socket);

    QString FBase;
    int FLockFd = -1;
    QLocalServer* FServer = nullptr;
    std::map<QLocalSocket*, TPending> FPending;
    int FReceiveTimeoutMs = 2000;
    bool FListenLater = false;
    QString FError;
};

} // namespace talvo
