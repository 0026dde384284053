#pragma once
#include <QListWidget>

namespace talvo {

// A list whose items each carry a check mark. A kind of its own so that the form state stores
// the marks too, whether or not the list holds items yet.
class TCheckListBox : public QListWidget {
    Q_OBJECT
public:
    explicit TCheckListBox(QWidget* parent = nullptr) : QListWidget(parent) {}

    // Adds an item that the user can check, unchecked.
    QListWidgetItem* AddItem(const QString& text) {
        auto* item = new QListWidgetItem(text, this);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
        return item;
    }
};

} // namespace talvo
