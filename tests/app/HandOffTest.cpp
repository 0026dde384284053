// The text handed over by a second process, turned into the text of the dial fields.
#include "app/HandOff.h"

#include <QTest>

using namespace talvo;

// Parse() turns the text received into a number, a business code and the text to dial, or into
// nothing. Field(), which picks one part between separators, is tested separately.
class HandOffTest : public QObject {
    Q_OBJECT
private slots:
    // A row holds the text, the two options, whether a result is expected, and its three parts.
    // The last three columns are not looked at when changes is false.
    void Parse_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("hide");
        QTest::addColumn<bool>("addCode");
        QTest::addColumn<bool>("changes");
        QTest::addColumn<QString>("number");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("dial");

        // The first six characters are dropped, whatever they are; the rest splits at the bar into
        // number 0612345678 and code A12.
        QTest::newRow("two arguments joined") << "ombra:0612345678|A12" << false << false << true << "0612345678" << "A12" << "0612345678";
        QTest::newRow("code in front") << "ombra:0612345678|A12" << false << true << true << "0612345678" << "A12" << "A120612345678";
        QTest::newRow("encoded blanks") << "ombra:06%2012%2034%2056%2078" << false << false << true << "0612345678" << "" << "0612345678";
        QTest::newRow("encoded blanks, lower-case hex is the same") << "ombra:06%2012" << false << false << true << "0612" << "" << "0612";
        QTest::newRow("dots") << "ombra:01.23.45.67.89" << false << false << true << "0123456789" << "" << "0123456789";
        // Blanks are removed from the code as well as from the number: "A 12" becomes A12.
        QTest::newRow("blanks") << "ombra: 06 12 34 |A 12" << false << false << true << "061234" << "A12" << "061234";
        QTest::newRow("any six leading characters") << "xyz!?#0612345678" << false << false << true << "0612345678" << "" << "0612345678";
        QTest::newRow("scheme in capitals") << "OMBRA:0612345678" << false << false << true << "0612345678" << "" << "0612345678";
        // A "p:" right after the prefix marks a patient number. The code is then the third field,
        // so B7 is skipped, and with hiding on the prefix 3651 goes in front: 3651 + 0612345678.
        QTest::newRow("patient hidden") << "ombra:p:0612345678|B7|A12" << true << false << true << "36510612345678" << "A12" << "36510612345678";
        // The order when both options apply is code, hiding prefix, number: A12 + 3651 +
        // 0612345678.
        QTest::newRow("patient hidden with code") << "ombra:p:0612345678|B7|A12" << true << true << true << "36510612345678" << "A12" << "A1236510612345678";
        QTest::newRow("patient not hidden") << "ombra:p:0612345678|B7|A12" << false << false << true << "0612345678" << "A12" << "0612345678";
        QTest::newRow("every p: of a patient number goes, any case") << "ombra:p:06P:12p:|B7|A12" << false << false << true << "0612" << "A12" << "0612";
        QTest::newRow("patient without second and third field") << "ombra:p:0612345678" << true << true << true << "36510612345678" << "" << "36510612345678";
        // The patient mark is case-sensitive: with "P:" nothing is hidden even though hide is on,
        // the code is the second field, and the letter stays in the number.
        QTest::newRow("capital P is no patient") << "ombra:P:0612345678|A12" << true << false << true << "P:0612345678" << "A12" << "P:0612345678";
        QTest::newRow("code asked, none given") << "ombra:0612345678" << false << true << true << "0612345678" << "" << "0612345678";
        QTest::newRow("fields after the code are ignored") << "ombra:0612|A12|x|y" << false << true << true << "0612" << "A12" << "A120612";
        // An empty number is still a result as long as there is a code. Only when nothing remains,
        // as in the next rows, is there no result.
        QTest::newRow("empty number, code only") << "ombra:|A12" << false << true << true << "" << "A12" << "A12";
        QTest::newRow("prefix alone") << "ombra:" << false << false << false << "" << "" << "";
        QTest::newRow("shorter than the prefix") << "omb" << false << false << false << "" << "" << "";
        QTest::newRow("empty") << "" << false << false << false << "" << "" << "";
        QTest::newRow("only what the cleaning removes") << "ombra:%20 . %20.." << false << false << false << "" << "" << "";
        // Decoding has to come before splitting, or %7C would stay inside the number and the code
        // would be lost.
        QTest::newRow("encoded separator") << "ombra:0612345678%7CA12" << false << false << true << "0612345678" << "A12" << "0612345678";
        QTest::newRow("encoded separator, lower-case hex") << "ombra:0612%7ca12" << false << false << true << "0612" << "a12" << "0612";
        QTest::newRow("double slash after the scheme") << "ombra://0612345678|A12" << false << false << true << "0612345678" << "A12" << "0612345678";
        QTest::newRow("hyphens and parentheses") << "ombra:(06)-12-34|A1" << false << false << true << "061234" << "A1" << "061234";
        // Decodes to "+33 6 12": the country code becomes a leading 0, giving 0612.
        QTest::newRow("encoded international number") << "ombra:%2B33%206%2012" << false << false << true << "0612" << "" << "0612";
        QTest::newRow("patient number with hyphens, hidden") << "ombra:p:06-12|B7|A1" << true << false << true << "36510612" << "A1" << "36510612";
        QTest::newRow("decoded control characters go") << "ombra:06%0D%0A12%00|A1" << false << false << true << "0612" << "A1" << "0612";
        QTest::newRow("decoded angle brackets go") << "ombra:%3C0612%3E" << false << false << true << "0612" << "" << "0612";
        QTest::newRow("a lone %2 is kept") << "ombra:06%2" << false << false << true << "06%2" << "" << "06%2";
        // The limit includes the prefix: 6 + 249 = 255 bytes pass, and one more in the next row is
        // refused outright, not cut short.
        QTest::newRow("255 bytes is the most") << "ombra:" + QString(249, u'1') << false << false << true << QString(249, u'1') << "" << QString(249, u'1');
        QTest::newRow("256 bytes never came from a sender") << "ombra:" + QString(250, u'1') << false << false << false << "" << "" << "";
        // é is two bytes: 6 + 2*125 = 256 bytes in 131 characters.
        QTest::newRow("the bound counts bytes, not characters") << "ombra:" + QString(125, u'é') << false << false << false << "" << "" << "";
    }
    void Parse() {
        QFETCH(QString, text);
        QFETCH(bool, hide);
        QFETCH(bool, addCode);
        QFETCH(bool, changes);
        QFETCH(QString, number);
        QFETCH(QString, code);
        QFETCH(QString, dial);

        const THandOffOptions options{hide, QStringLiteral("3651"), addCode};
        const auto result = THandOff::Parse(text, options);
        // Compared before the early return, so a row that wrongly gives a result, or wrongly gives
        // none, fails here. The return then avoids dereferencing an empty optional.
        QCOMPARE(result.has_value(), changes);
        if (!result)
            return;
        QCOMPARE(result->Number, number);
        QCOMPARE(result->BusinessCode, code);
        QCOMPARE(result->Dial, dial);
    }

    void HidingPrefixIsTheSettingsText() {
        // The hiding prefix is put in front exactly as configured; its # signs do not go through
        // any cleaning.
        const auto result = THandOff::Parse(u"ombra:p:0612|x|y", {true, QStringLiteral("#31#"), false});
        QVERIFY(result);
        QCOMPARE(result->Dial, QStringLiteral("#31#0612"));
    }

    // The text comes from outside: a view into a larger buffer is read only up to its end.
    void ReadsOnlyTheViewItIsGiven() {
        const QString buffer = QStringLiteral("ombra:0612|A12SECRET");
        // 13 characters cover "ombra:" (6), "0612" (4), the bar (1) and "A1" (2). The code must
        // therefore be A1, although the buffer goes on with "2SECRET".
        const auto result = THandOff::Parse(QStringView(buffer).left(13), {false, {}, true});
        QVERIFY(result);
        QCOMPARE(result->Dial, QStringLiteral("A10612"));
    }

    // Fields count from 1, and one exists only if a separator closes it. That is why "a|b" has no
    // second field, while Parse() does accept a code that ends the text, such as A12 in its first
    // row.
    void Field_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("k");
        QTest::addColumn<QString>("field");
        QTest::newRow("first closed") << "a|b|" << 1 << "a";
        QTest::newRow("second closed") << "a|b|" << 2 << "b";
        QTest::newRow("unclosed last") << "a|b" << 2 << "";
        QTest::newRow("beyond") << "a|b|" << 3 << "";
        // The second field lies between the first two bars and is empty; neighbouring separators
        // are not merged, otherwise this would give "x".
        QTest::newRow("empty field") << "||x|" << 2 << "";
        QTest::newRow("no separator") << "abc" << 1 << "";
        QTest::newRow("zero") << "a|" << 0 << "";
    }
    void Field() {
        QFETCH(QString, text);
        QFETCH(int, k);
        QFETCH(QString, field);
        QCOMPARE(THandOff::Field(text, u'|', k), field);
    }
};

QTEST_MAIN(HandOffTest)
#include "HandOffTest.moc"
