/*
 * Routes each logged text to a journal file, to a text area, to both or to neither, according to
 * two check boxes read at every call. Log is the normal path and treats a failed journal write as
 * a failure of the whole event. JournalDroppedError is a side path that touches the file only.
 */
#include "app/Form2.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace talvo {

TForm2::TForm2(TEventJournal journal, QWidget* parent)
    : QWidget(parent, Qt::Window), FJournal(std::move(journal)) {
    setObjectName(QStringLiteral("Form2"));
    setWindowTitle(QStringLiteral("Logs"));

    FMemo1 = new QPlainTextEdit(this);
    FMemo1->setObjectName(QStringLiteral("Memo1"));
    FMemo1->setLineWrapMode(QPlainTextEdit::NoWrap);
    FMemo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    FMemo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    FAffEve = new QCheckBox(QStringLiteral("Afficher les événements"), this);
    FAffEve->setObjectName(QStringLiteral("aff_eve"));
    FJournalEve = new QCheckBox(QStringLiteral("Incrire les événements dans un fichier journal"), this);
    FJournalEve->setObjectName(QStringLiteral("journal_eve"));
    FClear = new QPushButton(QStringLiteral("Vider"), this);
    FClear->setObjectName(QStringLiteral("Button1"));
    FClose = new QPushButton(QStringLiteral("Fermer"), this);
    FClose->setObjectName(QStringLiteral("Button2"));

    auto* boxes = new QVBoxLayout;
    boxes->addWidget(FAffEve);
    boxes->addWidget(FJournalEve);
    auto* bar = new QHBoxLayout;
    bar->addLayout(boxes);
    bar->addStretch(1);
    bar->addWidget(FClear);
    bar->addWidget(FClose);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(FMemo1, 1);
    layout->addLayout(bar);
    resize(560, 360);

    connect(FClear, &QPushButton::clicked, FMemo1, &QPlainTextEdit::clear);
    connect(FClose, &QPushButton::clicked, this, &QWidget::hide);
}

bool TForm2::ShowEvents() const { return FAffEve->isChecked(); }
bool TForm2::JournalEvents() const { return FJournalEve->isChecked(); }

bool TForm2::Log(const QString& text, QString* error) {
    // The journal comes first because its failure stops the event: the text area is then left as
    // it was. With the box unticked Append is not called and *error is not touched.
    if (FJournalEve->isChecked() && !FJournal.Append(text, error))
        return false;
    // Line ends are changed in a copy for the text area only; the journal has already been given
    // the text as received.
    if (FAffEve->isChecked())
        FMemo1->appendPlainText(QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    return true;
}

void TForm2::JournalDroppedError(const QString& message) {
    // Append gets no error pointer and its result is ignored, so a failed write is not reported
    // from here.
    if (FJournalEve->isChecked())
        FJournal.Append(message);
}

} // namespace talvo
