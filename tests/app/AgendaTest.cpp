// The agenda settings window and the main window's agenda link: which page opens, when the
// automatic opening happens, and how the delay reaches its timer.
#include "app/AgendaLink.h"
#include "app/Form1.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

using namespace talvo;

namespace {

// Stands in for the program around the agenda link: a bare widget as main window, the real
// settings form, and a list that records each page in place of a browser. The callback captures
// this, so a TAgenda must stay where it was built; a copy would still write to the first one's
// list.
struct TAgenda {
    QWidget Main;
    TForm1 Form1;
    QList<QUrl> Opened;
    TAgendaLink* Link;
    TAgenda() {
        Link = new TAgendaLink(&Main, Form1, [this](const QUrl& url) { Opened << url; });
        // The address field starts empty, so the tests need a base address here before any page
        // can be compared.
        Form1.findChild<QLineEdit*>("adresse_tlv")->setText(QStringLiteral("http://127.0.0.1:8080"));
    }
    QSpinBox* Delay() { return Form1.findChild<QSpinBox*>("Spin_avant"); }
    QCheckBox* Box(const char* name) { return Form1.findChild<QCheckBox*>(name); }
    // The timers are looked up under Main, not Form1, by object name. A renamed timer gives a null
    // pointer, which the callers dereference unchecked.
    QTimer* Timer(const char* name) { return Main.findChild<QTimer*>(name); }
};

} // namespace

// Qt Test runs each private slot as a test. Each one builds its own form or fixture, so no caller,
// delay or checkbox state carries over.
class AgendaTest : public QObject {
    Q_OBJECT
private slots:
    void SettingsWindowControls() {
        TForm1 form;
        QCOMPARE(form.objectName(), QStringLiteral("Form1"));
        QCOMPARE(form.windowTitle(), QStringLiteral("Calvane"));
        QVERIFY(form.windowFlags() & Qt::WindowStaysOnTopHint);

        struct TBox { const char* Name; const char* Caption; };
        for (const TBox& box : {TBox{"acces_agenda", "Accès automatique à l'agenda client"},
                                TBox{"Check_base_sda", "Recherche Nom de la SDA"},
                                TBox{"masquer_num", "Masquer le numéro (appel patient)"},
                                TBox{"Code_affaire", "Ajout du code affaire"}}) {
            const auto* check = form.findChild<QCheckBox*>(box.Name);
            // Stops on a missing box before the pointer is used, and names the box in the failure
            // message.
            QVERIFY2(check, box.Name);
            QCOMPARE(check->text(), QString::fromUtf8(box.Caption));
            QVERIFY(!check->isChecked());
        }
        QCOMPARE(form.findChild<QLineEdit*>("adresse_tlv")->text(), QString());
        QCOMPARE(form.findChild<QLineEdit*>("cacher_num")->text(), QStringLiteral("3651"));
        QCOMPARE(form.findChild<QSpinBox*>("Spin_avant")->value(), 1000);
        // No bounds: a saved negative or large delay is shown as it is.
        form.findChild<QSpinBox*>("Spin_avant")->setValue(-5);
        QCOMPARE(form.OpeningDelayMs(), -5);
        form.findChild<QSpinBox*>("Spin_avant")->setValue(3600000);
        QCOMPARE(form.OpeningDelayMs(), 3600000);

        QStringList groups;
        for (const QGroupBox* g : form.findChildren<QGroupBox*>())
            groups << g->title();
        // The comparison depends on order as well as titles, so swapping the two groups in the
        // form breaks it.
        QCOMPARE(groups, (QStringList{"Agenda", "Appel sortant"}));
        QStringList labels;
        for (const QLabel* l : form.findChildren<QLabel*>())
            labels << l->text();
        QVERIFY(labels.contains(QStringLiteral("Millisecondes avant l'ouveture")));
        QVERIFY(labels.filter(QRegularExpression("^Adresse Calvane \\(Exemple : http://[0-9.]+\\)$")).size() == 1);
    }

    void SaveButtonClosesTheWindow() {
        TForm1 form;
        form.show();
        // The click needs a window that is really on screen, so wait for it first.
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QPushButton* save = form.findChild<QPushButton*>("Button1");
        QCOMPARE(save->text(), QStringLiteral("Enregistrer"));
        QTest::mouseClick(save, Qt::LeftButton);
        QVERIFY(!form.isVisible());
    }

    void HandOffOptionsComeFromTheWindow() {
        TForm1 form;
        form.findChild<QCheckBox*>("masquer_num")->setChecked(true);
        form.findChild<QLineEdit*>("cacher_num")->setText(QStringLiteral("#31#"));
        form.findChild<QCheckBox*>("Code_affaire")->setChecked(true);
        const THandOffOptions options = form.HandOffOptions();
        QVERIFY(options.HideNumber);
        QCOMPARE(options.HidePrefix, QStringLiteral("#31#"));
        QVERIFY(options.AddBusinessCode);
    }

    void PagesFollowTheLastCallerSeen() {
        TAgenda agenda;
        // Before any Refresh the name reads "SDA", but the page opened below carries an empty sda=
        // value: the default name never reaches the address.
        QCOMPARE(agenda.Link->SdaName(), QStringLiteral("SDA"));
        QCOMPARE(agenda.Link->Fragment(), QString());
        agenda.Link->Open();
        // takeLast empties the list again, so each later check sees only the page its own Open
        // added.
        QCOMPARE(agenda.Opened.takeLast().toString(QUrl::FullyEncoded), QStringLiteral("http://127.0.0.1:8080/cgi-bin/agenda/frame.pl?sda="));

        QSignalSpy changed(agenda.Link, &TAgendaLink::DataChanged);
        agenda.Link->Refresh(QStringLiteral("Accueil SDA"), QStringLiteral("+33612345678"));
        agenda.Link->Refresh(QStringLiteral("Accueil SDA"), QStringLiteral("+33612345678"));
        // The second, identical Refresh emits nothing; a signal is sent only when the caller data
        // changes.
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed[0][0].toString(), QStringLiteral("Accueil SDA"));
        // The fragment joins name and number, with +33 turned into a leading 0: +33612345678
        // becomes 0612345678. The space in the name is still there; it disappears only in the
        // opened address, as AccueilSDA.
        QCOMPARE(changed[0][1].toString(), QStringLiteral("Accueil SDA&number=0612345678"));

        agenda.Link->Open();
        QCOMPARE(agenda.Opened.takeLast().toString(QUrl::FullyEncoded),
                 QStringLiteral("http://127.0.0.1:8080/cgi-bin/agenda/frame.pl?sda=AccueilSDA&number=0612345678"));
        // Ticking the box changes the key from sda to base without another Refresh, so Open reads
        // the box at the time of the call.
        agenda.Box("Check_base_sda")->setChecked(true);
        agenda.Link->Open();
        QCOMPARE(agenda.Opened.takeLast().toString(QUrl::FullyEncoded),
                 QStringLiteral("http://127.0.0.1:8080/cgi-bin/agenda/frame.pl?base=AccueilSDA&number=0612345678"));
    }

    void AnsweringOpensThePageAfterTheDelay() {
        TAgenda agenda;
        agenda.Box("acces_agenda")->setChecked(true);
        agenda.Delay()->setValue(50);
        // A positive delay reaches Timer3 as soon as it is set, without waiting for Timer4.
        QCOMPARE(agenda.Link->Timer3Period(), 50);
        agenda.Link->Answered();
        QVERIFY(agenda.Opened.isEmpty()); // not at once
        // The call became established in between: its caller is the one opened.
        agenda.Link->Refresh(QStringLiteral("Nord"), QStringLiteral("0611"));
        // Timer3 can fire only while events are processed, which this wait does. The page shows
        // Nord, so the address is built when the timer fires, not in Answered.
        QTRY_COMPARE(agenda.Opened.size(), 1);
        QCOMPARE(agenda.Opened[0].toString(QUrl::FullyEncoded), QStringLiteral("http://127.0.0.1:8080/cgi-bin/agenda/frame.pl?sda=Nord&number=0611"));
        QVERIFY(!agenda.Timer("Timer3")->isActive()); // once

        agenda.Box("acces_agenda")->setChecked(false);
        agenda.Link->Answered();
        QVERIFY(!agenda.Timer("Timer3")->isActive());
    }

    // Timer4 copies the delay once, a second after start, even when it is not positive; only a
    // later positive value changes the period again.
    void TheDelayReachesTimer3() {
        TAgenda agenda;
        QVERIFY(agenda.Timer("Timer4")->isActive());
        QVERIFY(!agenda.Timer("Timer3")->isActive());
        agenda.Delay()->setValue(0); // a restored delay of 0
        // The change to 0 is not positive, so the period keeps its initial 1000 until Timer4
        // fires.
        QCOMPARE(agenda.Link->Timer3Period(), 1000);
        QTRY_VERIFY_WITH_TIMEOUT(!agenda.Timer("Timer4")->isActive(), 5000);
        QCOMPARE(agenda.Link->Timer3Period(), 0);

        agenda.Box("acces_agenda")->setChecked(true);
        agenda.Link->Answered();
        // With a period of 0, Answered leaves Timer3 stopped even though automatic opening is
        // ticked.
        QVERIFY(!agenda.Timer("Timer3")->isActive()); // never opens

        agenda.Delay()->setValue(-20);
        // Timer4 has already done its single copy, so -20 is ignored and the period stays 0; the
        // 30 that follows is taken and makes opening work again.
        QCOMPARE(agenda.Link->Timer3Period(), 0);
        agenda.Delay()->setValue(30);
        QCOMPARE(agenda.Link->Timer3Period(), 30);
        agenda.Link->Answered();
        QVERIFY(agenda.Timer("Timer3")->isActive());
        QTRY_COMPARE(agenda.Opened.size(), 1);
    }
};

QTEST_MAIN(AgendaTest)
#include "AgendaTest.moc"
