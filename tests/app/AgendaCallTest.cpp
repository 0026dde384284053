// The agenda pages of a real caller, in the windows as talvo wires them: sipp registers the
// window and then calls it as a switchboard line with a named SDA; the user answers with the
// window's call button, and the page opens after the delay of the agenda window, through an
// opener the test replaces so that no browser starts. A click on the caller display opens the
// same page, during the call and after it.
#include "tests/app/AppFixture.h"

#include "app/AgendaLink.h"
#include "app/Desktop.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QToolButton>
#include <QUrlQuery>

using namespace talvo;
using namespace talvo::test;
using enum TCallState;

namespace {

const QString kAgenda = QStringLiteral("http://127.0.0.1:8080");
// The page of the sipp caller: its display name without blanks and brackets, its "&" and "+"
// encoded so that they stay inside their own values.
const QString kCallerPage =
    QStringLiteral("http://127.0.0.1:8080/cgi-bin/agenda/frame.pl?sda=Accueil%26CoSDA&number=%2B41612345678");

} // namespace

class AgendaCallTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir FHome;
    std::string FSippProgram;

    template <class T> static T* Find(QWidget& window, const char* name)
    {
        return window.findChild<T*>(QString::fromLatin1(name));
    }

    static void ClickCallerDisplay(TDesktop& desktop)
    {
        QTest::mouseClick(Find<QPlainTextEdit>(desktop.Main, "LineMemo")->viewport(), Qt::LeftButton);
    }

private slots:
    void initTestCase()
    {
        if (const QString missing = PreparePeerTests(FHome, FSippProgram, false); !missing.isEmpty())
            QSKIP(qPrintable(missing));
    }

    void AnsweredCallerPageOpensAfterTheDelay()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const int port = FreeUdpPort();
        const TSippPorts registrarPorts = FreeSippPorts();
        WriteSettings(dir.path(), port, QStringLiteral("127.0.0.1:%1").arg(registrarPorts.Sip), kUser, kPassword);
        TSipp registrar(FSippProgram);
        QVERIFY(registrar.Start("registrar.xml", registrarPorts.Sip, registrarPorts.Media));
        QVERIFY(registrar.WaitUntilListening());

        TDesktop desktop(dir.path());
        TMainForm& w = desktop.Main;
        QStringList opened;
        QElapsedTimer sinceAnswer;
        qint64 openedAfterMs = -1;
        w.SetPageOpener([&](const QUrl& page) {
            opened << page.toString(QUrl::FullyEncoded);
            if (sinceAnswer.isValid() && openedAfterMs < 0)
                openedAfterMs = sinceAnswer.elapsed();
        });
        constexpr int kDelayMs = 700;
        Find<QLineEdit>(desktop.Form1, "adresse_tlv")->setText(kAgenda);
        Find<QCheckBox>(desktop.Form1, "acces_agenda")->setChecked(true);
        Find<QSpinBox>(desktop.Form1, "Spin_avant")->setValue(kDelayMs);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QTRY_VERIFY_WITH_TIMEOUT(w.Registered(), kGuiPatienceMs);
        QVERIFY2(registrar.Wait() == std::optional<int>(0), registrar.Report().c_str());
        auto* button1 = Find<QPushButton>(w, "Button1");
        auto* edit1 = Find<QLineEdit>(w, "Edit1");
        QCOMPARE(button1->text(), QStringLiteral("SDA"));
        QVERIFY(edit1->text().isEmpty());

        // No caller seen yet: the page is asked with an empty name.
        ClickCallerDisplay(desktop);
        QCOMPARE(opened, QStringList{kAgenda + QStringLiteral("/cgi-bin/agenda/frame.pl?sda=")});
        opened.clear();

        // The caller sits at the registrar's port, where the window sends its answers.
        TSipp caller(FSippProgram);
        const TSippPorts callerPorts = FreeSippPorts();
        QVERIFY(caller.Start("../../app/sipp/named-caller-answered.xml", registrarPorts.Sip, callerPorts.Media,
                             "127.0.0.1:" + std::to_string(port), {"-key", "sda_tag", "[SDA]"}));
        QTRY_VERIFY_WITH_TIMEOUT(w.LineCall(1) && w.LineCall(1)->GetState() == csRinging, kGuiPatienceMs);
        // Ringing is not established: the agenda data wait for the answer.
        QCoreApplication::processEvents();
        QCOMPARE(button1->text(), QStringLiteral("SDA"));

        sinceAnswer.start();
        QTest::mouseClick(Find<QToolButton>(w, "CallBtncg"), Qt::LeftButton);
        QVERIFY(opened.isEmpty()); // not at the answer itself
        auto* timer3 = w.findChild<QTimer*>(QStringLiteral("Timer3"));
        QVERIFY(timer3);
        QCOMPARE(timer3->interval(), kDelayMs);
        QTRY_COMPARE_WITH_TIMEOUT(w.LineCall(1)->GetState(), csEstablished, kGuiPatienceMs);
        // Established: the agenda data are those of this caller, the "+" left as it came.
        QTRY_COMPARE(button1->text(), QStringLiteral("Accueil & Co SDA"));
        QCOMPARE(edit1->text(), QStringLiteral("Accueil & Co SDA&number=+41612345678"));

        QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 1, kGuiPatienceMs);
        // Not before the delay (less the 5 % by which a coarse Qt timer may fire early).
        QVERIFY2(openedAfterMs >= kDelayMs * 95 / 100,
                 qPrintable(QStringLiteral("opened %1 ms after the answer").arg(openedAfterMs)));
        QCOMPARE(opened[0], kCallerPage);
        // The caller's values are parameters of the agenda's page, nothing more.
        const QUrl page(opened[0]);
        QCOMPARE(page.host(), QStringLiteral("127.0.0.1"));
        QCOMPARE(page.path(), QStringLiteral("/cgi-bin/agenda/frame.pl"));
        const QUrlQuery query(page);
        QCOMPARE(query.queryItems(QUrl::FullyDecoded).size(), 2);
        QCOMPARE(query.queryItemValue(QStringLiteral("sda"), QUrl::FullyDecoded), QStringLiteral("Accueil&CoSDA"));
        QCOMPARE(query.queryItemValue(QStringLiteral("number"), QUrl::FullyDecoded), QStringLiteral("+41612345678"));
        QVERIFY(!timer3->isActive()); // once per answer
        opened.clear();

        // On demand: the caller display and the agenda button open the same page.
        ClickCallerDisplay(desktop);
        button1->click();
        QCOMPARE(opened, (QStringList{kCallerPage, kCallerPage}));
        opened.clear();

        // The call ends; the display still opens the last caller's page.
        QTest::mouseClick(Find<QToolButton>(w, "HangUpBtncg"), Qt::LeftButton);
        QVERIFY2(caller.Wait() == std::optional<int>(0), caller.Report().c_str());
        QTRY_VERIFY_WITH_TIMEOUT(!w.LineCall(1), kGuiPatienceMs);
        ClickCallerDisplay(desktop);
        QCOMPARE(opened, QStringList{kCallerPage});
        QCOMPARE(button1->text(), QStringLiteral("Accueil & Co SDA"));
    }
};

QTEST_MAIN(AgendaCallTest)
#include "AgendaCallTest.moc"
