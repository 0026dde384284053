#pragma once

class QAbstractButton;
class QAction;

namespace talvo {

// Makes button follow action: its text and enabled state track the action's, and a click
// triggers the action. The binding ends with either object.
void BindButtonToAction(QAbstractButton* button, QAction* action);

} // namespace talvo
