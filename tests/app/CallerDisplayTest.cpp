// The caller display's text rules, as tables: field extraction, number normalisation, the
// caller's name and the whole display of a line.
#include "app/CallerDisplay.h"

#include <QtTest>

using namespace talvo;

// Tests text rules that build on one another: ExtractField cuts a string at a separator,
// NormaliseNumber rewrites international prefixes, and Text composes what a line shows from its
// call state, From header, remote number and DTMF digits. The first two are tested alone with
// small inputs, so a failing row of Text can be traced to the rule behind it. The functions are
// static and take plain values, so no call or window is needed.
class CallerDisplayTest : public QObject {
    Q_OBJECT
private slots:
    void ExtractField_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QChar>("separator");
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("expected");
        QTest::newRow("first field") << "a:b:c" << QChar(':') << 1 << "a";
        QTest::newRow("middle field") << "a:b:c" << QChar(':') << 2 << "b";
        // A field counts only when a separator follows it, so the unclosed "c" gives an empty
        // text. A caller who wants the last field has to add a separator first, as the next row
        // does.
        QTest::newRow("last field is not closed") << "a:b:c" << QChar(':') << 3 << "";
        QTest::newRow("last field closed by the caller") << "a:b:c:" << QChar(':') << 3 << "c";
        QTest::newRow("no separator at all") << "abc" << QChar(':') << 1 << "";
        QTest::newRow("empty text") << "" << QChar(':') << 1 << "";
        // Separators side by side enclose empty fields, which still count: in "::x:" fields 1 and
        // 2 are empty and "x" is field 3.
        QTest::newRow("empty fields") << "::x:" << QChar(':') << 2 << "";
        QTest::newRow("field after empty ones") << "::x:" << QChar(':') << 3 << "x";
        QTest::newRow("index past the end") << "a:b:" << QChar(':') << 5 << "";
        // Fields are counted from 1; an index of 0 or one past the end gives an empty text, not an
        // error.
        QTest::newRow("index zero") << "a:b:" << QChar(':') << 0 << "";
        // With the quote as separator, field 1 is the text before the opening quote and field 2 is
        // the display name.
        QTest::newRow("quoted name") << "From: \"Bob\" <sip:1@h>\"" << QChar('"') << 2 << "Bob";
        QTest::newRow("separator first") << ":rest:" << QChar(':') << 1 << "";
    }
    void ExtractField()
    {
        QFETCH(QString, text);
        QFETCH(QChar, separator);
        QFETCH(int, index);
        QFETCH(QString, expected);
        QCOMPARE(TCallerDisplay::ExtractField(text, separator, index), expected);
    }

    void NormaliseNumber_data()
    {
        QTest::addColumn<QString>("number");
        QTest::addColumn<QString>("expected");
        // The prefix +33 becomes the national 0, while the plus of another country becomes 00.
        QTest::newRow("French international") << "+33612345678" << "0612345678";
        QTest::newRow("other country") << "+4412345" << "004412345";
        QTest::newRow("national already") << "0612345678" << "0612345678";
        QTest::newRow("33 without plus stays") << "33612345678" << "33612345678";
        // Replacement is not limited to the start: both "+33" become 0 and the last "+" becomes
        // 00, giving 00001. The +33 rule has to come first, or the pluses would already be gone
        // and 0033 would remain.
        QTest::newRow("every plus") << "+33+33+1" << "00001";
        QTest::newRow("empty") << "" << "";
    }
    void NormaliseNumber()
    {
        QFETCH(QString, number);
        QFETCH(QString, expected);
        QCOMPARE(TCallerDisplay::NormaliseNumber(number), expected);
    }

    void Text_data()
    {
        QTest::addColumn<int>("number");
        QTest::addColumn<bool>("hasCall");
        QTest::addColumn<bool>("incoming");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("remote");
        QTest::addColumn<QString>("dtmf");
        QTest::addColumn<QString>("expected");
        // The quoted name holds brackets, a colon and a number. The display keeps what precedes
        // the colon and drops the brackets, which leaves "Accueil SDA".
        const QString sda = "From: \"Accueil [SDA]: 0612345678\" <sip:0612345678@pbx.example>;tag=1";
        QTest::newRow("free line") << 3 << false << false << "" << "" << "" << "3";
        QTest::newRow("display name with brackets and number")
            << 1 << true << true << sda << "0612345678" << "" << "1: Accueil SDA";
        QTest::newRow("no name, French number")
            << 1 << true << true << "From: <sip:+33612345678@h>;tag=1" << "+33612345678" << "" << "1: 0612345678";
        QTest::newRow("no name, foreign number")
            << 1 << true << true << "From: <sip:+4412345@h>;tag=1" << "+4412345" << "" << "1: 004412345";
        // A display name that merely repeats the number adds nothing, so the normalised number is
        // shown once.
        QTest::newRow("name that is only the number falls back to the number")
            << 2 << true << true << "From: \"+33612345678\" <sip:+33612345678@h>" << "+33612345678" << ""
            << "2: 0612345678";
        QTest::newRow("no From line at all")
            << 4 << true << true << "" << "100" << "" << "4: 100";
        // An outgoing call has the word "Sortant" in place of the colon, and its number comes from
        // the remote field, since there may be no From text yet.
        QTest::newRow("outgoing shows the dialled number")
            << 1 << true << false << "" << "0612345678" << "" << "1 Sortant 0612345678";
        // Unlike an incoming call, where the name replaces the number, an outgoing one keeps the
        // dialled number and puts the name after it.
        QTest::newRow("outgoing with a far-end name")
            << 5 << true << false << "From: \"Standard\" <sip:100@h>" << "100" << "" << "5 Sortant 100 Standard";
        QTest::newRow("DTMF on a second line")
            << 1 << true << true << sda << "0612345678" << "12#" << "1: Accueil SDA\r\nDTMF détecté: 12#";
        // An unclosed quote is closed by the rule itself, so the name runs to the first colon.
        QTest::newRow("unclosed quote")
            << 6 << true << true << "From: \"Broken <sip:7@h>" << "7" << "" << "6: Broken <sip";
    }
    void Text()
    {
        QFETCH(int, number);
        QFETCH(bool, hasCall);
        QFETCH(bool, incoming);
        QFETCH(QString, from);
        QFETCH(QString, remote);
        QFETCH(QString, dtmf);
        QFETCH(QString, expected);
        // The values fill the structure by position, so their order must follow the order of
        // TLine's fields.
        TCallerDisplay::TLine line{number, hasCall, incoming, from, remote, dtmf};
        QCOMPARE(TCallerDisplay::Text(line), expected);
    }
};

QTEST_MAIN(CallerDisplayTest)
#include "CallerDisplayTest.moc"
