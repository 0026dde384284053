/*
 * Shows the stored calls in a list and lets the user ask for one to be dialled again. SetEntries
 * rebuilds the list from scratch, and the button or a double click leads to RedialSelected, which
 * reads the number back from the current row and emits RedialRequested; dialling is left to the
 * receiver.
 */
#include "app/HistoryForm.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace talvo {

THistoryForm::THistoryForm(QWidget* parent) : QWidget(parent, Qt::Window)
{
    setObjectName(QStringLiteral("HistoryForm"));
    setWindowTitle(QStringLiteral("Historique des appels"));
    auto* rows = new QVBoxLayout(this);
    FList = new QTreeWidget;
    FList->setObjectName(QStringLiteral("HistoryList"));
    FList->setRootIsDecorated(false);
    FList->setHeaderLabels({QStringLiteral("Date"), QStringLiteral("Appel"), QStringLiteral("Numéro"),
                            QStringLiteral("Nom"), QStringLiteral("Durée")});
    FList->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    rows->addWidget(FList, 1);
    auto* buttons = new QHBoxLayout;
    FRedial = new QPushButton(QStringLiteral("Rappeler"));
    FRedial->setObjectName(QStringLiteral("RedialButton"));
    FRedial->setToolTip(QStringLiteral("Appeler à nouveau le numéro choisi"));
    auto* close = new QPushButton(QStringLiteral("Fermer"));
    close->setObjectName(QStringLiteral("CloseButton"));
    buttons->addStretch(1);
    buttons->addWidget(FRedial);
    buttons->addWidget(close);
    rows->addLayout(buttons);
    connect(FRedial, &QPushButton::clicked, this, &THistoryForm::RedialSelected);
    connect(FList, &QTreeWidget::itemDoubleClicked, this, &THistoryForm::RedialSelected);
    connect(close, &QPushButton::clicked, this, &QWidget::hide);
    resize(520, 300);
}

void THistoryForm::SetEntries(const QList<TCallHistory::TEntry>& entries)
{
    FList->clear();
    // Walks backwards, so the last entry given comes out on top.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        // Minutes are not split into hours: 125 seconds reads "2:05" and 3725 reads "62:05".
        const QString duration =
            QStringLiteral("%1:%2").arg(it->Seconds / 60).arg(it->Seconds % 60, 2, 10, QLatin1Char('0'));
        new QTreeWidgetItem(FList, {it->When.toString(QStringLiteral("dd/MM/yyyy HH:mm")),
                                    TCallHistory::KindText(it->Kind), it->Number, it->Name, duration});
    }
    // Selecting the top row lets the redial button work without a click in the list.
    if (FList->topLevelItemCount() > 0)
        FList->setCurrentItem(FList->topLevelItem(0));
}

void THistoryForm::RedialSelected()
{
    const QTreeWidgetItem* item = FList->currentItem();
    // Column 2 is the number as filled in by SetEntries; both must change together. A row without
    // a number asks for nothing.
    if (item && !item->text(2).isEmpty())
        emit RedialRequested(item->text(2));
}

} // namespace talvo
