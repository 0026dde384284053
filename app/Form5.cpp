/*
 * Arranges the controls for calling, transferring and conferencing, and passes every request on.
 * The call button emits CallRequested with the text of its field, while the transfer and
 * conference buttons do nothing until BindActions ties them to actions. SetNumbers fills the two
 * fields from outside. The window can be closed from its bottom panel or from the button inside
 * it.
 */
#include "app/Form5.h"

#include "app/ActionButton.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

namespace talvo {

namespace {

// The bottom bar: a click anywhere on it closes the window, like its button.
class TClosingPanel : public QWidget {
public:
    TClosingPanel(QWidget* window, QWidget* parent) : QWidget(parent), FWindow(window) {}

protected:
    void mousePressEvent(QMouseEvent* event) override {
        // Other mouse buttons are ignored. A press on the button inside the panel is handled by
        // that button, whose own clicked connection closes the window on release.
        if (event->button() == Qt::LeftButton)
            FWindow->close();
    }

private:
    // Not owned; here the window is also the panel's parent, so it outlives the panel.
    QWidget* FWindow;
};

} // namespace

TForm5::TForm5(QWidget* parent) : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint) {
    setObjectName(QStringLiteral("Form5"));
    setWindowTitle(QStringLiteral("Appel / Transfert / Conférence"));
    auto* layout = new QVBoxLayout(this);

    auto button = [this](const char* name, const QString& text) {
        auto* b = new QPushButton(text, this);
        b->setObjectName(QLatin1String(name));
        b->setAutoDefault(false);
        return b;
    };
    auto edit = [this](const char* name) {
        auto* e = new QLineEdit(this);
        e->setObjectName(QLatin1String(name));
        return e;
    };

    FButton1 = button("Button1", QStringLiteral("Appeler"));
    FEdit1 = edit("Edit1");
    auto* call = new QGroupBox(QStringLiteral("Appel"), this);
    auto* callRow = new QHBoxLayout(call);
    callRow->addWidget(FButton1);
    callRow->addWidget(FEdit1, 1);
    layout->addWidget(call);
    // The field is read at the click, so the signal carries what is shown then, unaltered and
    // possibly empty.
    connect(FButton1, &QPushButton::clicked, this, [this] { emit CallRequested(FEdit1->text()); });

    FButton2 = button("Button2", QStringLiteral("Transfert"));
    FEdit2 = edit("Edit2");
    auto* transfer = new QGroupBox(QStringLiteral("Transfert ligne"), this);
    auto* transferRow = new QHBoxLayout(transfer);
    transferRow->addWidget(FButton2);
    transferRow->addWidget(FEdit2, 1);
    layout->addWidget(transfer);

    FButton3 = button("Button3", QStringLiteral("Conférence"));
    auto* conference = new QGroupBox(QStringLiteral("Conférence"), this);
    auto* conferenceRow = new QHBoxLayout(conference);
    conferenceRow->addWidget(FButton3, 1);
    layout->addWidget(conference);

    FPanel2 = new TClosingPanel(this, this);
    FPanel2->setObjectName(QStringLiteral("Panel2"));
    FPanel2->setAccessibleName(QStringLiteral("Fermer"));
    FButton4 = button("Button4", QStringLiteral("Fermer"));
    // The helper makes every button a child of the window; this one has to belong to the panel,
    // whose layout places it.
    FButton4->setParent(FPanel2);
    auto* bar = new QHBoxLayout(FPanel2);
    bar->setContentsMargins(0, 0, 0, 0);
    bar->addWidget(FButton4, 1);
    layout->addWidget(FPanel2);
    connect(FButton4, &QPushButton::clicked, this, &QWidget::close);
}

// The connections of FButton1 and FButton4 are made in the constructor, so only the two action
// buttons are bound here.
void TForm5::BindActions(QAction* transferAction, QAction* conferenceAction) {
    BindButtonToAction(FButton2, transferAction);
    BindButtonToAction(FButton3, conferenceAction);
}

// Replaces whatever was typed in both fields, an empty string clearing its field. Setting the text
// does not emit CallRequested, so no call is asked for until the button is pressed.
void TForm5::SetNumbers(const QString& call, const QString& transfer) {
    FEdit1->setText(call);
    FEdit2->setText(transfer);
}

} // namespace talvo
