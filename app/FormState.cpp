/*
 * Carries the contents of a window's named controls to and from an INI file. Both directions load
 * the file into a TStateIni, walk the list from Controls(), let KindOf classify each control and
 * pass it to SaveControl or RestoreControl. Those two must agree on section names, key names and
 * value formats, so a change in one needs the same change in the other. Saving starts from the
 * file as it stands, replaces just what belongs to the controls it writes, and stores the result
 * once at the end.
 */
#include "app/FormState.h"

#include "app/CheckListBox.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QSaveFile>
#include <QSlider>
#include <QSpinBox>
#include <QTableWidget>
#include <QTextEdit>

#include "app/IniLibrary.h"

#include <optional>

namespace talvo {

namespace {

// A state file is a few kilobytes; a much larger one is not ours and is not read.
constexpr qint64 MaxFileSize = 4 * 1024 * 1024;
// A grid larger than this in either direction comes from a damaged or hostile file.
constexpr int MaxGridSize = 4096;
// Used for writing and for parsing. If it changes, dates in files already written no longer parse
// and their fields keep the designed value.
const char* const DateTimeFormat = "yyyy-MM-dd HH:mm:ss";

// The state file in memory; names are matched without regard to letter case (CSimpleIniA).
class TStateIni {
public:
    TStateIni() : FIni(/*isUtf8=*/true) { FIni.SetSpaces(false); } // "key=value", as INI files always were

    // Missing and Unreadable are kept apart for Save: it may start a new file in the first case
    // but has to stop in the second. Restore treats both alike.
    enum class TLoad { Loaded, Missing, Unreadable };
    TLoad Load(const QString& path) {
        QFile file(path);
        if (!file.exists())
            return TLoad::Missing;
        if (!file.open(QIODevice::ReadOnly) || file.size() > MaxFileSize)
            return TLoad::Unreadable;
        const QByteArray data = file.readAll();
        // SimpleIni reports errors as negative codes, so zero and above count as success.
        return FIni.LoadData(data.constData(), size_t(data.size())) >= 0 ? TLoad::Loaded : TLoad::Unreadable;
    }

    // QSaveFile writes to a temporary file and commit() puts it in place of the old one, so a
    // failure at any step leaves the former file as it was. The byte count is compared because a
    // short write would otherwise go unnoticed.
    bool Store(const QString& path, QString* error) const {
        std::string text;
        FIni.Save(text);
        QSaveFile file(path);
        if (file.open(QIODevice::WriteOnly) && file.write(text.data(), qint64(text.size())) == qint64(text.size()) &&
            file.commit())
            return true;
        if (error)
            *error = file.errorString();
        return false;
    }

    // SimpleIni gives -1 for a section that does not exist and 0 for an empty one, so an empty
    // section still counts as present.
    bool HasSection(const QString& section) const { return FIni.GetSectionSize(U(section).constData()) >= 0; }
    // An absent key gives nullopt, while "key=" gives an empty string. The difference matters: a
    // field saved empty is restored empty, a field never saved stays as designed.
    std::optional<QString> Get(const QString& section, const QString& key) const {
        const char* value = FIni.GetValue(U(section).constData(), U(key).constData(), nullptr);
        if (!value)
            return std::nullopt;
        return QString::fromUtf8(value);
    }
    QString Get(const QString& section, const QString& key, const QString& def) const {
        return Get(section, key).value_or(def);
    }
    // The default serves both for a missing key and for a value that is not a number.
    int GetInt(const QString& section, const QString& key, int def) const {
        const auto value = Get(section, key);
        return value ? ToInt(*value).value_or(def) : def;
    }
    // The value is taken by copy so that it can be flattened here: "a\nb" is stored as "a b". Text
    // that must keep its lines has to be split first and go through SetLines.
    void Set(const QString& section, const QString& key, QString value) {
        // A value is one line: a line end inside it would start a key or section of its own.
        value.replace(u'\r', u' ').replace(u'\n', u' ');
        FIni.SetValue(U(section).constData(), U(key).constData(), U(value).constData());
    }
    void Set(const QString& section, const QString& key, int value) { Set(section, key, QString::number(value)); }
    // A null key makes SimpleIni drop the whole section. Without this, a list shrinking from five
    // lines to three would leave L3 and L4 behind, and Lines would read them back as items.
    void Erase(const QString& section) { FIni.Delete(U(section).constData(), nullptr); }

    // "L0", "L1", ... as long as the next key exists.
    QStringList Lines(const QString& section) const {
        QStringList lines;
        for (int i = 0;; ++i) {
            const auto line = Get(section, QStringLiteral("L%1").arg(i));
            if (!line)
                return lines;
            lines << *line;
        }
    }
    // Numbers the keys from 0 without gaps, because Lines stops at the first missing one. Higher
    // keys from an earlier, longer list are not removed here, so callers erase the section first.
    void SetLines(const QString& section, const QStringList& lines) {
        for (qsizetype i = 0; i < lines.size(); ++i)
            Set(section, QStringLiteral("L%1").arg(i), lines[i]);
    }

    // Blanks around the number are accepted. Empty text, "12a" or a number outside the int range
    // gives nullopt, and the caller picks the fallback.
    static std::optional<int> ToInt(const QString& text) {
        bool ok = false;
        const int n = text.trimmed().toInt(&ok);
        return ok ? std::optional<int>(n) : std::nullopt;
    }

private:
    static QByteArray U(const QString& s) { return s.toUtf8(); }
    CSimpleIniA FIni;
};

// The static_casts in RestoreControl and SaveControl rely on this answer, so a new kind must be
// tested here against the same class they cast to. Widgets of other classes give nullopt and are
// skipped.
std::optional<TFormState::TKind> KindOf(QWidget* w) {
    // Most derived first: a check list is a list, a date field a spin box of its own kind.
    if (qobject_cast<TCheckListBox*>(w)) return TFormState::ChecklistBox;
    if (qobject_cast<QListWidget*>(w)) return TFormState::ListBox;
    if (qobject_cast<QDateTimeEdit*>(w)) return TFormState::DateTimePicker;
    if (qobject_cast<QSpinBox*>(w)) return TFormState::SpinEdit;
    if (qobject_cast<QCheckBox*>(w)) return TFormState::CheckBox;
    if (qobject_cast<QRadioButton*>(w)) return TFormState::RadioButton;
    if (qobject_cast<QLineEdit*>(w)) return TFormState::Edit;
    if (qobject_cast<QPlainTextEdit*>(w)) return TFormState::Memo;
    if (qobject_cast<QTextEdit*>(w)) return TFormState::RichEdit;
    if (qobject_cast<QComboBox*>(w)) return TFormState::ComboBox;
    if (qobject_cast<QTableWidget*>(w)) return TFormState::StringGrid;
    if (qobject_cast<QSlider*>(w)) return TFormState::TrackBar;
    return std::nullopt;
}

// The window's own named controls in creation order: not those of another window parented to
// it, and not the parts Qt builds inside a control ("qt_spinbox_lineedit", ...).
QList<QWidget*> Controls(QWidget* window) {
    QList<QWidget*> controls;
    // The search goes through all descendants, so controls inside panels and tabs are found as
    // well.
    for (QWidget* w : window->findChildren<QWidget*>()) {
        const QString name = w->objectName();
        if (!name.isEmpty() && !name.startsWith(QStringLiteral("qt_")) && w->window() == window)
            controls << w;
    }
    return controls;
}

// Looks at direct children only, so the TFormState of a dialog parented to this window is not
// taken for the window's own.
TFormState* StateOf(QWidget* window) {
    return window ? window->findChild<TFormState*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

void SelectItem(QWidget* list, int index) {
    if (auto* combo = qobject_cast<QComboBox*>(list))
        combo->setCurrentIndex(index);
    else if (auto* listWidget = qobject_cast<QListWidget*>(list))
        listWidget->setCurrentRow(index);
}

void RestoreList(const TStateIni& ini, const QString& section, QWidget* w, TFormState::TKind kind) {
    const QStringList items = ini.Lines(section);
    if (auto* combo = qobject_cast<QComboBox*>(w)) {
        combo->clear();
        combo->addItems(items);
        combo->setCurrentIndex(-1); // adding items selects the first; the file says which
    } else if (auto* check = qobject_cast<TCheckListBox*>(w); check && kind == TFormState::ChecklistBox) {
        check->clear();
        for (const QString& item : items)
            check->AddItem(item);
    } else if (auto* list = qobject_cast<QListWidget*>(w)) {
        list->clear();
        list->addItems(items);
    }
    // The selection is applied after the list has been refilled. With three items, 2 selects the
    // last, 3 is ignored, and any negative number becomes -1, no selection.
    const int index = ini.GetInt(section, QStringLiteral("ItemIndex"), -1);
    if (index < items.size())
        SelectItem(w, index < 0 ? -1 : index);

    if (kind == TFormState::ChecklistBox) {
        auto* check = static_cast<TCheckListBox*>(w);
        // Mark i belongs to item i, and the shorter of the two lists sets the limit: surplus marks
        // are ignored. A mark that is not a number counts as unchecked, whereas a lone check box
        // reads it as checked.
        const QStringList marks = ini.Lines(section + QStringLiteral("Checked"));
        for (int i = 0; i < marks.size() && i < check->count(); ++i)
            check->item(i)->setCheckState(TStateIni::ToInt(marks[i]).value_or(0) != 0 ? Qt::Checked : Qt::Unchecked);
    }
}

void RestoreGrid(const TStateIni& ini, const QString& section, QTableWidget* grid) {
    // COLCOUNT doubles as the sign that the section describes a grid; without it the grid keeps
    // its design.
    if (!ini.Get(section, QStringLiteral("COLCOUNT")))
        return;
    const int cols = ini.GetInt(section, QStringLiteral("COLCOUNT"), grid->columnCount());
    const int rows = ini.GetInt(section, QStringLiteral("ROWCOUNT"), grid->rowCount());
    // Checked before anything is touched, so one count out of range leaves the whole grid as it
    // was. A count that is not a number has already been replaced by the current one.
    if (cols < 0 || rows < 0 || cols > MaxGridSize || rows > MaxGridSize)
        return;
    grid->setColumnCount(cols);
    grid->setRowCount(rows);
    // Comes after the resize, since the saved position may lie in rows or columns that were just
    // added.
    grid->setCurrentCell(ini.GetInt(section, QStringLiteral("ROW"), grid->currentRow()),
                         ini.GetInt(section, QStringLiteral("COL"), grid->currentColumn()));
    grid->setProperty("tag", ini.GetInt(section, QStringLiteral("TAG"), grid->property("tag").toInt()));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            // The column comes first in the key: C2L0 is the third cell of the first row.
            // SaveControl leaves out blank cells, so a missing key means empty: an existing item
            // is cleared, and no item is created for it.
            const QString text = ini.Get(section, QStringLiteral("C%1L%2").arg(c).arg(r), QString());
            if (QTableWidgetItem* item = grid->item(r, c))
                item->setText(text);
            else if (!text.isEmpty())
                grid->setItem(r, c, new QTableWidgetItem(text));
        }
}

void RestoreControl(const TStateIni& ini, const QString& windowName, QWidget* w, TFormState::TKind kind) {
    const QString name = w->objectName();
    // Window and control name are joined without a separator: window "Form1" and control "Memo_1"
    // give section "Form1Memo_1".
    const QString listSection = windowName + name;
    switch (kind) {
    case TFormState::Edit:
        if (const auto v = ini.Get(windowName, name))
            static_cast<QLineEdit*>(w)->setText(*v);
        break;
    case TFormState::DateTimePicker:
        if (const auto v = ini.Get(windowName, name)) {
            const QDateTime when = QDateTime::fromString(v->trimmed(), QString::fromLatin1(DateTimeFormat));
            // Text that does not parse leaves the date as it was, instead of setting an invalid
            // one.
            if (when.isValid())
                static_cast<QDateTimeEdit*>(w)->setDateTime(when);
        }
        break;
    case TFormState::CheckBox:
    case TFormState::RadioButton:
        // Anything but a number reads as checked: only "0" clears the mark.
        if (const auto v = ini.Get(windowName, name))
            static_cast<QAbstractButton*>(w)->setChecked(TStateIni::ToInt(*v).value_or(1) != 0);
        break;
    case TFormState::SpinEdit:
        // Text that is not a number becomes 0, and the spin box then moves it into its own range:
        // with a range of 1 to 10 the result is 1.
        if (const auto v = ini.Get(windowName, name))
            static_cast<QSpinBox*>(w)->setValue(TStateIni::ToInt(*v).value_or(0));
        break;
    case TFormState::TrackBar:
        if (const auto v = ini.Get(windowName, name))
            static_cast<QSlider*>(w)->setValue(TStateIni::ToInt(*v).value_or(0));
        break;
    case TFormState::Memo:
        // The test is on the section and not on its lines: a section without L0 empties the memo,
        // so a text the user cleared comes back cleared.
        if (ini.HasSection(listSection))
            static_cast<QPlainTextEdit*>(w)->setPlainText(ini.Lines(listSection).join(u'\n'));
        break;
    case TFormState::RichEdit:
        if (ini.HasSection(listSection))
            static_cast<QTextEdit*>(w)->setPlainText(ini.Lines(listSection).join(u'\n'));
        break;
    case TFormState::ComboBox:
    case TFormState::ListBox:
    case TFormState::ChecklistBox:
        if (ini.HasSection(listSection))
            RestoreList(ini, listSection, w, kind);
        break;
    case TFormState::StringGrid:
        if (ini.HasSection(listSection))
            RestoreGrid(ini, listSection, static_cast<QTableWidget*>(w));
        break;
    }
}

// Splitting an empty text would give one empty line; here it gives none. A final line end is kept
// as a last empty line: "a\n" becomes L0=a and an empty L1, which join restores exactly.
QStringList TextLines(const QString& text) {
    return text.isEmpty() ? QStringList() : text.split(u'\n');
}

QStringList Items(QWidget* w) {
    QStringList items;
    if (auto* combo = qobject_cast<QComboBox*>(w))
        for (int i = 0; i < combo->count(); ++i)
            items << combo->itemText(i);
    else if (auto* list = qobject_cast<QListWidget*>(w))
        for (int i = 0; i < list->count(); ++i)
            items << list->item(i)->text();
    return items;
}

// Counterpart of RestoreControl. Simple kinds overwrite one key in the window's section; kinds
// with a section of their own erase it before writing, so nothing from an earlier, longer content
// survives.
void SaveControl(TStateIni& ini, const QString& windowName, QWidget* w, TFormState::TKind kind) {
    const QString name = w->objectName();
    const QString listSection = windowName + name;
    switch (kind) {
    case TFormState::Edit:
        ini.Set(windowName, name, static_cast<QLineEdit*>(w)->text());
        break;
    case TFormState::DateTimePicker:
        ini.Set(windowName, name, static_cast<QDateTimeEdit*>(w)->dateTime().toString(QString::fromLatin1(DateTimeFormat)));
        break;
    case TFormState::CheckBox:
    case TFormState::RadioButton:
        ini.Set(windowName, name, static_cast<QAbstractButton*>(w)->isChecked() ? 1 : 0);
        break;
    case TFormState::SpinEdit:
        ini.Set(windowName, name, static_cast<QSpinBox*>(w)->value());
        break;
    case TFormState::TrackBar:
        ini.Set(windowName, name, static_cast<QSlider*>(w)->value());
        break;
    case TFormState::Memo:
    case TFormState::RichEdit: {
        const QString text = kind == TFormState::Memo ? static_cast<QPlainTextEdit*>(w)->toPlainText()
                                                        : static_cast<QTextEdit*>(w)->toPlainText();
        ini.Erase(listSection);
        ini.SetLines(listSection, TextLines(text));
        // RestoreControl does not read this key for texts, but it makes the section exist even
        // when there are no lines, which HasSection needs in order to restore an empty text.
        ini.Set(listSection, QStringLiteral("ItemIndex"), 0);
        break;
    }
    case TFormState::ComboBox:
    case TFormState::ListBox:
    case TFormState::ChecklistBox: {
        ini.Erase(listSection);
        ini.SetLines(listSection, Items(w));
        const int index = kind == TFormState::ComboBox ? static_cast<QComboBox*>(w)->currentIndex()
                                                       : static_cast<QListWidget*>(w)->currentRow();
        ini.Set(listSection, QStringLiteral("ItemIndex"), index);
        if (kind == TFormState::ChecklistBox) {
            auto* list = static_cast<QListWidget*>(w);
            QStringList marks;
            for (int i = 0; i < list->count(); ++i)
                marks << (list->item(i)->checkState() == Qt::Checked ? QStringLiteral("1") : QStringLiteral("0"));
            ini.Erase(listSection + QStringLiteral("Checked"));
            ini.SetLines(listSection + QStringLiteral("Checked"), marks);
        }
        break;
    }
    case TFormState::StringGrid: {
        auto* grid = static_cast<QTableWidget*>(w);
        ini.Erase(listSection);
        ini.Set(listSection, QStringLiteral("COLCOUNT"), grid->columnCount());
        ini.Set(listSection, QStringLiteral("ROWCOUNT"), grid->rowCount());
        ini.Set(listSection, QStringLiteral("COL"), grid->currentColumn());
        ini.Set(listSection, QStringLiteral("ROW"), grid->currentRow());
        ini.Set(listSection, QStringLiteral("TAG"), grid->property("tag").toInt());
        for (int r = 0; r < grid->rowCount(); ++r)
            for (int c = 0; c < grid->columnCount(); ++c) {
                const QTableWidgetItem* item = grid->item(r, c);
                // A cell holding only blanks is not written and so comes back empty.
                if (item && !item->text().trimmed().isEmpty())
                    ini.Set(listSection, QStringLiteral("C%1L%2").arg(c).arg(r), item->text());
            }
        break;
    }
    }
}

} // namespace

// Being a child of the window does two things: the window deletes this object, and StateOf can
// find it.
TFormState::TFormState(QWidget* window, QString stateFile)
    : QObject(window), FWindow(window), FStateFile(std::move(stateFile)) {
    setObjectName(QStringLiteral("FormState"));
    FSaves.fill(false);
    for (const TKind kind : {Edit, DateTimePicker, CheckBox, RadioButton, SpinEdit})
        FSaves[kind] = true;
}

// Hidden windows are included, since topLevelWidgets lists them too.
QList<QWidget*> TFormState::Windows() {
    QList<QWidget*> windows;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (StateOf(w))
            windows << w;
    return windows;
}

void TFormState::Loaded() const {
    QList<QWidget*> windows = Windows();
    // The window is added only when the search did not list it, so it is never handled twice.
    if (!windows.contains(FWindow))
        windows << FWindow;
    Restore(FStateFile, windows);
}

bool TFormState::Save(QString* error) const {
    QList<QWidget*> windows = Windows();
    if (!windows.contains(FWindow))
        windows << FWindow;
    return Save(FStateFile, windows, error);
}

void TFormState::Restore(const QString& stateFile, const QList<QWidget*>& windows) {
    TStateIni ini;
    // A file that is missing or cannot be read is passed over silently and the controls stay as
    // designed.
    if (ini.Load(stateFile) != TStateIni::TLoad::Loaded)
        return;
    for (QWidget* window : windows) {
        const TFormState* state = StateOf(window);
        if (!state)
            continue;
        for (QWidget* w : Controls(window)) {
            const auto kind = KindOf(w);
            if (kind && state->Saves(*kind))
                RestoreControl(ini, window->objectName(), w, *kind);
        }
    }
}

bool TFormState::Save(const QString& stateFile, const QList<QWidget*>& windows, QString* error) {
    // What the file holds besides our controls stays; a file that exists but cannot be read is
    // left alone rather than replaced by one holding less.
    TStateIni ini;
    if (ini.Load(stateFile) == TStateIni::TLoad::Unreadable) {
        if (error)
            *error = QStringLiteral("cannot read %1").arg(stateFile);
        return false;
    }
    for (QWidget* window : windows) {
        const TFormState* state = StateOf(window);
        if (!state)
            continue;
        for (QWidget* w : Controls(window)) {
            const auto kind = KindOf(w);
            if (kind && state->Saves(*kind) && w->objectName().contains(u'_'))
                SaveControl(ini, window->objectName(), w, *kind);
        }
    }
    // Stored once, after all windows have been gathered, so the file never holds the state of just
    // some of them.
    return ini.Store(stateFile, error);
}

} // namespace talvo
