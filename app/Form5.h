#pragma once
#include <QWidget>

class QAction;
class QLineEdit;
class QPushButton;

namespace talvo {

// The call window "Appel / Transfert / Conférence" (stays on top): a number to call, the
// transfer button and field, the conference button. It holds no call logic: Appeler asks the
// main window to call, the other two buttons follow the main window's actions. Closing only
// hides it.
class TForm5 : public QWidget {
    Q_OBJECT
public:
    explicit TForm5(QWidget* parent = nullptr);

    // Button2 follows transferAction, Button3 conferenceAction (captions included).
    void BindActions(QAction* transferAction, QAction* conferenceAction);
    // Edit1 and Edit2; the number hand-off fills both.
    void SetNumbers(const QString& call, const QString& transfer);

signals:
    // "Appeler" pressed: the main window copies number into its number field and presses Call.
    void CallRequested(const QString& number);

private:
    QLineEdit* FEdit1;
    QLineEdit* FEdit2;
    QPushButton* FButton1;
    QPushButton* FButton2;
    QPushButton* FButton3;
    QPushButton* FButton4;
    QWidget* FPanel2;
};

} // namespace talvo
