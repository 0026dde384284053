#pragma once
#include <QList>
#include <QObject>
#include <QString>

#include <array>

class QWidget;

namespace talvo {

// The saved state of a window's option controls. Placed on a window (as its child), it makes
// that window's controls part of the state file "Enregistrement.ini":
// - Save writes, for every window carrying one, each control whose name holds "_" and whose
//   kind is switched on, in section <window name> (key <control name>) for simple values, or
//   in section <window name><control name> for lines, items and cells.
// - Restore reads back every control whose key or section exists, whatever its name (a key
//   added by hand is honoured), for every window carrying one.
// The controls are the state; this object holds only the per-kind switches. A missing file,
// section or key leaves a control as designed; a value that does not convert affects that
// control only. GUI thread only.
class TFormState : public QObject {
    Q_OBJECT
public:
    enum TKind {
        Edit,           // QLineEdit: the text
        DateTimePicker, // QDateTimeEdit: "yyyy-MM-dd HH:mm:ss"
        CheckBox,       // QCheckBox: 1 or 0
        RadioButton,    // QRadioButton: 1 or 0
        SpinEdit,       // QSpinBox: the value
        Memo,           // QPlainTextEdit: L0, L1, ... and ItemIndex=0
        RichEdit,       // QTextEdit: as Memo, plain text
        ComboBox,       // QComboBox: L0, L1, ... and ItemIndex (-1 none)
        ListBox,        // QListWidget: as ComboBox
        ChecklistBox,   // TCheckListBox: as ListBox, marks in section ...Checked
        StringGrid,     // QTableWidget: COLCOUNT, ROWCOUNT, COL, ROW, TAG, C<col>L<row>
        TrackBar,       // QSlider: the position
    };
    static constexpr int KindCount = TrackBar + 1;

    static QString FileName() { return QStringLiteral("Enregistrement.ini"); }

    // window: the window whose controls are saved (its objectName names its section).
    // stateFile: the path of the state file.
    TFormState(QWidget* window, QString stateFile);

    // Text, date, check box, radio button and number field are on by default, the rest off.
    bool Saves(TKind kind) const { return FSaves[kind]; }
    void SetSaves(TKind kind, bool on) { FSaves[kind] = on; }

    QWidget* Window() const { return FWindow; }
    const QString& StateFile() const { return FStateFile; }

    // The window and its controls exist: restores every top-level window carrying a TFormState
    // (the earlier ones again, with the same values).
    void Loaded() const;
    // Writes the state of every top-level window carrying a TFormState (when the main window
    // closes). Other sections and keys of the file stay.
    bool Save(QString* error = nullptr) const;

    // The same for given windows; those without a TFormState are skipped.
    static void Restore(const QString& stateFile, const QList<QWidget*>& windows);
    static bool Save(const QString& stateFile, const QList<QWidget*>& windows, QString* error = nullptr);
    // The application's top-level windows that carry a TFormState.
    static QList<QWidget*> Windows();

private:
    QWidget* FWindow;
    QString FStateFile;
    std::array<bool, KindCount> FSaves;
};

} // namespace talvo
