// The state file of the windows' option controls: the value format of each kind, the
// underscore rule for saving, the switches, and what a damaged or hand-edited file does.
#include "app/CheckListBox.h"
#include "app/Form1.h"
#include "app/Form2.h"
#include "app/Form4.h"
#include "app/FormState.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QVBoxLayout>

#include <memory>

using namespace talvo;

namespace {

// A window with one control of every kind, each named with an underscore, and a slider
// without one.
struct TWindow {
    // Owns everything below it. The layout makes each control a child of this widget and the state
    // object is a child too, so the raw pointers are valid for as long as the TWindow lives and
    // must not be deleted separately.
    std::unique_ptr<QWidget> Window = std::make_unique<QWidget>();
    QLineEdit* Edit;
    QDateTimeEdit* Date;
    QCheckBox* Check;
    QRadioButton* Radio;
    QSpinBox* Spin;
    QPlainTextEdit* Memo;
    QTextEdit* Rich;
    QComboBox* Combo;
    QListWidget* List;
    TCheckListBox* CheckList;
    QTableWidget* Grid;
    QSlider* Slider;
    // The only control named without an underscore. The tests use it to show what is read from the
    // file but not written to it.
    QSlider* TrackBar1;
    TFormState* State;

    // Builds the controls with their default contents; nothing is read from the state file until a
    // test calls Loaded(). With allKinds false the state keeps its default switches, which leave
    // out sliders, lists, text areas and grids.
    TWindow(const QString& name, const QString& stateFile, bool allKinds = true) {
        Window->setObjectName(name);
        auto* layout = new QVBoxLayout(Window.get());
        // Names the control and puts it in the layout, which reparents it to Window. The object
        // name matters because it becomes the key or part of the section name in the file. The
        // pointer comes back with its own type, so the members can be assigned directly.
        auto add = [&](auto* w, const char* objectName) {
            w->setObjectName(QString::fromLatin1(objectName));
            layout->addWidget(w);
            return w;
        };
        Edit = add(new QLineEdit, "adresse_tlv");
        Date = add(new QDateTimeEdit, "date_rdv");
        Check = add(new QCheckBox, "journal_eve");
        Radio = add(new QRadioButton, "choix_un");
        // Auto-exclusive radio buttons under one parent uncheck each other. With this off, the
        // button keeps its state independently, like a check box.
        Radio->setAutoExclusive(false);
        Spin = add(new QSpinBox, "Spin_avant");
        // A QSpinBox accepts 0 to 99 by default, so the -250 from Fill() would be clamped to 0
        // before it could be saved.
        Spin->setRange(-100000, 100000);
        Memo = add(new QPlainTextEdit, "notes_memo");
        Rich = add(new QTextEdit, "notes_riches");
        Combo = add(new QComboBox, "liste_deroulante");
        List = add(new QListWidget, "liste_simple");
        CheckList = add(new TCheckListBox, "liste_cochee");
        Grid = add(new QTableWidget, "grille_notes");
        Slider = add(new QSlider, "curseur_niveau");
        // The default maximum of a QSlider is 99; without the wider range the 200 and 150 set in
        // Fill() would both be cut to 99.
        Slider->setRange(0, 255);
        TrackBar1 = add(new QSlider, "TrackBar1");
        TrackBar1->setRange(0, 255);
        State = new TFormState(Window.get(), stateFile);
        // Turns on every kind, including those that are off by default, so one window can exercise
        // all the formats.
        if (allKinds)
            for (int k = 0; k < TFormState::KindCount; ++k)
                State->SetSaves(TFormState::TKind(k), true);
    }

    // Gives every control a value different from its initial one, so that a value read back cannot
    // be mistaken for a default. Only the widgets change; the test calls Save() itself.
    void Fill() {
        Edit->setText(QStringLiteral("http://192.168.1.10"));
        Date->setDateTime(QDateTime(QDate(2024, 1, 5), QTime(9, 30, 15)));
        Check->setChecked(true);
        Radio->setChecked(true);
        Spin->setValue(-250);
        Memo->setPlainText(QStringLiteral("premier\nsecond"));
        Rich->setPlainText(QStringLiteral("riche"));
        Combo->addItems({QStringLiteral("un"), QStringLiteral("deux"), QStringLiteral("trois")});
        // Needs the three items to be present already: index 2 is out of range for an empty box.
        Combo->setCurrentIndex(2);
        List->addItems({QStringLiteral("a"), QStringLiteral("b")});
        // States explicitly that no row is current, which must appear in the file as ItemIndex=-1
        // rather than be left out.
        List->setCurrentRow(-1);
        CheckList->AddItem(QStringLiteral("x"));
        CheckList->AddItem(QStringLiteral("y"))->setCheckState(Qt::Checked);
        CheckList->setCurrentRow(1);
        // The size comes before the cells, because QTableWidget ignores setItem() for a position
        // outside its current rows and columns.
        Grid->setColumnCount(3);
        Grid->setRowCount(2);
        Grid->setItem(0, 0, new QTableWidgetItem(QStringLiteral("A")));
        // setItem() takes row then column, while the file's keys put the column first: row 1,
        // column 2 is written as C2L1.
        Grid->setItem(1, 2, new QTableWidgetItem(QStringLiteral("z z")));
        Grid->setItem(0, 1, new QTableWidgetItem(QStringLiteral("   ")));
        Grid->setCurrentCell(1, 2);
        // A dynamic property on the grid; the state file carries it as the TAG key.
        Grid->setProperty("tag", 7);
        Slider->setValue(200);
        TrackBar1->setValue(150);
    }
};

// Returns the lines that are not empty, with either line ending. A file that cannot be opened
// gives an empty list, so a check that something is absent also passes when there is no file at
// all.
QStringList Lines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QRegularExpression("\r?\n"), Qt::SkipEmptyParts);
}

// The lines of one section, between its header and the next.
QStringList Section(const QString& path, const QString& name) {
    QStringList lines;
    bool inside = false;
    for (const QString& line : Lines(path)) {
        if (line.startsWith(u'[')) {
            // Compares the whole header, letter case included, so asking for Form9 does not also
            // collect Form9notes_memo, whose name merely starts the same way.
            inside = line == u'[' + name + u']';
            continue;
        }
        // Drops comment lines, so the expected lists hold keys only.
        if (inside && !line.startsWith(u';'))
            lines << line;
    }
    return lines;
}

// Replaces the file's whole content. The QFile closes on return, so the bytes are on disk before a
// state reads them. A failing QVERIFY records the failure but returns only from this helper; the
// calling test carries on.
void Write(const QString& path, const QByteArray& text) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text);
}

} // namespace

// Each test works on a state file in its own temporary directory, so no test depends on what
// another saved. The usual course is to write a file or Save() one window, then call Loaded() on a
// fresh window with the same name, since the name selects the section.
class FormStateTest : public QObject {
    Q_OBJECT
private slots:
    void EveryKindIsWrittenInItsFormat() {
        QTemporaryDir dir;
        const QString path = dir.filePath(TFormState::FileName());
        TWindow form("Form9", path);
        form.Fill();
        QVERIFY(form.State->Save());

        // Controls with a single value share the section named after the window, in the order in
        // which they were created. The comparison is exact, so it also shows that TrackBar1 is
        // absent although its kind is switched on.
        QCOMPARE(Section(path, "Form9"), (QStringList{
            "adresse_tlv=http://192.168.1.10", "date_rdv=2024-01-05 09:30:15", "journal_eve=1", "choix_un=1",
            "Spin_avant=-250", "curseur_niveau=200"}));
        // Controls with several lines get a section of their own, named by joining window name and
        // control name with nothing between. Lines are numbered from L0, and a text area has an
        // ItemIndex as a list does.
        QCOMPARE(Section(path, "Form9notes_memo"), (QStringList{"L0=premier", "L1=second", "ItemIndex=0"}));
        QCOMPARE(Section(path, "Form9notes_riches"), (QStringList{"L0=riche", "ItemIndex=0"}));
        QCOMPARE(Section(path, "Form9liste_deroulante"), (QStringList{"L0=un", "L1=deux", "L2=trois", "ItemIndex=2"}));
        QCOMPARE(Section(path, "Form9liste_simple"), (QStringList{"L0=a", "L1=b", "ItemIndex=-1"}));
        QCOMPARE(Section(path, "Form9liste_cochee"), (QStringList{"L0=x", "L1=y", "ItemIndex=1"}));
        // Check marks live in a further section with the suffix Checked, whose Lk belongs to item
        // Lk of the list: L1=1 means that "y" is ticked.
        QCOMPARE(Section(path, "Form9liste_cocheeChecked"), (QStringList{"L0=0", "L1=1"}));
        // The blank cell (0,1) is not written.
        QCOMPARE(Section(path, "Form9grille_notes"), (QStringList{
            "COLCOUNT=3", "ROWCOUNT=2", "COL=2", "ROW=1", "TAG=7", "C0L0=A", "C2L1=z z"}));
    }

    void EveryKindIsReadBack() {
        QTemporaryDir dir;
        const QString path = dir.filePath(TFormState::FileName());
        {
            // The block destroys this window before the second one is built, so the values checked
            // below can only have travelled through the file.
            TWindow form("Form9", path);
            form.Fill();
            QVERIFY(form.State->Save());
        }
        TWindow form("Form9", path);
        // Contents that exist before loading must be replaced, not added to: the box must end with
        // 3 items rather than 4, and the 1 by 1 grid must grow to 3 columns and 2 rows with "A" in
        // place of "design".
        form.Combo->addItems({QStringLiteral("design")});
        form.Grid->setColumnCount(1);
        form.Grid->setRowCount(1);
        form.Grid->setItem(0, 0, new QTableWidgetItem(QStringLiteral("design")));
        form.State->Loaded();

        QCOMPARE(form.Edit->text(), QStringLiteral("http://192.168.1.10"));
        QCOMPARE(form.Date->dateTime(), QDateTime(QDate(2024, 1, 5), QTime(9, 30, 15)));
        QVERIFY(form.Check->isChecked());
        QVERIFY(form.Radio->isChecked());
        QCOMPARE(form.Spin->value(), -250);
        QCOMPARE(form.Memo->toPlainText(), QStringLiteral("premier\nsecond"));
        QCOMPARE(form.Rich->toPlainText(), QStringLiteral("riche"));
        QCOMPARE(form.Combo->count(), 3);
        QCOMPARE(form.Combo->currentText(), QStringLiteral("trois"));
        QCOMPARE(form.List->count(), 2);
        QCOMPARE(form.List->currentRow(), -1);
        QCOMPARE(form.CheckList->count(), 2);
        QCOMPARE(form.CheckList->currentRow(), 1);
        QCOMPARE(form.CheckList->item(0)->checkState(), Qt::Unchecked);
        QCOMPARE(form.CheckList->item(1)->checkState(), Qt::Checked);
        QCOMPARE(form.Grid->columnCount(), 3);
        QCOMPARE(form.Grid->rowCount(), 2);
        QCOMPARE(form.Grid->item(0, 0)->text(), QStringLiteral("A"));
        // A blank cell has no key in the file, so after loading it may have no item at all. The
        // null check must come first.
        QVERIFY(!form.Grid->item(0, 1) || form.Grid->item(0, 1)->text().isEmpty());
        QCOMPARE(form.Grid->item(1, 2)->text(), QStringLiteral("z z"));
        QCOMPARE(form.Grid->currentRow(), 1);
        QCOMPARE(form.Grid->currentColumn(), 2);
        QCOMPARE(form.Grid->property("tag").toInt(), 7);
        QCOMPARE(form.Slider->value(), 200);
        QCOMPARE(form.TrackBar1->value(), 0); // never written: no underscore
    }

    void OnlyNamesWithAnUnderscoreAreSavedButAnyKeyIsRestored() {
        QTemporaryDir dir;
        const QString path = dir.filePath(TFormState::FileName());
        TWindow form("Form4", path);
        form.TrackBar1->setValue(150);
        // All kinds are switched on here, so only the missing underscore can keep the slider out
        // of the file.
        QVERIFY(form.State->Save());
        QVERIFY(!Lines(path).join('\n').contains("TrackBar1", Qt::CaseInsensitive));

        // A key added by hand, letter case aside, is honoured.
        Write(path, "[form4]\ntrackbar1=180\n");
        // The slider still stands at 150, so 180 must come from the file, whose section and key
        // are both in lower case while the window is Form4 and the control TrackBar1.
        form.State->Loaded();
        QCOMPARE(form.TrackBar1->value(), 180);
    }

    void DefaultSwitchesCoverTheSimpleKinds() {
        QTemporaryDir dir;
        const QString path = dir.filePath(TFormState::FileName());
        TWindow form("Form1", path, /*allKinds=*/false);
        const QList<TFormState::TKind> on{TFormState::Edit, TFormState::DateTimePicker, TFormState::CheckBox,
                                          TFormState::RadioButton, TFormState::SpinEdit};
        // Goes through every kind, so a kind added later fails here if it is on by default without
        // being added to the list above.
        for (int k = 0; k < TFormState::KindCount; ++k)
            QCOMPARE(form.State->Saves(TFormState::TKind(k)), on.contains(TFormState::TKind(k)));

        // Set before saving: the expected section below then lacks date_rdv although Fill()
        // changes the date. curseur_niveau is missing as well, because sliders are off by default.
        form.State->SetSaves(TFormState::DateTimePicker, false);
        form.Fill();
        QVERIFY(form.State->Save());
        QCOMPARE(Section(path, "Form1"), (QStringList{"adresse_tlv=http://192.168.1.10", "journal_eve=1", "choix_un=1", "Spin_avant=-250"}));
        // A single header means that the lists, text areas and grid, filled but switched off,
        // wrote no sections of their own.
        QCOMPARE(Lines(path).filter(QRegularExpression("^\\[")).size(), 1);

        // A switched-off kind is not restored either.
        Write(path, "[Form1]\ncurseur_niveau=99\ndate_rdv=2020-02-02 02:02:02\nSpin_avant=5\n");
        TWindow again("Form1", path, false);
        // The switches belong to the state object and are not kept in the file, so a new window
        // needs this one turned off again.
        again.State->SetSaves(TFormState::DateTimePicker, false);
        const QDateTime design = again.Date->dateTime();
        again.State->Loaded();
        // The file says 99, but the slider's kind is off and it keeps its initial 0. The spin box
        // below, whose kind is on, does take its 5 from the same section.
        QCOMPARE(again.Slider->value(), 0);
        QCOMPARE(again.Date->dateTime(), design);
        QCOMPARE(again.Spin->value(), 5);
    }

    // Each row gives one raw text that is written to four controls at once, with the check state
    // and the number it must produce. The number is the one expected from the spin box; the slider
    // and the date are derived in the test.
    void ValuesThatDoNotConvert_data() {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("checked");
        QTest::addColumn<int>("number");
        QTest::newRow("zero") << QByteArray("0") << false << 0;
        QTest::newRow("one") << QByteArray("1") << true << 1;
        // Anything other than zero ticks the box, negative numbers included.
        QTest::newRow("any other number") << QByteArray("-3") << true << -3;
        QTest::newRow("blanks around") << QByteArray(" 0 ") << false << 0;
        // Text that is no number counts as 0 for the numeric controls but ticks the check box, so
        // the box cannot simply test the converted number. The empty value in the next row behaves
        // the same way.
        QTest::newRow("not a number") << QByteArray("oui") << true << 0;
        QTest::newRow("empty") << QByteArray("") << true << 0;
    }
    void ValuesThatDoNotConvert() {
        QFETCH(QByteArray, value);
        QFETCH(bool, checked);
        QFETCH(int, number);
        QTemporaryDir dir;
        const QString path = dir.filePath(TFormState::FileName());
        Write(path, "[Form9]\njournal_eve=" + value + "\nSpin_avant=" + value + "\ncurseur_niveau=" + value +
                    "\ndate_rdv=" + value + "\n");
        TWindow form("Form9", path);
        // Starts the box in the opposite state and the numbers at 77, which no row expects. A
        // control that loading skipped therefore fails the test.
        form.Check->setChecked(!checked);
        form.Spin->setValue(77);
        form.Slider->setValue(77);
        const QDateTime design = form.Date->dateTime();
        form.State->Loaded();
        QCOMPARE(form.Check->isChecked(), checked);
        QCOMPARE(form.Spin->value(), number);
        // The slider's range starts at 0, so -3 ends up as 0, while the spin box accepts it as it
        // is.
        QCOMPARE(form.Slider->value(), std::max(number, 0));
        // None of the texts is a date in the file's format, and an unreadable date leaves the
        // control unchanged instead of resetting it.
        QCOMPARE(form.Date->dateTime(), design);
    }

    void AnItemIndexBeyondTheItemsSelectsNothing() {
        QTemporaryDir dir;
        const QString path = dir.filePath(TFormState::FileName());
        // Valid indexes for two items are 0 and 1, so ItemIndex=2 is the first one out of range.
        // In the check list, L3 follows a gap at L2 and must not be read, and the mark L2=1 has no
        // item to belong to.
        Write(path, "[Form9liste_deroulante]\nL0=un\nL1=deux\nItemIndex=2\n"
                    "[Form9liste_simple]\nL0=a\nItemIndex=5\n"
                    "[Form9liste_cochee]\nL0=x\nL1=y\nL3=skipped\nItemIndex=1\n"
                    "[Form9liste_cocheeChecked]\nL0=1\nL1=oui\nL2=1\n");
        TWindow form("Form9", path);
        form.Combo->addItems({QStringLiteral("design")});
        // Makes an item current first, so that -1 afterwards shows the selection was cleared and
        // not merely left unset.
        form.Combo->setCurrentIndex(0);
        form.State->Loaded();
        QCOMPARE(form.Combo->count(), 2);
        QCOMPARE(form.Combo->currentIndex(), -1);
        QCOMPARE(form.List->count(), 1);
        QCOMPARE(form.List->currentRow(), -1);
        // Items stop at the first missing key; marks that are not numbers are off.
        QCOMPARE(form.CheckList->count(), 2);
        QCOMPARE(form.CheckList->currentRow(), 1);
        QCOMPARE(form.CheckList->item(0)->checkState(), Qt::Checked);
        // The mark was "oui". Here text that is no number means off, the opposite of a plain check
        // box, which the same text ticks.
        QCOMPARE(form.CheckList->item(1)->checkState(), Qt::Unchecked);
    }

    void BlankGridCellsLoseTheirOldKeys() {
        QTemporaryDir dir;
        const QString path = dir.filePath(TFormState::FileName());
        Write(path, "[Form9grille_notes]\nCOLCOUNT=2\nROWCOUNT=1\nC0L0=old\nC1L0=kept\n");
        TWindow form("Form9", path);
        form.State->Loaded();
        QCOMPARE(form.Grid->item(0, 0)->text(), QStringLiteral("old"));
        // Blanks and a tab count as empty. The cell is changed only after loading, while its old
        // key is still in the file.
        form.Grid->item(0, 0)->setText(QStringLiteral(" \t "));
        QVERIFY(form.State->Save());
        // C0L0 must be removed, otherwise the next load would bring "old" back. With no current
        // cell COL and ROW are -1, and without a tag property TAG is 0. The cell keys come after
        // these.
        QCOMPARE(Section(path, "Form9grille_notes"), (QStringList{"COLCOUNT=2", "ROWCOUNT=1", "COL=-1", "ROW=-1", "TAG=0", "C1L0=kept"}));
    }

    void AGridWithoutSizeOrOfAbsurdSizeIsLeftAlone() {
        QTemporaryDir dir;
        const QString path = dir.filePath(TFormState::FileName());
        // The first section lacks COLCOUNT, so its ROWCOUNT and its cell must be ignored too. The
        // second asks for 100000000 by 100000000, or 10^16 cells, which could not be allocated. In
        // both cases the grid must stay 1 by 1.
        for (const QByteArray& section : {QByteArray("ROWCOUNT=2\nC0L0=x\n"), QByteArray("COLCOUNT=100000000\nROWCOUNT=100000000\n")}) {
            Write(path, "[Form9grille_notes]\n" + section);
            TWindow form("Form9", path);
            form.Grid->setColumnCount(1);
            form.Grid->setRowCount(1);
            form.State->Loaded();
            QCOMPARE(form.Grid->columnCount(), 1);
            QCOMPARE(form.Grid->rowCount(), 1);
        }
    }

    void SavingKeepsTheRestOfTheFile() {
        QTemporaryDir dir;
        const QString path = dir.filePath(TFormState::FileName());
        // Holds a section of no known window, an old value that will be replaced, and a key Save()
        // does not write itself because its name has no underscore.
        Write(path, "[Autre]\ncle=valeur\n[Form9]\nadresse_tlv=old\nTrackBar1=12\n");
        TWindow form("Form9", path, false);
        form.Edit->setText(QStringLiteral("new"));
        QVERIFY(form.State->Save());
        QCOMPARE(Section(path, "Autre"), QStringList{"cle=valeur"});
        const QStringList own = Section(path, "Form9");
        QVERIFY(own.contains("adresse_tlv=new"));
        QVERIFY(own.contains("TrackBar1=12"));
        // The new value takes the place of the old one; a second adresse_tlv line next to the
        // first would leave it open which one counts.
        QVERIFY(!own.contains("adresse_tlv=old"));
    }

    void ALineEndInAValueCannotAddAKey() {
        QTemporaryDir dir;
        const QString path = dir.filePath(TFormState::FileName());
        TWindow form("Form9", path, false);
        // Written as it stands, this value would open a [Form4] section and set reconnexion_tlv
        // there, an option that belongs to another window.
        form.Edit->setText(QStringLiteral("x\r\n[Form4]\nreconnexion_tlv=1"));
        QVERIFY(form.State->Save());
        QCOMPARE(Lines(path).filter(QRegularExpression("^\\[")).size(), 1);
        TWindow again("Form9", path, false);
        again.State->Loaded();
        // Each line-end character becomes one blank: the CR LF pair after "x" gives two, the
        // single LF after the bracket gives one. The rest of the text survives.
        QCOMPARE(again.Edit->text(), QStringLiteral("x  [Form4] reconnexion_tlv=1"));
    }

    void AFileThatCannotBeReadIsNeverReplaced() {
        QTemporaryDir dir;
        const QString path = dir.filePath(TFormState::FileName());
        // A directory in its place cannot be read.
        QVERIFY(QDir(dir.path()).mkdir(TFormState::FileName()));
        TWindow form("Form9", path, false);
        QString error;
        // Save() must report the failure through both its result and the error text, and must
        // leave what stands at the path in place.
        QVERIFY(!form.State->Save(&error));
        QVERIFY(!error.isEmpty());
        QVERIFY(QFileInfo(path).isDir());
    }

    // Every window carrying a state is saved and restored, each under its own name and with its
    // own switches, and a window parented to another keeps its controls to itself.
    void EveryWindowWithAStateTakesPart() {
        QTemporaryDir dir;
        const QString path = dir.filePath(TFormState::FileName());
        QWidget main;
        main.setObjectName(QStringLiteral("MainForm"));
        auto* mainEdit = new QLineEdit(&main);
        mainEdit->setObjectName(QStringLiteral("numero_principal"));
        new TFormState(&main, path);

        // A window of its own on screen, yet still a child object of main. A plain search through
        // main's children would also find journal_eve and write it under MainForm.
        auto* form2 = new QWidget(&main, Qt::Window);
        form2->setObjectName(QStringLiteral("Form2"));
        auto* journal = new QCheckBox(form2);
        journal->setObjectName(QStringLiteral("journal_eve"));
        new TFormState(form2, path);

        QWidget form3; // no state: never saved
        form3.setObjectName(QStringLiteral("Form3"));
        auto* other = new QLineEdit(&form3);
        other->setObjectName(QStringLiteral("autre_champ"));
        other->setText(QStringLiteral("x"));

        mainEdit->setText(QStringLiteral("0612"));
        journal->setChecked(true);
        // One state's Save() covers every window that has a state, so Form2 is written without
        // being called.
        QVERIFY(main.findChild<TFormState*>()->Save());
        QCOMPARE(Section(path, "MainForm"), QStringList{"numero_principal=0612"});
        QCOMPARE(Section(path, "Form2"), QStringList{"journal_eve=1"});
        QVERIFY(Section(path, "Form3").isEmpty());

        mainEdit->clear();
        journal->setChecked(false);
        // Loading works the same way: the call on form2's state also has to bring back the text of
        // the main window, cleared just above.
        form2->findChild<TFormState*>()->Loaded();
        QCOMPARE(mainEdit->text(), QStringLiteral("0612"));
        QVERIFY(journal->isChecked());
    }

    // The application's option windows: what the file holds after a run, and the next run
    // shows it again.
    void TheOptionWindowsKeepTheirOptions() {
        QTemporaryDir dir;
        const QString path = dir.filePath(TFormState::FileName());
        // Builds a complete set of windows on the same file, once for each simulated run. The
        // tuple hands ownership to the caller, so the first set is gone when its block ends.
        auto windows = [&] {
            auto form1 = std::make_unique<TForm1>();
            (new TFormState(form1.get(), path))->SetSaves(TFormState::DateTimePicker, false);
            auto form2 = std::make_unique<TForm2>(TEventJournal(dir.path()));
            new TFormState(form2.get(), path);
            auto form4 = std::make_unique<TForm4>();
            new TFormState(form4.get(), path);
            return std::make_tuple(std::move(form1), std::move(form2), std::move(form4));
        };
        {
            auto [form1, form2, form4] = windows();
            form1->findChild<QLineEdit*>("adresse_tlv")->setText(QStringLiteral("http://192.168.1.20"));
            form1->findChild<QCheckBox*>("acces_agenda")->setChecked(true);
            form1->findChild<QSpinBox*>("Spin_avant")->setValue(2500);
            form1->findChild<QLineEdit*>("cacher_num")->setText(QStringLiteral("#31#"));
            form2->findChild<QCheckBox*>("journal_eve")->setChecked(true);
            form4->findChild<QSpinBox*>("reconnexion_tlv")->setValue(60);
            form4->findChild<QSlider*>("TrackBar1")->setValue(200);
            // This form takes the path and the windows explicitly; the three have no common
            // parent.
            QVERIFY(TFormState::Save(path, {form1.get(), form2.get(), form4.get()}));
        }
        QStringList form1Keys = Section(path, "Form1");
        // Sorting makes the check independent of the order of the controls in the form. Capitals
        // sort before small letters, hence Check_base_sda first and acces_agenda after Spin_avant.
        form1Keys.sort();
        QCOMPARE(form1Keys, (QStringList{"Check_base_sda=0", "Code_affaire=0", "Spin_avant=2500", "acces_agenda=1",
                                         "adresse_tlv=http://192.168.1.20", "cacher_num=#31#", "masquer_num=0"}));
        // An unticked box is written as 0 rather than left out, so the file can also switch an
        // option off.
        QCOMPARE(Section(path, "Form2"), (QStringList{"aff_eve=0", "journal_eve=1"}));
        // TrackBar1 was moved to 200 but has no underscore in its name, so only the reconnection
        // time is kept.
        QCOMPARE(Section(path, "Form4"), QStringList{"reconnexion_tlv=60"});
        QCOMPARE(Lines(path).filter(QRegularExpression("^\\[")).size(), 3);

        auto [form1, form2, form4] = windows();
        form1->findChild<TFormState*>()->Loaded();
        form2->findChild<TFormState*>()->Loaded();
        form4->findChild<TFormState*>()->Loaded();
        // Reads through the windows' own accessors instead of the controls, which checks that the
        // rest of the program would see the restored options as well.
        QCOMPARE(form1->AgendaAddress(), QStringLiteral("http://192.168.1.20"));
        QVERIFY(form1->AutoOpen());
        QCOMPARE(form1->OpeningDelayMs(), 2500);
        QCOMPARE(form1->HandOffOptions().HidePrefix, QStringLiteral("#31#"));
        QVERIFY(form2->JournalEvents());
        QVERIFY(!form2->ShowEvents());
        QCOMPARE(form4->ReconnectionSeconds(), 60);
    }
};

// Supplies a main() with a QApplication, which the widgets need. The moc file is included after it
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(FormStateTest)
#include "FormStateTest.moc"
