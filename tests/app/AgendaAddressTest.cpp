// The agenda page address of a caller: the page and host stay those of the settings whatever
// the network put in the caller's name and number.
#include "app/AgendaAddress.h"

#include <QTest>
#include <QUrlQuery>

using namespace talvo;

// Checks the address that TAgendaAddress builds from a base address, a page choice and an optional
// caller. Qt Test runs a slot once for each row of the method with the same name plus _data, and
// QFETCH reads the row's columns by name, so column names and types must match on both sides.
// Ordinary values are compared with a complete literal address. Awkward values are parsed back
// with QUrl and QUrlQuery and compared part by part, which shows that they stayed inside their own
// parameters.
class AgendaAddressTest : public QObject {
    Q_OBJECT
private slots:
    void Address_data() {
        QTest::addColumn<bool>("basePage");
        QTest::addColumn<QString>("sda");
        QTest::addColumn<QString>("number");
        QTest::addColumn<QString>("address");

        const QString sda = QStringLiteral("http://192.168.1.10/cgi-bin/agenda/frame.pl?sda=");
        const QString base = QStringLiteral("http://192.168.1.10/cgi-bin/agenda/frame.pl?base=");
        QTest::newRow("blank removed, +33 becomes 0") << false << "Accueil SDA" << "+33612345678" << sda + "AccueilSDA&number=0612345678";
        QTest::newRow("base page, same values") << true << "Accueil SDA" << "+33612345678" << base + "AccueilSDA&number=0612345678";
        QTest::newRow("dashes and blanks of the number") << false << "Cabinet-Nord" << "06-12 34 56 78" << sda + "CabinetNord&number=0612345678";
        // The prefix and the blanks are handled separately: "+33 6 12" becomes "0 6 12", then
        // "0612".
        QTest::newRow("+33 with a blank after it") << false << "A" << "+33 6 12" << sda + "A&number=0612";
        // The replacement is not limited to the start of the number, so two prefixes give two
        // zeros.
        QTest::newRow("every +33 goes") << false << "A" << "+33+33" << sda + "A&number=00";
        // The plus has to be sent as %2B because many query parsers read a bare plus as a blank.
        QTest::newRow("other country keeps its plus, encoded") << false << "A" << "+41612" << sda + "A&number=%2B41612";
        QTest::newRow("empty values") << false << "" << "" << sda + "&number=";
        QTest::newRow("letters beyond ASCII") << false << "Médecin" << "0612" << sda + "M%C3%A9decin&number=0612";
    }
    void Address() {
        QFETCH(bool, basePage);
        QFETCH(QString, sda);
        QFETCH(QString, number);
        QFETCH(QString, address);
        const TAgendaCaller caller{sda, number};
        QCOMPARE(TAgendaAddress::PageAddress(QStringLiteral("http://192.168.1.10"), basePage, caller), address);
        // The string and the QUrl must agree byte for byte; encoding the text a second time would
        // turn %2B into %252B and fail here.
        QCOMPARE(TAgendaAddress::PageUrl(QStringLiteral("http://192.168.1.10"), basePage, caller).toEncoded(), address.toUtf8());
    }

    void NoCallSeenAsksAnEmptyName() {
        // With no caller the number parameter is absent altogether, unlike a caller with empty
        // values, whose address ends in "&number=".
        QCOMPARE(TAgendaAddress::PageAddress(QStringLiteral("http://agenda"), false, std::nullopt),
                 QStringLiteral("http://agenda/cgi-bin/agenda/frame.pl?sda="));
        QCOMPARE(TAgendaAddress::PageAddress(QStringLiteral("http://agenda"), true, std::nullopt),
                 QStringLiteral("http://agenda/cgi-bin/agenda/frame.pl?base="));
    }

    void Fragment() {
        // The fragment keeps the blank in the name and cleans only the number, so it is not the
        // encoded query of the page address.
        QCOMPARE(TAgendaAddress::Fragment({QStringLiteral("Accueil SDA"), QStringLiteral("+33612345678")}),
                 QStringLiteral("Accueil SDA&number=0612345678"));
    }

    // Whatever the display name and number hold, the opened address has the settings' host and
    // page and exactly the two parameters, which read back as the cleaned values.
    void HostileValues_data() {
        QTest::addColumn<QString>("sda");
        QTest::addColumn<QString>("number");
        QTest::newRow("extra parameter") << "x&base=1&admin=1" << "06";
        QTest::newRow("number parameter again") << "x" << "06&number=0899";
        QTest::newRow("fragment") << "x#top" << "06#";
        QTest::newRow("path walk") << "../../../etc/passwd" << "/..";
        QTest::newRow("another host") << "@evil.example:80/" << "//evil.example/";
        QTest::newRow("query in the value") << "?sda=other" << "?";
        // The percent sign itself must be encoded, otherwise "a%26b%23" would read back as "a&b#".
        QTest::newRow("already encoded") << "a%26b%23" << "%2F";
        QTest::newRow("line ends and control characters") << "a\r\nLocation: x\t\x01" << "06\n";
        QTest::newRow("plus and equals") << "a+b=c" << "+=+";
        QTest::newRow("quotes and angle brackets") << "\"<script>'" << "`";
        QTest::newRow("backslash host trick") << "\\\\evil.example" << "\\";
    }
    void HostileValues() {
        QFETCH(QString, sda);
        QFETCH(QString, number);
        for (const bool basePage : {false, true}) {
            const QUrl url = TAgendaAddress::PageUrl(QStringLiteral("http://192.168.1.10:8080"), basePage, TAgendaCaller{sda, number});
            QVERIFY2(url.isValid(), qPrintable(url.errorString()));
            QCOMPARE(url.scheme(), QStringLiteral("http"));
            QCOMPARE(url.host(), QStringLiteral("192.168.1.10"));
            QCOMPARE(url.port(), 8080);
            QVERIFY(url.userInfo().isEmpty());
            QCOMPARE(url.path(), QStringLiteral("/cgi-bin/agenda/frame.pl"));
            QVERIFY(!url.hasFragment());

            const QUrlQuery query(url);
            // Full decoding undoes the percent encoding, so the values can be compared with plain
            // text; a stray "&" would show up as a third item.
            const auto items = query.queryItems(QUrl::FullyDecoded);
            QCOMPARE(items.size(), 2);
            QCOMPARE(items[0].first, basePage ? QStringLiteral("base") : QStringLiteral("sda"));
            QCOMPARE(items[0].second, QString(sda).remove(u'-').remove(u' '));
            QCOMPARE(items[1].first, QStringLiteral("number"));
            // The prefix is replaced before dashes and blanks go, so "+3-3" would end as "+33",
            // not "0".
            QCOMPARE(items[1].second, QString(number).replace(QStringLiteral("+33"), QStringLiteral("0")).remove(u'-').remove(u' '));

            // Nothing outside the printable ASCII range reaches the browser's command line.
            for (const char c : url.toEncoded())
                QVERIFY2(c > 0x20 && c < 0x7F, url.toEncoded().constData());
        }
    }
};

// QTEST_MAIN supplies main(); the .moc include after it is needed because the Q_OBJECT class is
// defined in a source file.
QTEST_MAIN(AgendaAddressTest)
#include "AgendaAddressTest.moc"
