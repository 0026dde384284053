/*
 * Lays out a list of accounts above a row of buttons and leaves all account work to others. The
 * constructor creates the list empty, and its owner fills it and reads the selection through
 * AccountList. BindActions must be called once the actions exist; until then only the closing
 * button does anything.
 */
#include "app/Form3.h"

#include "app/ActionButton.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace talvo {

TForm3::TForm3(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName(QStringLiteral("Form3"));
    setWindowTitle(QStringLiteral("Comptes SIP"));

    FAccountList = new QTreeWidget(this);
    FAccountList->setObjectName(QStringLiteral("AccountList"));
    FAccountList->setColumnCount(2);
    FAccountList->setHeaderLabels({QStringLiteral("Domaine"), QStringLiteral("Utilisateur")});
    // The accounts form a flat table, so the tree's expand marks are removed; rows are selected
    // whole and one at a time, and cannot be edited in place.
    FAccountList->setRootIsDecorated(false);
    FAccountList->setItemsExpandable(false);
    FAccountList->setSelectionMode(QAbstractItemView::SingleSelection);
    FAccountList->setSelectionBehavior(QAbstractItemView::SelectRows);
    FAccountList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    FAccountList->setColumnWidth(0, 130);
    FAccountList->header()->setStretchLastSection(true);

    auto makeButton = [this](const char* name, const QString& text) {
        auto* button = new QPushButton(text, this);
        button->setObjectName(QLatin1String(name));
        button->setAutoDefault(false);
        return button;
    };
    FButton1 = makeButton("Button1", QStringLiteral("Selection"));
    // The font is copied, changed and set again, which keeps the family and size the button
    // already had.
    QFont bold = FButton1->font();
    bold.setBold(true);
    FButton1->setFont(bold);
    FButton3 = makeButton("Button3", QStringLiteral("Modifier"));
    FButton2 = makeButton("Button2", QStringLiteral("Ajouter"));
    FButton5 = makeButton("Button5", QStringLiteral("Supprimer"));
    FButton4 = makeButton("Button4", QStringLiteral("Fermer"));
    connect(FButton4, &QPushButton::clicked, this, &QWidget::close); // closing only hides a window

    auto* buttons = new QHBoxLayout;
    // This list fixes the order on screen, left to right, which differs from the order of the
    // member numbers.
    for (QPushButton* button : {FButton1, FButton3, FButton2, FButton5, FButton4})
        buttons->addWidget(button);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(FAccountList);
    layout->addLayout(buttons);
    resize(420, 220);
}

// The arguments follow the order on screen and not the button numbers: edit goes to FButton3 and
// add to FButton2. FButton4 is left out because it closes the window by itself.
void TForm3::BindActions(QAction* reg, QAction* edit, QAction* add, QAction* remove) {
    BindButtonToAction(FButton1, reg);
    BindButtonToAction(FButton3, edit);
    BindButtonToAction(FButton2, add);
    BindButtonToAction(FButton5, remove);
}

} // namespace talvo
