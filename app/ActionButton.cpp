/*
 * Copies an action's state to a button, visibility included, and passes the button's clicks back
 * to the action.
 */
#include "app/ActionButton.h"

#include <QAbstractButton>
#include <QAction>

namespace talvo {

void BindButtonToAction(QAbstractButton* button, QAction* action) {
    auto follow = [button, action] {
        button->setText(action->text());
        button->setEnabled(action->isEnabled());
        button->setVisible(action->isVisible());
    };
    // The changed signal reports later changes only, so the present state is copied here.
    follow();
    QObject::connect(action, &QAction::changed, button, follow);
    QObject::connect(button, &QAbstractButton::clicked, action, [action] { action->trigger(); });
}

} // namespace talvo
