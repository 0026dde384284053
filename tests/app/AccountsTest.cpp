// The account management as a user drives it: the accounts window's buttons, the account
// dialog and the confirmation, checked against Talvo.ini on disk and the connection hooks.
#include "app/AccountsController.h"
#include "app/Form3.h"
#include "app/RegistrationForm.h"
#include "app/SettingsFile.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include <functional>
#include <memory>
#include <vector>

using namespace talvo;

namespace {

// "server|user|password|stun|proxy[|server-only][|off|optional|mandatory][|udp|tcp|tls][|ca-file]"
// <-> TAccountSettings, to keep the tables readable.
TAccountSettings Acc(const QString& text) {
    // Empty parts are kept, so a field's place never shifts: in "b.lan|2|pb|||||tls" the word tls
    // is still part 7 and lands in Transport.
    const QStringList f = text.split(QLatin1Char('|'));
    // Parts left off the end read as empty, so "a|1" is an account with a server and a user only.
    auto at = [&f](int i) { return i < f.size() ? f[i] : QString(); };
    TAccountSettings a;
    a.Server = at(0);
    a.User = at(1);
    a.Password = at(2);
    a.Stun = at(3);
    a.Proxy = at(4);
    a.ServerOnly = at(5) == QStringLiteral("server-only");
    // An empty or unknown word does not fail: it becomes Default here and Udp on the next line.
    a.MediaEncryption = ParseMediaEncryption(at(6).toStdString()).value_or(TMediaEncryption::Default);
    a.Transport = ParseSipTransport(at(7).toStdString()).value_or(TSipTransport::Udp);
    a.CaFile = at(8);
    return a;
}

// The inverse of Acc, in one fixed form that can be compared as a string. Default encryption and
// UDP come out as empty fields, which Acc reads back as the same values.
QString Text(const TAccountSettings& a) {
    QStringList f{a.Server,
                  a.User,
                  a.Password,
                  a.Stun,
                  a.Proxy,
                  a.ServerOnly ? QStringLiteral("server-only") : QString(),
                  a.MediaEncryption != TMediaEncryption::Default
                      ? QString::fromLatin1(MediaEncryptionName(a.MediaEncryption))
                      : QString(),
                  a.Transport != TSipTransport::Udp ? QString::fromLatin1(SipTransportName(a.Transport)) : QString(),
                  a.CaFile};
    // The first five fields stay even when empty, and only empty fields at the end are cut: an
    // empty account gives "||||" and "a|1" comes back as "a|1|||". An empty field before a filled
    // one remains, since it holds the place of what follows.
    while (f.size() > 5 && f.last().isEmpty())
        f.removeLast();
    return f.join(QLatin1Char('|'));
}

using THandle = std::optional<std::pair<QString, QString>>;

} // namespace

// Each window test follows one path: WriteFile prepares Talvo.ini, Start builds the controller and
// window over it, ClickRow and Button act as the user, and AnswerDialog is armed beforehand when a
// click opens the account dialog. The outcome is then compared in four places: Rows for the
// window, Current for the controller, DiskCurrent and DiskStored for the file, and FLog for the
// connection hooks with their order. The fixture object is shared by all the tests, so init and
// cleanup have to bring its state back.
class AccountsTest : public QObject {
    Q_OBJECT

    QTemporaryDir FDir;
    // The controller is built over the three members before it, so it is declared last of them and
    // is destroyed first.
    std::unique_ptr<QWidget> FMain;
    std::unique_ptr<TForm3> FForm3;
    std::unique_ptr<TSettingsFile> FSettings;
    std::unique_ptr<TAccountsController> FController;
    QStringList FLog;       // hooks called, in order; Connect shows the account it connects
    THandle FHandle;        // what CurrentHandle answers
    QStringList FQuestions; // confirmation texts asked
    // The answer given to every confirmation; a test sets it to false before the click that asks.
    bool FAnswerYes = true;
    QString FStartKey;      // key file the window uses; empty: the one the test files were written with

    QString Ini() const { return FDir.filePath(QStringLiteral("Talvo.ini")); }
    QString Key() const { return FDir.filePath(QStringLiteral("secret.key")); }

    // A Talvo.ini of stored accounts (ACCOUNT1..n, Count n) and optionally a current one.
    void WriteFile(const QString& current, const QStringList& stored, int count = -1) {
        // Count is written separately from the sections, so a test can make the two disagree; the
        // default of -1 means as many as were stored. Count lives in section ACCOUNT, which
        // therefore exists even when no current account is given.
        TSettingsFile settings(Ini(), Key());
        if (!current.isEmpty())
            TAccountsController::WriteAccount(settings, "ACCOUNT", Acc(current));
        for (int i = 0; i < stored.size(); ++i)
            TAccountsController::WriteAccount(settings, QStringLiteral("ACCOUNT%1").arg(i + 1), Acc(stored[i]));
        settings.WriteInteger("ACCOUNT", "Count", count < 0 ? int(stored.size()) : count);
        // A check that fails in a helper returns from the helper alone: the test is marked as
        // failed, but its body goes on.
        QVERIFY(settings.Save());
    }

    // Call it after WriteFile and after setting FStartKey, since both are read here. FHandle and
    // FAnswerYes may change later, because the hooks look at them when they are called.
    void Start() {
        FMain = std::make_unique<QWidget>();
        FForm3 = std::make_unique<TForm3>();
        FSettings = std::make_unique<TSettingsFile>(Ini(), FStartKey.isEmpty() ? Key() : FStartKey);
        TAccountsController::THooks hooks;
        // Current is read when the hook runs, so the logged name also proves that the controller
        // had switched accounts before it asked for the connection. It also means that FController
        // must be assigned before a Connect can happen, which is why LoadSettings is a separate
        // call below.
        hooks.Connect = [this] { FLog << "Connect " + FController->Current().Server + "/" + FController->Current().User; };
        hooks.Disconnect = [this] { FLog << "Disconnect"; };
        hooks.Unregister = [this] { FLog << "Unregister"; };
        hooks.CurrentHandle = [this] { return FHandle; };
        FController = std::make_unique<TAccountsController>(FMain.get(), *FSettings, *FForm3, hooks);
        // No question reaches a real user: its title and text are recorded as "title: text" and
        // FAnswerYes is the answer.
        FController->SetConfirm([this](QWidget*, const QString& title, const QString& text) {
            FQuestions << title + ": " + text;
            return FAnswerYes;
        });
        FController->LoadSettings();
        FForm3->show();
        // The row rectangles and mouse clicks used by the tests need a window that is laid out and
        // on screen.
        QVERIFY(QTest::qWaitForWindowExposed(FForm3.get()));
    }

    // The window's rows from top to bottom as "server/user", taken from columns 0 and 1.
    QStringList Rows() const {
        QStringList rows;
        QTreeWidget* list = FForm3->AccountList();
        for (int i = 0; i < list->topLevelItemCount(); ++i)
            rows << list->topLevelItem(i)->text(0) + "/" + list->topLevelItem(i)->text(1);
        return rows;
    }

    // The click goes to the viewport because visualItemRect gives viewport coordinates. Selecting
    // with the mouse, not by a setter, takes the same path as a user. Index has to be a row that
    // is shown.
    void ClickRow(int index) {
        QTreeWidget* list = FForm3->AccountList();
        const QRect rect = list->visualItemRect(list->topLevelItem(index));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
    }

    // Finds a button by its object name; an unknown name gives null. ActionsEnabling shows which
    // is which: Button1 selects, Button2 adds, Button3 edits and Button5 removes.
    QPushButton* Button(const char* name) const { return FForm3->findChild<QPushButton*>(QLatin1String(name)); }

    // Answers the account dialog once it shows: fills the fields typed in `typed` (keys are
    // object names) and presses "Enregistrer", or "Annuler" when cancel is set. `seen` gets
    // the fields as the dialog showed them.
    void AnswerDialog(std::vector<std::pair<QString, QString>> typed, bool cancel = false, TAccountSettings* seen = nullptr,
                      bool* stunEnabled = nullptr) {
        // Arm this before the click that opens the dialog. The tests compare results right after
        // that click, so the dialog has to be answered from the event loop while the click is
        // still being handled.
        auto* timer = new QTimer(this);
        timer->setInterval(10);
        // This function has returned by the time the timer fires, so the arguments are captured by
        // value. Seen and stunEnabled are copied as pointers, and their targets must live until
        // the dialog is answered.
        connect(timer, &QTimer::timeout, this, [=, this] {
            TRegistrationForm& dialog = FController->RegistrationForm();
            if (!dialog.isVisible())
                return;
            // Stopped before anything is typed, so one call answers one dialog and a second dialog
            // needs a call of its own. The timer is deleted later because its own signal is being
            // handled.
            timer->stop();
            timer->deleteLater();
            // Taken before any typing, so it is what the dialog opened with and not what the test
            // enters.
            if (seen)
                *seen = dialog.Account();
            if (stunEnabled)
                *stunEnabled = dialog.findChild<QLineEdit*>("STUNEdit")->isEnabled();
            // Entries are applied in the order given, and that order matters where one field
            // enables another: StunBox has to come before STUNEdit, and TransportBox set to TLS
            // before CaFileButton.
            for (const auto& [name, text] : typed) {
                // Lists are set by the caption the user sees, so the tests pass the French wording
                // and not the word stored in the file.
                if (name == "EncryptionBox" || name == "TransportBox") {
                    dialog.findChild<QComboBox*>(name)->setCurrentText(text);
                    continue;
                }
                if (name == "CaFileButton") {
                    // The file chooser answers Text.
                    dialog.SetChooseFile([text](QWidget*, const QString&) { return text; });
                    QTest::mouseClick(dialog.findChild<QToolButton*>(name), Qt::LeftButton);
                    continue;
                }
                // Only "off" unticks the box; any other text ticks it, the empty one included.
                if (name == "StunBox" || name == "ServerOnlyBox") {
                    dialog.findChild<QCheckBox*>(name)->setChecked(text != "off");
                    continue;
                }
                // The old text is selected and deleted first, so typing replaces it and an empty
                // text clears the field.
                auto* edit = dialog.findChild<QLineEdit*>(name);
                edit->selectAll();
                QTest::keyClick(edit, Qt::Key_Backspace);
                QTest::keyClicks(edit, text);
            }
            QTest::mouseClick(dialog.findChild<QPushButton*>(cancel ? "CancelButton" : "SaveButton"), Qt::LeftButton);
        });
        timer->start();
    }

    // What the file on disk holds: the current account, then the stored ones in order.
    QString DiskCurrent() const {
        // Opened afresh from disk on each call, so a change the controller holds but has not saved
        // does not show. It uses Key() even when the window ran with FStartKey, so passwords are
        // read with the key they were written with.
        return Text(TAccountsController::ReadAccount(TSettingsFile(Ini(), Key()), "ACCOUNT"));
    }
    QStringList DiskStored() const {
        TSettingsFile settings(Ini(), Key());
        QStringList stored;
        // A missing Count reads as 0, an empty list. The loop trusts Count, so a rewrite that left
        // a far too large one would show up as a long run of empty accounts.
        const int count = settings.ReadInteger("ACCOUNT", "Count", 0);
        for (int n = 1; n <= count; ++n)
            stored << Text(TAccountsController::ReadAccount(settings, QStringLiteral("ACCOUNT%1").arg(n)));
        // Nothing left behind past Count.
        if (settings.SectionExists(QStringLiteral("ACCOUNT%1").arg(count + 1)))
            stored << "stale section";
        return stored;
    }

private slots:
    // Qt Test runs this before each test function and again before each data row. The temporary
    // directory lives as long as the fixture, so the previous Talvo.ini has to be removed here.
    void init() {
        QFile::remove(Ini());
        FLog.clear();
        FQuestions.clear();
        FHandle.reset();
        FAnswerYes = true;
        FStartKey.clear();
    }

    // Runs after each test, including one cut short by a failed check. The controller goes first,
    // as it was built over the rest. Tests that never called Start have null pointers here, and
    // resetting those does nothing.
    void cleanup() {
        FController.reset();
        FForm3.reset();
        FMain.reset();
        FSettings.reset();
    }

    // Drop names the pair to remove and append the account to add at the end. Expected is what
    // DiskStored returns, so it checks the sections, their order, Count and the absence of a
    // leftover section together.
    void StoredListRewrite_data() {
        QTest::addColumn<QStringList>("stored");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("drop");    // "server|user"
        QTest::addColumn<QString>("append");  // empty: nothing appended
        QTest::addColumn<QStringList>("expected");
        // Each field has its own value, so a mix-up of fields or of neighbouring sections while
        // they are renumbered would be seen.
        const QStringList three{"a|1|pa|sa|xa", "b|2|pb|sb|xb", "c|3|pc|sc|xc"};
        // c moves from ACCOUNT3 to ACCOUNT2 and Count becomes 2. If ACCOUNT3 were left behind,
        // DiskStored would add "stale section" and the row would fail.
        QTest::newRow("drop the second of three") << three << 3 << "b|2" << "" << QStringList{"a|1|pa|sa|xa", "c|3|pc|sc|xc"};
        QTest::newRow("drop the first, append") << three << 3 << "a|1" << "d|4|pd||xd"
                                                << QStringList{"b|2|pb|sb|xb", "c|3|pc|sc|xc", "d|4|pd||xd"};
        QTest::newRow("drop the last") << three << 3 << "c|3" << "" << QStringList{"a|1|pa|sa|xa", "b|2|pb|sb|xb"};
        // B|2 is not b|2: the comparison respects case, so nothing is dropped.
        QTest::newRow("pair compared exactly") << three << 3 << "B|2" << "" << three;
        QTest::newRow("same server, other user kept") << QStringList{"a|1", "a|2"} << 2 << "a|1" << "" << QStringList{"a|2|||"};
        // Both copies of a|1 go although their passwords differ, since only the server and user
        // are compared.
        QTest::newRow("every copy of the pair dropped") << QStringList{"a|1|x", "b|2", "a|1|y"} << 3 << "a|1" << ""
                                                        << QStringList{"b|2|||"};
        // Dropping a pair that is not there is no error, and the append still makes ACCOUNT1.
        QTest::newRow("empty list, append") << QStringList{} << 0 << "d|4" << "d|4|p|s|x" << QStringList{"d|4|p|s|x"};
        // A section past Count is not part of the list: the rewrite leaves it where it is.
        QTest::newRow("Count below the sections") << three << 2 << "z|z" << ""
                                                  << QStringList{"a|1|pa|sa|xa", "b|2|pb|sb|xb", "stale section"};
        // The rewrite has to end at the sections that exist and bring Count down from 1000000000
        // to 3, or DiskStored would go on far past them.
        QTest::newRow("Count past the sections") << three << 1000000000 << "z|z" << "" << three;
    }

    void StoredListRewrite() {
        QFETCH(QStringList, stored);
        QFETCH(int, count);
        QFETCH(QString, drop);
        QFETCH(QString, append);
        QFETCH(QStringList, expected);
        WriteFile("cur|me|pw", stored, count);
        {
            // The block ends the settings object's life after its save, so the checks below depend
            // on the file alone.
            TSettingsFile settings(Ini(), Key());
            // Acc serves only to split "server|user" here; the other fields stay empty and are not
            // used.
            const TAccountSettings dropped = Acc(drop);
            TAccountsController::RewriteStoredList(settings, dropped.Server, dropped.User,
                                                   append.isEmpty() ? std::nullopt : std::optional(Acc(append)));
            QVERIFY(settings.Save());
        }
        for (QString& e : expected)
            if (e != "stale section")
                e = Text(Acc(e)); // normalise to five fields
        QCOMPARE(DiskStored(), expected);
        // Count shares section ACCOUNT with the current account, so rewriting the list writes into
        // that section and must leave the account's own keys as they were.
        QCOMPARE(DiskCurrent(), QStringLiteral("cur|me|pw||")); // the current account is not touched
    }

    // The rules covered: adding is always possible, editing and removing need a selected row, and
    // registering needs a selected row that is not the account of the present handle.
    void ActionsEnabling_data() {
        QTest::addColumn<int>("selected"); // row index, -1 none
        QTest::addColumn<QString>("handle"); // "domain|user", empty = no handle
        QTest::addColumn<QString>("enabled"); // Register Edit Add Remove as 1/0
        QTest::newRow("nothing selected") << -1 << "" << "0010";
        QTest::newRow("row selected, no handle") << 0 << "" << "1111";
        // This account already has the handle, so only registering is switched off.
        QTest::newRow("row of the handle") << 0 << "cur.lan|me" << "0111";
        QTest::newRow("other row than the handle") << 1 << "cur.lan|me" << "1111";
        // The server matches but the user does not. Both must match for the row to count as the
        // handle's.
        QTest::newRow("handle differs by user only") << 0 << "cur.lan|other" << "1111";
    }

    void ActionsEnabling() {
        QFETCH(int, selected);
        QFETCH(QString, handle);
        QFETCH(QString, enabled);
        WriteFile("cur.lan|me|pw", {"b.lan|you|p2"});
        if (!handle.isEmpty())
            FHandle = std::pair(Acc(handle).Server, Acc(handle).User);
        // The handle is set before Start, so the controller finds it from its first look. The
        // current account is listed first and the stored ones follow.
        Start();
        QCOMPARE(Rows(), (QStringList{"cur.lan/me", "b.lan/you"}));
        if (selected >= 0)
            ClickRow(selected);
        // Called directly so that the result does not depend on when the controller last refreshed
        // its actions, which matters for the row that clicks nothing.
        FController->UpdateActions();
        // A bool prints as 1 or 0, so the four states form a string such as "0111" that compares
        // with the table in one go.
        const QString state = QString::number(FController->RegisterAction()->isEnabled()) +
                              QString::number(FController->EditAction()->isEnabled()) +
                              QString::number(FController->AddAction()->isEnabled()) +
                              QString::number(FController->RemoveAction()->isEnabled());
        QCOMPARE(state, enabled);
        // The buttons follow the actions, captions included.
        QCOMPARE(Button("Button1")->isEnabled(), enabled[0] == '1');
        // Position 1 of the string is Edit and position 3 is Remove.
        QCOMPARE(Button("Button3")->isEnabled(), enabled[1] == '1');
        QCOMPARE(Button("Button5")->isEnabled(), enabled[3] == '1');
        QCOMPARE(Button("Button1")->text(), QStringLiteral("Selection"));
        QCOMPARE(Button("Button3")->text(), QStringLiteral("Modifier"));
        QCOMPARE(Button("Button2")->text(), QStringLiteral("Ajouter"));
        QCOMPARE(Button("Button5")->text(), QStringLiteral("Supprimer"));
        // The action must also be reachable from the main window under its object name.
        QCOMPARE(FMain->findChild<QAction*>("RemoveAction"), FController->RemoveAction());
    }

    // The account is both current and second in the list. It takes the first row once, and the
    // others keep their stored order. Current has the password of section ACCOUNT; the stored copy
    // has none.
    void Load_CurrentAlsoStoredIsListedOnce() {
        WriteFile("b.lan|2|pw", {"a.lan|1", "b.lan|2", "c.lan|3"});
        Start();
        QCOMPARE(Rows(), (QStringList{"b.lan/2", "a.lan/1", "c.lan/3"}));
        QCOMPARE(Text(FController->Current()), QStringLiteral("b.lan|2|pw||"));
    }

    // Count is the largest int while a single section exists and no current account is set.
    // Loading has to finish quickly and show no blank rows for the missing sections.
    void Load_HugeCountAndMissingSections() {
        WriteFile("", {"a.lan|1"}, 2147483647);
        Start();
        QCOMPARE(Rows(), QStringList{"a.lan/1"});
    }

    void Load_OnlyCurrentCountZero_RemoveItThenCloseWritesEmpty() {
        WriteFile("only.lan|me|secret|stun.lan|proxy.lan", {});
        Start();
        QCOMPARE(Rows(), QStringList{"only.lan/me"});
        ClickRow(0);
        // With no row left to take over, the controller disconnects and empties Current but does
        // not write that yet. The file follows only through SaveSettings and Save.
        QTest::mouseClick(Button("Button5"), Qt::LeftButton);
        QCOMPARE(FQuestions, QStringList{"Confirm: Voulez-vous supprimer ce compte me@only.lan ?"});
        QCOMPARE(Rows(), QStringList{});
        QCOMPARE(FLog, QStringList{"Disconnect"});
        QCOMPARE(Text(FController->Current()), QStringLiteral("||||"));
        QCOMPARE(DiskCurrent(), QStringLiteral("only.lan|me|secret|stun.lan|proxy.lan")); // until the close
        FController->SaveSettings();
        QVERIFY(FSettings->Save());
        QCOMPARE(DiskCurrent(), QStringLiteral("||||"));
        // Nothing is selected any more, so there is nothing to remove.
        QVERIFY(!Button("Button5")->isEnabled());
    }

    void Remove_SecondOfThree() {
        WriteFile("a.lan|1|pa|sa|xa", {"a.lan|1|pa|sa|xa", "b.lan|2|pb|sb|xb", "c.lan|3|pc|sc|xc"});
        Start();
        QCOMPARE(Rows(), (QStringList{"a.lan/1", "b.lan/2", "c.lan/3"}));
        ClickRow(1);
        QTest::mouseClick(Button("Button5"), Qt::LeftButton);
        // The question names the account as user@server, the reverse of the order in the rows.
        QCOMPARE(FQuestions, QStringList{"Confirm: Voulez-vous supprimer ce compte 2@b.lan ?"});
        QCOMPARE(Rows(), (QStringList{"a.lan/1", "c.lan/3"}));
        QCOMPARE(DiskStored(), (QStringList{"a.lan|1|pa|sa|xa", "c.lan|3|pc|sc|xc"}));
        // The first row is stored: it becomes current, is written (password included) and connected.
        QCOMPARE(DiskCurrent(), QStringLiteral("a.lan|1|pa|sa|xa"));
        // The removed row was not the current one, so no Disconnect comes before the Connect.
        QCOMPARE(FLog, QStringList{"Connect a.lan/1"});
        QVERIFY(FForm3->AccountList()->topLevelItem(0)->isSelected());
    }

    // The current account is in section ACCOUNT only, so removing it takes nothing from the stored
    // list. The first remaining row takes over with its full stored details, password included,
    // and the old connection is dropped before the new one is made.
    void Remove_CurrentMakesTheFirstStoredRowCurrent() {
        WriteFile("cur.lan|me|pc", {"b.lan|2|pb|sb|xb", "c.lan|3|pc|sc|xc"});
        Start();
        ClickRow(0);
        QTest::mouseClick(Button("Button5"), Qt::LeftButton);
        QCOMPARE(Rows(), (QStringList{"b.lan/2", "c.lan/3"}));
        QCOMPARE(FLog, (QStringList{"Disconnect", "Connect b.lan/2"}));
        QCOMPARE(Text(FController->Current()), QStringLiteral("b.lan|2|pb|sb|xb"));
        QCOMPARE(DiskCurrent(), QStringLiteral("b.lan|2|pb|sb|xb"));
        QCOMPARE(DiskStored(), (QStringList{"b.lan|2|pb|sb|xb", "c.lan|3|pc|sc|xc"}));
    }

    // The question is asked once, and a refusal leaves the rows, the stored sections and the
    // connection alone.
    void Remove_AnsweredNoChangesNothing() {
        WriteFile("a.lan|1|pa", {"b.lan|2|pb"});
        Start();
        FAnswerYes = false;
        ClickRow(1);
        QTest::mouseClick(Button("Button5"), Qt::LeftButton);
        QCOMPARE(FQuestions.size(), 1);
        QCOMPARE(Rows(), (QStringList{"a.lan/1", "b.lan/2"}));
        QCOMPARE(DiskStored(), QStringList{"b.lan|2|pb||"});
        QCOMPARE(FLog, QStringList{});
    }

    void Add_AppendsAStoredAccountWithoutConnecting() {
        WriteFile("a.lan|1|pa", {"b.lan|2|pb"});
        Start();
        bool stunEnabled = true;
        // Filled with values the dialog must not show, and stunEnabled starts as true, so the
        // checks below can pass only if AnswerDialog really read the dialog.
        TAccountSettings seen = Acc("x|x|x|x|x");
        // StunBox is ticked before the host is typed because the STUN field opens disabled.
        AnswerDialog({{"ServerEdit", "new.lan:5070"}, {"UserEdit", "bob"}, {"PasswordEdit", "pw!"},
                      {"ProxyEdit", "px.lan"}, {"StunBox", ""}, {"STUNEdit", "stun.lan"}},
                     false, &seen, &stunEnabled);
        QTest::mouseClick(Button("Button2"), Qt::LeftButton);
        QCOMPARE(Text(seen), QStringLiteral("||||")); // opened empty
        QVERIFY(!stunEnabled);
        QCOMPARE(Rows(), (QStringList{"a.lan/1", "b.lan/2", "new.lan:5070/bob"}));
        // The new account goes to the end of the list, and the port stays part of the server text.
        QCOMPARE(DiskStored(), (QStringList{"b.lan|2|pb||", "new.lan:5070|bob|pw!|stun.lan|px.lan"}));
        QCOMPARE(Text(FController->Current()), QStringLiteral("a.lan|1|pa||"));
        QCOMPARE(FLog, QStringList{});
        QVERIFY(!QFile(Ini()).open(QIODevice::ReadOnly) || !QFile(Ini()).readAll().contains("pw!"));
    }

    void Add_DuplicateOrCancelledChangesNothing() {
        WriteFile("a.lan|1|pa", {"b.lan|2|pb"});
        Start();
        // a.lan/1 is only the current account and not a stored one, yet it counts as a duplicate.
        // The different password does not make it a new account, nor does it replace the old one.
        AnswerDialog({{"ServerEdit", "a.lan"}, {"UserEdit", "1"}, {"PasswordEdit", "other"}});
        QTest::mouseClick(Button("Button2"), Qt::LeftButton);
        AnswerDialog({{"ServerEdit", "c.lan"}, {"UserEdit", "3"}}, /*cancel*/ true);
        QTest::mouseClick(Button("Button2"), Qt::LeftButton);
        QCOMPARE(Rows(), (QStringList{"a.lan/1", "b.lan/2"}));
        QCOMPARE(DiskStored(), QStringList{"b.lan|2|pb||"});
        QCOMPARE(DiskCurrent(), QStringLiteral("a.lan|1|pa||"));
    }

    void Edit_CurrentAccountThatIsAlsoStored() {
        // The two sections of the same account hold different details on purpose, to show which of
        // them the dialog is filled from.
        WriteFile("a.lan|1|p-current|s-current|x-current", {"b.lan|2|pb", "a.lan|1|p-stored|s-stored|x-stored"});
        Start();
        ClickRow(0);
        TAccountSettings seen;
        bool stunEnabled = true;
        AnswerDialog({{"UserEdit", "11"}, {"PasswordEdit", "p-new"}}, false, &seen, &stunEnabled);
        QTest::mouseClick(Button("Button3"), Qt::LeftButton);
        // The stored section's values win over section ACCOUNT's; the STUN host shows disabled.
        QCOMPARE(Text(seen), QStringLiteral("a.lan|1|p-stored|s-stored|x-stored"));
        QVERIFY(!stunEnabled);
        QCOMPARE(FLog, QStringList{"Disconnect"}); // not connected again here
        QCOMPARE(Text(FController->Current()), QStringLiteral("a.lan|11|p-new|s-stored|x-stored"));
        QCOMPARE(DiskCurrent(), QStringLiteral("a.lan|11|p-new|s-stored|x-stored"));
        // One edit updates both places, section ACCOUNT and the stored copy, so the two no longer
        // differ.
        QCOMPARE(DiskStored(), (QStringList{"b.lan|2|pb||", "a.lan|11|p-new|s-stored|x-stored"}));
        QCOMPARE(Rows(), (QStringList{"a.lan/11", "b.lan/2"}));
    }

    void Edit_StoredAccountLeavesTheCurrentAlone() {
        WriteFile("a.lan|1|pa", {"b.lan|2|pb|sb|xb"});
        Start();
        ClickRow(1);
        // The empty ProxyEdit clears the proxy; the password and STUN host are not typed and have
        // to survive the edit.
        AnswerDialog({{"ServerEdit", "b2.lan"}, {"ProxyEdit", ""}});
        QTest::mouseClick(Button("Button3"), Qt::LeftButton);
        QCOMPARE(DiskStored(), QStringList{"b2.lan|2|pb|sb|"});
        QCOMPARE(DiskCurrent(), QStringLiteral("a.lan|1|pa||"));
        QCOMPARE(Rows(), (QStringList{"a.lan/1", "b2.lan/2"}));
        QCOMPARE(FLog, QStringList{});
    }

    // "N'accepter que les appels du serveur" is kept per account (ServerOnly=1), shown again
    // when the account is edited, and carried along when the stored list is rewritten; an
    // account that never had it keeps no such key.
    void ServerOnly_KeptPerAccountThroughEditAddAndRemove() {
        WriteFile("a.lan|1|pa", {"a.lan|1|pa", "b.lan|2|pb", "c.lan|3|pc"});
        Start();
        ClickRow(0);
        // Starts ticked, so the check for false proves that the dialog opened with the box clear.
        TAccountSettings seen = Acc("x|x|x|x|x|server-only");
        AnswerDialog({{"ServerOnlyBox", "on"}}, false, &seen);
        QTest::mouseClick(Button("Button3"), Qt::LeftButton);
        QVERIFY(!seen.ServerOnly);
        QCOMPARE(Text(FController->Current()), QStringLiteral("a.lan|1|pa|||server-only"));
        QCOMPARE(DiskCurrent(), QStringLiteral("a.lan|1|pa|||server-only"));
        QCOMPARE(TSettingsFile(Ini(), Key()).ReadString("ACCOUNT", "ServerOnly"), QStringLiteral("1"));
        // ACCOUNT2 is b.lan, which was not edited. An empty string here means that no value was
        // written for it.
        QCOMPARE(TSettingsFile(Ini(), Key()).ReadString("ACCOUNT2", "ServerOnly"), QString());

        AnswerDialog({{"ServerEdit", "d.lan"}, {"UserEdit", "4"}, {"ServerOnlyBox", "on"}});
        QTest::mouseClick(Button("Button2"), Qt::LeftButton);
        ClickRow(1); // b.lan goes: the list is rewritten
        QTest::mouseClick(Button("Button5"), Qt::LeftButton);
        // a.lan and d.lan keep the setting while the sections are renumbered, and c.lan, which
        // moves from ACCOUNT3 to ACCOUNT2, does not pick it up from a neighbour.
        QCOMPARE(DiskStored(), (QStringList{"a.lan|1|pa|||server-only", "c.lan|3|pc||", "d.lan|4||||server-only"}));

        // Shown ticked when edited again, and cleared when unticked.
        ClickRow(0);
        AnswerDialog({{"ServerOnlyBox", "off"}}, false, &seen);
        QTest::mouseClick(Button("Button3"), Qt::LeftButton);
        QVERIFY(seen.ServerOnly);
        QCOMPARE(DiskCurrent(), QStringLiteral("a.lan|1|pa||"));
        // Once the key exists, clearing the box writes 0 and does not take the key out.
        QCOMPARE(TSettingsFile(Ini(), Key()).ReadString("ACCOUNT", "ServerOnly"), QStringLiteral("0"));
    }

    // "Chiffrement du média" is kept per account (MediaEncryption=off|optional|mandatory),
    // shown again when the account is edited and carried along when the stored list is
    // rewritten; left at "Selon l'appelant" it writes no key, and a word the file should not
    // hold reads as that default.
    void MediaEncryption_KeptPerAccountThroughEditAddAndRemove() {
        // b.lan starts with both optional settings, so the rewrites below also show that one does
        // not push out the other.
        WriteFile("a.lan|1|pa", {"a.lan|1|pa", "b.lan|2|pb|||server-only|mandatory", "c.lan|3|pc"});
        Start();
        ClickRow(0);
        TAccountSettings seen = Acc("x|x|x|x|x||off");
        AnswerDialog({{"EncryptionBox", QStringLiteral("Proposé")}}, false, &seen);
        QTest::mouseClick(Button("Button3"), Qt::LeftButton);
        QCOMPARE(seen.MediaEncryption, TMediaEncryption::Default);
        QCOMPARE(Text(FController->Current()), QStringLiteral("a.lan|1|pa||||optional"));
        QCOMPARE(DiskCurrent(), QStringLiteral("a.lan|1|pa||||optional"));
        QCOMPARE(TSettingsFile(Ini(), Key()).ReadString("ACCOUNT", "MediaEncryption"), QStringLiteral("optional"));

        ClickRow(1);
        // Types the server it already has: the account goes through the dialog and back to the
        // file unchanged, which must not lose its encryption.
        AnswerDialog({{"ServerEdit", "b.lan"}}, false, &seen);
        QTest::mouseClick(Button("Button3"), Qt::LeftButton);
        QCOMPARE(seen.MediaEncryption, TMediaEncryption::Mandatory);

        AnswerDialog({{"ServerEdit", "d.lan"}, {"UserEdit", "4"}, {"EncryptionBox", QStringLiteral("Désactivé")}});
        QTest::mouseClick(Button("Button2"), Qt::LeftButton);
        AnswerDialog({{"ServerEdit", "e.lan"}, {"UserEdit", "5"}});
        QTest::mouseClick(Button("Button2"), Qt::LeftButton);
        // The rows are now a, b, c, d and e, so row 2 is c.lan.
        ClickRow(2); // c.lan goes: the list is rewritten
        QTest::mouseClick(Button("Button5"), Qt::LeftButton);
        QCOMPARE(DiskStored(), (QStringList{"a.lan|1|pa||||optional", "b.lan|2|pb|||server-only|mandatory",
                                            "d.lan|4|||||off", "e.lan|5|||"}));
        QFile file(Ini());
        QVERIFY(file.open(QIODevice::ReadOnly));
        // d.lan moves from ACCOUNT4 to ACCOUNT3 and e.lan from ACCOUNT5 to ACCOUNT4. A fifth key
        // would mean that d.lan's old one stayed behind in the section e.lan took over.
        QCOMPARE(file.readAll().count("MediaEncryption="), 4); // ACCOUNT, and ACCOUNT1 to 3; not e.lan

        // Back to the default: a key that was there is emptied, which reads as the default.
        ClickRow(0);
        AnswerDialog({{"EncryptionBox", QStringLiteral("Selon l'appelant")}}, false, &seen);
        QTest::mouseClick(Button("Button3"), Qt::LeftButton);
        QCOMPARE(seen.MediaEncryption, TMediaEncryption::Optional);
        QCOMPARE(DiskCurrent(), QStringLiteral("a.lan|1|pa||"));

        TSettingsFile settings(Ini(), Key());
        // Reading ignores case and surrounding spaces, and an unknown word falls back to the
        // default. ACCOUNT9 exists only in this settings object, which is never saved.
        const QList<std::pair<QString, TMediaEncryption>> words{{"MANDATORY", TMediaEncryption::Mandatory},
                                                                {" off ", TMediaEncryption::Off},
                                                                {"srtp", TMediaEncryption::Default}};
        for (const auto& [word, value] : words) {
            settings.WriteString("ACCOUNT9", "MediaEncryption", word);
            QCOMPARE(TAccountsController::ReadMediaEncryption(settings, "ACCOUNT9"), value);
        }
    }

    // "Transport" and "Autorité de certification" are kept per account (Transport=udp|tcp|tls,
    // CaFile=path), shown again when the account is edited and carried along when the stored
    // list is rewritten; an account left on UDP without a file writes neither key, and a word
    // the file should not hold reads as UDP.
    void Transport_KeptPerAccountThroughEditAddAndRemove() {
        WriteFile("a.lan|1|pa", {"a.lan|1|pa", "b.lan|2|pb|||||tls|/etc/b.pem", "c.lan|3|pc"});
        Start();
        ClickRow(0);
        TAccountSettings seen = Acc("x|x|x|x|x|||tcp|x");
        // TLS is chosen first because the file button is disabled under UDP and a click on it
        // would do nothing.
        AnswerDialog({{"TransportBox", QStringLiteral("TLS (chiffré)")}, {"CaFileButton", "/certs/a.pem"}}, false, &seen);
        QTest::mouseClick(Button("Button3"), Qt::LeftButton);
        QCOMPARE(Text(seen), QStringLiteral("a.lan|1|pa||"));
        QCOMPARE(Text(FController->Current()), QStringLiteral("a.lan|1|pa|||||tls|/certs/a.pem"));
        QCOMPARE(DiskCurrent(), QStringLiteral("a.lan|1|pa|||||tls|/certs/a.pem"));
        QCOMPARE(TSettingsFile(Ini(), Key()).ReadString("ACCOUNT", "Transport"), QStringLiteral("tls"));

        ClickRow(1);
        AnswerDialog({{"ServerEdit", "b.lan"}}, false, &seen);
        QTest::mouseClick(Button("Button3"), Qt::LeftButton);
        // The transport and file passed through the dialog untouched, although only the server was
        // typed.
        QCOMPARE(Text(seen), QStringLiteral("b.lan|2|pb|||||tls|/etc/b.pem"));

        AnswerDialog({{"ServerEdit", "d.lan"}, {"UserEdit", "4"}, {"TransportBox", QStringLiteral("TCP")}});
        QTest::mouseClick(Button("Button2"), Qt::LeftButton);
        AnswerDialog({{"ServerEdit", "e.lan"}, {"UserEdit", "5"}});
        QTest::mouseClick(Button("Button2"), Qt::LeftButton);
        ClickRow(2); // c.lan goes: the list is rewritten
        QTest::mouseClick(Button("Button5"), Qt::LeftButton);
        QCOMPARE(DiskStored(), (QStringList{"a.lan|1|pa|||||tls|/certs/a.pem", "b.lan|2|pb|||||tls|/etc/b.pem",
                                            "d.lan|4||||||tcp", "e.lan|5|||"}));
        QFile file(Ini());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        QCOMPARE(text.count("Transport="), 4); // ACCOUNT, and ACCOUNT1 to 3; not e.lan
        // d.lan uses TCP without an authority file, so it adds to the Transport count but not to
        // this one.
        QCOMPARE(text.count("CaFile="), 3);    // ACCOUNT, ACCOUNT1 and 2

        // Back to UDP: the key follows, and the file stays for a return to TLS; emptied while
        // TLS is chosen, it is emptied in the file.
        ClickRow(0);
        AnswerDialog({{"TransportBox", QStringLiteral("UDP")}}, false, &seen);
        QTest::mouseClick(Button("Button3"), Qt::LeftButton);
        QCOMPARE(DiskCurrent(), QStringLiteral("a.lan|1|pa||||||/certs/a.pem"));
        QCOMPARE(TSettingsFile(Ini(), Key()).ReadString("ACCOUNT", "Transport"), QStringLiteral("udp"));
        // The row is not clicked again: the edit above left a.lan selected. TLS again comes first,
        // this time so that the file field is enabled and can be emptied.
        AnswerDialog({{"TransportBox", QStringLiteral("TLS (chiffré)")}, {"CaFileEdit", ""}}, false, &seen);
        QTest::mouseClick(Button("Button3"), Qt::LeftButton);
        QCOMPARE(Text(seen), QStringLiteral("a.lan|1|pa||||||/certs/a.pem"));
        QCOMPARE(DiskCurrent(), QStringLiteral("a.lan|1|pa|||||tls"));

        TSettingsFile settings(Ini(), Key());
        // As with encryption, case and surrounding spaces do not matter. Both an unknown word and
        // an empty value give UDP, so a damaged key never stops an account from loading.
        const QList<std::pair<QString, TSipTransport>> words{
            {"TLS", TSipTransport::Tls}, {" tcp ", TSipTransport::Tcp}, {"sctp", TSipTransport::Udp}, {"", TSipTransport::Udp}};
        for (const auto& [word, value] : words) {
            settings.WriteString("ACCOUNT9", "Transport", word);
            QCOMPARE(TAccountsController::ReadTransport(settings, "ACCOUNT9"), value);
        }
    }

    // The authority file is TLS's alone: its field and "…" button are enabled only while TLS
    // is chosen, and a cancelled file chooser leaves the field as it was.
    void Dialog_AuthorityFileFollowsTheTransport_data() {
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("choose"); // transport picked in the dialog; empty: none
        QTest::addColumn<QString>("chosen"); // the file chooser's answer
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("expected");
        // The chooser's answer replaces the old path.
        QTest::newRow("TLS account") << "s|u||||||tls|/old.pem" << "" << "/new.pem" << true << "s|u||||||tls|/new.pem";
        QTest::newRow("chooser cancelled") << "s|u||||||tls|/old.pem" << "" << "" << true << "s|u||||||tls|/old.pem";
        // The button is disabled, so the click asks nothing and the stored path remains, ready for
        // a return to TLS.
        QTest::newRow("UDP account") << "s|u|||||||/old.pem" << "" << "/new.pem" << false << "s|u|||||||/old.pem";
        QTest::newRow("TCP account") << "s|u||||||tcp" << "" << "/new.pem" << false << "s|u||||||tcp";
        QTest::newRow("TLS chosen") << "s|u" << "TLS (chiffré)" << "/new.pem" << true << "s|u||||||tls|/new.pem";
        // Leaving TLS disables the field but does not clear it: /old.pem is still part of the
        // account.
        QTest::newRow("TLS left") << "s|u||||||tls|/old.pem" << "TCP" << "/new.pem" << false << "s|u||||||tcp|/old.pem";
    }
    void Dialog_AuthorityFileFollowsTheTransport() {
        QFETCH(QString, account);
        QFETCH(QString, choose);
        QFETCH(QString, chosen);
        QFETCH(bool, enabled);
        QFETCH(QString, expected);
        // The dialog is tested alone, without a controller or a settings file.
        TRegistrationForm dialog;
        QStringList asked;
        dialog.SetChooseFile([&](QWidget*, const QString& current) {
            asked << current;
            return chosen;
        });
        dialog.SetAccount(Acc(account));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        if (!choose.isEmpty())
            dialog.findChild<QComboBox*>("TransportBox")->setCurrentText(choose);
        auto* edit = dialog.findChild<QLineEdit*>("CaFileEdit");
        auto* button = dialog.findChild<QToolButton*>("CaFileButton");
        QCOMPARE(edit->isEnabled(), enabled);
        QCOMPARE(button->isEnabled(), enabled);
        QTest::mouseClick(button, Qt::LeftButton);
        // The chooser is handed the path now in the field. For "TLS chosen" that path is empty, so
        // the list holds one empty string, which differs from the empty list of a chooser never
        // asked.
        QCOMPARE(asked, enabled ? QStringList{Acc(account).CaFile} : QStringList{});
        QCOMPARE(Text(dialog.Account()), expected);
    }

    void Edit_CancelledChangesNothing() {
        WriteFile("a.lan|1|pa", {"b.lan|2|pb"});
        Start();
        ClickRow(0);
        // The typed server is thrown away with the dialog, and cancelling does not even disconnect
        // the current account.
        AnswerDialog({{"ServerEdit", "zzz"}}, /*cancel*/ true);
        QTest::mouseClick(Button("Button3"), Qt::LeftButton);
        QCOMPARE(Rows(), (QStringList{"a.lan/1", "b.lan/2"}));
        QCOMPARE(DiskCurrent(), QStringLiteral("a.lan|1|pa||"));
        QCOMPARE(FLog, QStringList{});
    }

    void LostKey_RemoveAndCloseKeepTheStoredPasswords() {
        WriteFile("a.lan|1|pa", {"a.lan|1|pa", "b.lan|2|pb", "c.lan|3|pc"});
        FStartKey = FDir.filePath("lost/secret.key"); // the key file is gone (another machine, say)
        Start();
        // Without the right key the password cannot be read and shows as empty, so writing it back
        // as shown would destroy the stored one.
        QCOMPARE(FController->Current().Password, QString());
        ClickRow(1);
        QTest::mouseClick(Button("Button5"), Qt::LeftButton);
        // Saves the current account while its password reads as empty, the moment at which the one
        // in the file could be blanked.
        FController->SaveSettings();
        QVERIFY(FSettings->Save());
        // With the right key everything still opens: the passwords moved, none was blanked.
        QCOMPARE(DiskStored(), (QStringList{"a.lan|1|pa||", "c.lan|3|pc||"}));
        QCOMPARE(DiskCurrent(), QStringLiteral("a.lan|1|pa||"));
    }

    void Selection_StoredAccountBecomesCurrentAndConnects() {
        WriteFile("a.lan|1|pa", {"b.lan|2|pb|sb|xb"});
        FHandle = std::pair(QStringLiteral("a.lan"), QStringLiteral("1"));
        Start();
        ClickRow(1);
        QTest::mouseClick(Button("Button1"), Qt::LeftButton);
        // The account in use is let go completely, connection first and registration second,
        // before the new one is connected.
        QCOMPARE(FLog, (QStringList{"Disconnect", "Unregister", "Connect b.lan/2"}));
        QCOMPARE(DiskCurrent(), QStringLiteral("b.lan|2|pb|sb|xb"));
        // a.lan keeps its row for this session although b.lan has replaced it in section ACCOUNT
        // and the list never held it.
        QCOMPARE(Rows(), (QStringList{"a.lan/1", "b.lan/2"}));
    }

    void Selection_CurrentRowUnregistersAndConnectsAgain() {
        WriteFile("a.lan:5070|1|pa", {"b.lan|2|pb"});
        // The handle's domain carries no port, so the row is not the handle's.
        FHandle = std::pair(QStringLiteral("a.lan"), QStringLiteral("1"));
        Start();
        ClickRow(0);
        QTest::mouseClick(Button("Button1"), Qt::LeftButton);
        // The row is already the current account, so there is no Disconnect; the handle is
        // unregistered and the same account connected anew.
        QCOMPARE(FLog, (QStringList{"Unregister", "Connect a.lan:5070/1"}));
        QCOMPARE(DiskCurrent(), QStringLiteral("a.lan:5070|1|pa||"));
    }

    void Selection_RowNotStoredTakesEmptyDetails() {
        // A row of the current account that the file no longer has (edited by hand meanwhile).
        WriteFile("a.lan|1|pa|sa|xa", {});
        Start();
        {
            // A second settings object changes the file behind the controller's back. After that
            // no section holds a.lan/1, although its row is still shown.
            TSettingsFile other(Ini(), Key());
            other.WriteString("ACCOUNT", "Server", "elsewhere.lan");
            QVERIFY(other.Save());
        }
        ClickRow(0);
        QTest::mouseClick(Button("Button1"), Qt::LeftButton);
        QCOMPARE(FLog, (QStringList{"Disconnect", "Connect a.lan/1"}));
        // The selection goes by the file and not by what Start loaded: the server and user come
        // from the row, and the password, STUN host and proxy are empty. No handle was set, so the
        // log above has no Unregister.
        QCOMPARE(DiskCurrent(), QStringLiteral("a.lan|1|||"));
    }
};

// Supplies main with a QApplication and runs the private slots as tests. The moc file has to be
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(AccountsTest)
#include "AccountsTest.moc"
