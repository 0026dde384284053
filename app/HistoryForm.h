#pragma once
#include "app/CallHistory.h"

#include <QWidget>

class QPushButton;
class QTreeWidget;

namespace talvo {

// The history window "Historique": the calls, newest first, with their time, kind, number,
// name and duration; "Rappeler" (or a double click) asks to call the selected number again.
// GUI thread only.
class THistoryForm : public QWidget {
    Q_OBJECT
public:
    explicit THistoryForm(QWidget* parent = nullptr);

    void SetEntries(const QList<TCallHistory::TEntry>& entries);
    QTreeWidget* List() const { return FList; }

signals:
    void RedialRequested(const QString& number);

private:
    void RedialSelected();

    QTreeWidget* FList;
    QPushButton* FRedial;
};

} // namespace talvo
