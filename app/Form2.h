#pragma once
#include "app/EventJournal.h"

#include <QWidget>

class QCheckBox;
class QPlainTextEdit;
class QPushButton;

namespace talvo {

// The log window "Logs": the received SIP texts shown in Memo1 and/or written to the daily
// journal, as its two check boxes say (both off by default; the form state keeps them). The
// window need not be visible for either. "Vider" empties the text area only; "Fermer" hides
// the window. GUI thread only.
class TForm2 : public QWidget {
    Q_OBJECT
public:
    // journal: where the events go when journal_eve is checked.
    explicit TForm2(TEventJournal journal, QWidget* parent = nullptr);

    // One event of the client's log: journaled when journal_eve is checked, then shown when
    // aff_eve is checked. When the journal cannot be written the event is not shown either
    // (the reason is returned in *error for the caller's error policy); returns false then.
    bool Log(const QString& text, QString* error = nullptr);

    // An error that the application drops without showing it: journaled when journal_eve is
    // checked, never shown in the window.
    void JournalDroppedError(const QString& message);

    bool ShowEvents() const;
    bool JournalEvents() const;
    const TEventJournal& Journal() const { return FJournal; }

private:
    TEventJournal FJournal;
    QPlainTextEdit* FMemo1;
    QCheckBox* FAffEve;
    QCheckBox* FJournalEve;
    QPushButton* FClear;
    QPushButton* FClose;
};

} // namespace talvo
