// Numbers as people write them, reduced to what is dialled; and the words for failures.
#include "app/DialNumber.h"
#include "app/FailureText.h"

#include <QTest>

using namespace talvo;

// Checks the path from typed text to the number given to the client: Normalise cleans what was
// typed, and ClientTarget then takes the scheme off a SIP address. The rows separate three kinds
// of input, which follow different rules: phone numbers, user names and whole SIP addresses. The
// other slots check TFailureText, which turns SIP codes, server answers and socket errors into
// short French messages. All the functions are static, so no state passes between rows.
class DialNumberTest : public QObject {
    Q_OBJECT
private slots:
    void Normalise_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("dialled");
        QTest::addColumn<QString>("target"); // what the client is given
        QTest::newRow("plain") << "0612345678" << "0612345678" << "0612345678";
        QTest::newRow("blanks") << "06 12 34 56 78" << "0612345678" << "0612345678";
        QTest::newRow("no-break and thin blanks") << "06\u00a012\u202f34" << "061234" << "061234";
        QTest::newRow("tab and blanks around") << "\t 0612 " << "0612" << "0612";
        QTest::newRow("dots") << "01.23.45.67.89" << "0123456789" << "0123456789";
        QTest::newRow("hyphens") << "01-23-45-67-89" << "0123456789" << "0123456789";
        QTest::newRow("typographic hyphens") << "01\u201023\u201345" << "012345" << "012345";
        QTest::newRow("parentheses and slash") << "(01) 23/45" << "012345" << "012345";
        QTest::newRow("French international") << "+33 6 12 34 56 78" << "0612345678" << "0612345678";
        // The 0 in parentheses is the national prefix that +33 already stands for. Only one may
        // remain, so the result starts with 06 and not 006.
        QTest::newRow("French international, 0 in parentheses") << "+33 (0)6 12 34 56 78" << "0612345678" << "0612345678";
        QTest::newRow("other international") << "+44 20 7946 0018" << "00442079460018" << "00442079460018";
        QTest::newRow("service codes keep * and #") << "*31# 06 12" << "*31#0612" << "*31#0612";
        // A plus has a meaning only at the start. Elsewhere the text is not taken for a phone
        // number and the plus stays.
        QTest::newRow("a + inside is no phone number") << "06+12" << "06+12" << "06+12";
        QTest::newRow("a lone +") << "+" << "+" << "+";
        // Dots and hyphens are separators in a phone number but belong to a user name, so they are
        // removed only when the text is a number.
        QTest::newRow("user name keeps dots and hyphens") << "jean.dupont-x" << "jean.dupont-x" << "jean.dupont-x";
        QTest::newRow("user name loses blanks") << "jean dupont" << "jeandupont" << "jeandupont";
        QTest::newRow("user at host") << "bob@example.test" << "bob@example.test" << "bob@example.test";
        // Only the blanks around a SIP address are trimmed; the one inside stays. ClientTarget
        // then removes "sip:" and leaves the rest as it is.
        QTest::newRow("sip address kept whole") << " sip:06 12@example.test " << "sip:06 12@example.test" << "06 12@example.test";
        QTest::newRow("sip scheme in capitals") << "SIP:bob@example.test" << "SIP:bob@example.test" << "bob@example.test";
        // Without its line break the text cannot start a new header line in a SIP message. The
        // blank goes too, which leaves "0612Via:x".
        QTest::newRow("control characters dropped") << "0612\r\nVia: x" << "0612Via:x" << "0612Via:x";
        QTest::newRow("angle brackets dropped") << "<06 12>" << "0612" << "0612";
        // With no digit this is not a phone number, so the separators are kept and only the blanks
        // go.
        QTest::newRow("only separators") << " .-() " << ".-()" << ".-()";
        QTest::newRow("empty") << "" << "" << "";
    }
    void Normalise()
    {
        QFETCH(QString, typed);
        QFETCH(QString, dialled);
        QFETCH(QString, target);
        const QString normalised = TDialNumber::Normalise(typed);
        QCOMPARE(normalised, dialled);
        // Prefix rules make this worth checking: 0044 from +44 must not be rewritten again when a
        // cleaned number is passed through once more.
        QCOMPARE(TDialNumber::Normalise(normalised), dialled); // a second pass changes nothing
        QCOMPARE(TDialNumber::ClientTarget(normalised), target);
    }

    void CallFailure_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("shown");
        // For the codes with their own French words the server's phrase is ignored, and the same
        // words appear when it is empty, as in the next row.
        QTest::newRow("486") << "486" << "Busy Here" << "Occupé";
        QTest::newRow("600") << "600" << "" << "Occupé";
        QTest::newRow("404") << "404" << "Not Found" << "Introuvable";
        QTest::newRow("410") << "410" << "" << "Introuvable";
        QTest::newRow("484") << "484" << "" << "Introuvable";
        QTest::newRow("604") << "604" << "" << "Introuvable";
        QTest::newRow("408") << "408" << "" << "Pas de réponse";
        QTest::newRow("480") << "480" << "Temporarily Unavailable" << "Pas de réponse";
        QTest::newRow("other with its phrase") << "503" << "Service Unavailable" << "Service Unavailable";
        // The line break becomes a single space and the trailing blank is dropped, so the message
        // stays on one line.
        QTest::newRow("phrase cleaned of line breaks") << "503" << "Service\r\nUnavailable " << "Service Unavailable";
        QTest::newRow("other without phrase") << "503" << "" << "Échec 503";
        // The code is text from the network, so only its first three characters are shown, which
        // keeps the message short.
        QTest::newRow("long code cut") << "5031234" << "" << "Échec 503";
    }
    void CallFailure()
    {
        QFETCH(QString, code);
        QFETCH(QString, reason);
        QFETCH(QString, shown);
        QCOMPARE(TFailureText::Call(code, reason), shown);
    }

    void RegistrationFailure_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("shown");
        QTest::newRow("refused") << "403 Forbidden" << "Enregistrement refusé : 403 Forbidden";
        QTest::newRow("challenged again") << "401 Unauthorized" << "Enregistrement refusé : 401 Unauthorized";
        // An empty answer means that none came, which is worded as a silent server and not as a
        // refusal.
        QTest::newRow("never answered") << "" << "Enregistrement échoué : le serveur ne répond pas";
        QTest::newRow("line breaks in the answer") << "503 Down\r\nVia: x" << "Enregistrement refusé : 503 Down Via: x";
    }
    void RegistrationFailure()
    {
        QFETCH(QString, answer);
        QFETCH(QString, shown);
        QCOMPARE(TFailureText::Registration(answer), shown);
    }

    void ActivationFailure()
    {
        // The error's text decides the message: a failed bind is explained as a port already in
        // use, and another error is shown as it came.
        QCOMPARE(TFailureText::Activation(5075, QStringLiteral("bind failed")),
                 QStringLiteral("Port SIP 5075 déjà utilisé (une autre fenêtre Talvo ?)"));
        QCOMPARE(TFailureText::Activation(5075, QStringLiteral("no socket")), QStringLiteral("SIP indisponible : no socket"));
    }
};

QTEST_MAIN(DialNumberTest)
#include "DialNumberTest.moc"
