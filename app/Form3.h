#pragma once
#include <QWidget>

class QAction;
class QPushButton;
class QTreeWidget;

namespace talvo {

// The accounts window "Comptes SIP": the list of accounts (Domaine, Utilisateur) and a row of
// buttons, four of which follow the main window's account actions. Closing only hides it.
class TForm3 : public QWidget {
    Q_OBJECT
public:
    explicit TForm3(QWidget* parent = nullptr);

    QTreeWidget* AccountList() const { return FAccountList; }
    // Button1, Button3, Button2 and Button5 take caption and enabled state from these actions
    // and trigger them when clicked.
    void BindActions(QAction* reg, QAction* edit, QAction* add, QAction* remove);

private:
    QTreeWidget* FAccountList;
    QPushButton* FButton1;
    QPushButton* FButton2;
    QPushButton* FButton3;
    QPushButton* FButton4;
    QPushButton* FButton5;
};

} // namespace talvo
