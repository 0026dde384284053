// One instance per user and settings directory: a later start with arguments hands them over
// and ends, one without runs on its own, and no client can hold up the receiving window.
//
// The later starts are this program run again as a child (TALVO_CHILD_BASE set): it takes its
// role exactly as `talvo` does and exits with the role's number. With TALVO_CHILD_BASE=default
// it finds its lock and socket from "--config-dir DIR" as `talvo` does and exits 0 once handed
// off, which lets scripts/handoff-time.py time it.
#include "app/SingleInstance.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace talvo;
using TRole = TSingleInstance::TRole;

namespace {

QByteArray Message(const QByteArray& text) {
    return QByteArrayLiteral("TLV1") + char(text.size()) + text;
}

struct TChild {
    int Role = -1;
    QByteArray Stderr;
    qint64 Ms = 0;
};

// Runs this program as a later start with arguments, the event loop turning meanwhile so the
// first instance (this process) can answer.
TChild RunChild(const QString& base, const QStringList& arguments) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TALVO_CHILD_BASE"), base);
    child.setProcessEnvironment(env);
    QSignalSpy finished(&child, &QProcess::finished);
    QElapsedTimer clock;
    clock.start();
    child.start(QCoreApplication::applicationFilePath(), arguments);
    if (!finished.wait(20000))
        return {};
    return {child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1, child.readAllStandardError(), clock.elapsed()};
}

// The first instance is this test process.
struct TFirst {
    QTemporaryDir Dir;
    QString Base = Dir.filePath(QStringLiteral("run/talvo"));
    TSingleInstance Instance{Base};
    QStringList Received;
    TFirst() {
        QObject::connect(&Instance, &TSingleInstance::HandOffReceived, [this](const QString& text) { Received << text; });
    }
};

} // namespace

class SingleInstanceTest : public QObject {
    Q_OBJECT
private slots:
    void JoinArguments_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("text");
        QTest::newRow("a link cut by the shell at the bar") << QStringList{"ombra:0612345678", "|A12"} << "ombra:0612345678|A12";
        QTest::newRow("blanks are not put back") << QStringList{"ombra:06", "12", "34"} << "ombra:061234";
        QTest::newRow("empty arguments add nothing") << QStringList{"a", "", "b"} << "ab";
        QTest::newRow("none") << QStringList{} << "";
    }
    void JoinArguments() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, text);
        QCOMPARE(TSingleInstance::JoinArguments(arguments), text);
    }

    void FirstIgnoresItsArgumentsAndListensForThisUserOnly() {
        TFirst first;
        QCOMPARE(first.Instance.Start({QStringLiteral("ombra:0612345678")}), TRole::First);
        QVERIFY(first.Instance.Listening());
        QCoreApplication::processEvents();
        QVERIFY(first.Received.isEmpty());

        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(first.Instance.SocketPath()).constData(), &st), 0);
        QVERIFY(S_ISSOCK(st.st_mode));
        QCOMPARE(st.st_mode & 077, mode_t(0));
        QCOMPARE(::stat(QFile::encodeName(QFileInfo(first.Base).absolutePath()).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, mode_t(0700));
    }

    void LaterStartsHandOverOrRunOnTheirOwn() {
        TFirst first;
        QCOMPARE(first.Instance.Start({}), TRole::First);

        const TChild handOff = RunChild(first.Base, {QStringLiteral("ombra:0612345678"), QStringLiteral("|A12")});
        QCOMPARE(handOff.Role, int(TRole::HandedOff));
        QCOMPARE(first.Received, QStringList{"ombra:0612345678|A12"});
        qInfo("hand-off, second process start to end: %lld ms", handOff.Ms);

        const TChild further = RunChild(first.Base, {});
        QCOMPARE(further.Role, int(TRole::Further));
        // What counts is the first argument: empty, there is nothing to hand over.
        QCOMPARE(RunChild(first.Base, {QString(), QStringLiteral("0612")}).Role, int(TRole::Further));
        QCOMPARE(first.Received.size(), 1);

        // Letters beyond ASCII arrive as they were sent.
        QCOMPARE(RunChild(first.Base, {QStringLiteral("ombra:é|ü")}).Role, int(TRole::HandedOff));
        QCOMPARE(first.Received.last(), QStringLiteral("ombra:é|ü"));
    }

    void ATextOver255BytesIsRefusedAndSaidSo() {
        TFirst first;
        QCOMPARE(first.Instance.Start({}), TRole::First);
        const TChild exact = RunChild(first.Base, {QStringLiteral("ombra:") + QString(249, u'1')});
        QCOMPARE(exact.Role, int(TRole::HandedOff));
        const TChild tooLong = RunChild(first.Base, {QStringLiteral("ombra:") + QString(200, u'1'), QString(50, u'2')});
        QCOMPARE(tooLong.Role, int(TRole::Refused));
        QVERIFY2(tooLong.Stderr.contains("256 bytes") && tooLong.Stderr.contains("255"), tooLong.Stderr.constData());
        QCOMPARE(first.Received.size(), 1);
        QCOMPARE(first.Received[0].size(), 255);
    }

    // The lock goes with the process that held it: the next start is the first again, and a
    // socket file left behind does not stop it from listening.
    void TheLockEndsWithItsHolder() {
        QTemporaryDir dir;
        const QString base = dir.filePath(QStringLiteral("talvo"));
        QCOMPARE(RunChild(base, {QStringLiteral("ombra:06")}).Role, int(TRole::First));

        // A stale socket: bound, then its process gone.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(base + QStringLiteral(".sock"));
        std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);

        TSingleInstance first(base);
        QCOMPARE(first.Start({}), TRole::First);
        QVERIFY(first.Listening());
    }

    void NobodyTakingTheTextEndsTheSenderAllTheSame() {
        QTemporaryDir dir;
        const QString base = dir.filePath(QStringLiteral("talvo"));
        // The lock is held but nothing listens (a first instance still starting, or hung).
        const int lock = ::open(QFile::encodeName(base + QStringLiteral(".lock")).constData(), O_RDWR | O_CREAT, 0600);
        QVERIFY(lock >= 0);
        QCOMPARE(::flock(lock, LOCK_EX), 0);
        TSingleInstance later(base);
        QCOMPARE(later.Start({QStringLiteral("ombra:06")}, 200), TRole::Refused);
        QVERIFY(!later.ErrorString().isEmpty());
        ::close(lock);
    }

    // Clients that send nothing, too little, too much or something else are dropped without
    // delaying a real hand-off.
    void BadClientsCannotHoldUpTheReceiver() {
        TFirst first;
        first.Instance.SetReceiveTimeout(300);
        QCOMPARE(first.Instance.Start({}), TRole::First);

        QLocalSocket silent, partial, garbage, overlong;
        for (QLocalSocket* s : {&silent, &partial, &garbage, &overlong}) {
            s->connectToServer(first.Instance.SocketPath());
            QVERIFY(s->waitForConnected(2000));
        }
        partial.write(QByteArrayLiteral("TLV1") + char(10) + "061");
        garbage.write("GET / HTTP/1.0\r\n\r\n");
        // More than announced: only the announced bytes are taken.
        overlong.write(Message("ombra:06") + QByteArray(100000, 'x'));

        // The garbage goes at once, the complete message is answered, while the silent and
        // partial clients are still waiting.
        QSignalSpy garbageGone(&garbage, &QLocalSocket::disconnected);
        QVERIFY(garbageGone.wait(2000));
        QTRY_COMPARE(first.Received, QStringList{"ombra:06"});
        QTRY_VERIFY(overlong.bytesAvailable() >= 1);
        QCOMPARE(overlong.read(1), QByteArray(1, TSingleInstance::Ack));

        const TChild handOff = RunChild(first.Base, {QStringLiteral("ombra:0612")});
        QCOMPARE(handOff.Role, int(TRole::HandedOff));
        QCOMPARE(first.Received.last(), QStringLiteral("ombra:0612"));

        QTRY_COMPARE(silent.state(), QLocalSocket::UnconnectedState);
        QTRY_COMPARE(partial.state(), QLocalSocket::UnconnectedState);
        QCOMPARE(first.Received.size(), 2);
        QCOMPARE(partial.bytesAvailable(), 0);
    }

    void TooManyOpenClientsAreTurnedAway() {
        TFirst first;
        first.Instance.SetReceiveTimeout(60000);
        QCOMPARE(first.Instance.Start({}), TRole::First);
        std::vector<std::unique_ptr<QLocalSocket>> crowd;
        for (int i = 0; i < TSingleInstance::MaxPending + 3; ++i) {
            crowd.push_back(std::make_unique<QLocalSocket>());
            crowd.back()->connectToServer(first.Instance.SocketPath());
            QVERIFY(crowd.back()->waitForConnected(2000));
        }
        auto closed = [&] {
            int n = 0;
            for (const auto& s : crowd)
                n += s->state() == QLocalSocket::UnconnectedState;
            return n;
        };
        QTRY_COMPARE(closed(), 3);
        // Once one of the crowd leaves, a hand-off gets through.
        for (auto& s : crowd)
            if (s->state() == QLocalSocket::ConnectedState) {
                s->disconnectFromServer();
                break;
            }
        QTRY_COMPARE(closed(), 4);
        QCOMPARE(RunChild(first.Base, {QStringLiteral("ombra:06")}).Role, int(TRole::HandedOff));
        QCOMPARE(first.Received, QStringList{"ombra:06"});
    }

    void DefaultBaseIsPrivateAndPerSettingsDirectory() {
        QTemporaryDir runtime;
        QVERIFY(QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        const QString a = TSingleInstance::DefaultBase(QStringLiteral("/home/u/.config/talvo"));
        QCOMPARE(a, TSingleInstance::DefaultBase(QStringLiteral("/home/u/.config/talvo/")));
        QCOMPARE(a, TSingleInstance::DefaultBase(QStringLiteral("/home/u/.config/./x/../talvo")));
        QVERIFY(a != TSingleInstance::DefaultBase(QStringLiteral("/tmp/other")));
        QVERIFY(a.startsWith(runtime.path() + QStringLiteral("/talvo/")));

        // A runtime directory too deep for a socket address falls back to the temporary one.
        QTemporaryDir deep;
        const QString longPath = deep.path() + u'/' + QString(120, u'd');
        QVERIFY(QDir().mkpath(longPath));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(longPath));
        QVERIFY(TSingleInstance::DefaultBase(QStringLiteral("/x")).startsWith(QDir::tempPath() + QStringLiteral("/talvo-")));
        qunsetenv("XDG_RUNTIME_DIR");
    }
};

int main(int argc, char** argv) {
    const QString childBase = qEnvironmentVariable("TALVO_CHILD_BASE");
    if (childBase == QStringLiteral("default")) {
        QCoreApplication app(argc, argv);
        QStringList arguments = app.arguments().mid(1);
        const qsizetype option = arguments.indexOf(QStringLiteral("--config-dir"));
        if (option < 0 || option + 1 >= arguments.size())
            return 64;
        TSingleInstance instance(TSingleInstance::DefaultBase(arguments[option + 1]));
        arguments.remove(option, 2);
        return instance.Start(arguments, 3000) == TRole::HandedOff ? 0 : 1;
    }
    if (!childBase.isEmpty()) {
        QCoreApplication app(argc, argv);
        TSingleInstance instance(childBase);
        return int(instance.Start(app.arguments().mid(1), 3000));
    }
    QApplication app(argc, argv);
    SingleInstanceTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "SingleInstanceTest.moc"
