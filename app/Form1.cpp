/*
 * Builds a small settings window whose widgets are the only place its values live. The constructor
 * sets the starting values and lays out the groups, and the accessors read the widgets at the
 * moment they are called, so a change counts as soon as it is made and not when the button is
 * pressed. Changes of the delay are also announced by a signal; the other values have to be asked
 * for.
 */
#include "app/Form1.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <limits>

namespace talvo {

// Qt::Window keeps this a separate top-level window even when a parent is given; without it the
// widget would be embedded in the parent.
TForm1::TForm1(QWidget* parent) : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint) {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Calvane"));

    auto* addressLabel = new QLabel(QStringLiteral("Adresse Calvane (Exemple : http://192.168.1.20)"), this);
    addressLabel->setObjectName(QStringLiteral("Label1"));
    FAddress = new QLineEdit(this);
    FAddress->setObjectName(QStringLiteral("adresse_tlv"));
    addressLabel->setBuddy(FAddress);

    auto* agenda = new QGroupBox(QStringLiteral("Agenda"), this);
    agenda->setObjectName(QStringLiteral("GroupBox1"));
    FAutoOpen = new QCheckBox(QStringLiteral("Accès automatique à l'agenda client"), agenda);
    FAutoOpen->setObjectName(QStringLiteral("acces_agenda"));
    FBasePage = new QCheckBox(QStringLiteral("Recherche Nom de la SDA"), agenda);
    FBasePage->setObjectName(QStringLiteral("Check_base_sda"));
    FDelay = new QSpinBox(agenda);
    FDelay->setObjectName(QStringLiteral("Spin_avant"));
    // The range must be set before the value: a new QSpinBox stops at 99, so 1000 would be cut to
    // 99. The range covers every int, so zero and negative delays can be entered and reach the
    // users of OpeningDelayMs unchanged.
    FDelay->setRange(std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    FDelay->setValue(1000);
    auto* delayLabel = new QLabel(QStringLiteral("Millisecondes avant l'ouveture"), agenda);
    delayLabel->setObjectName(QStringLiteral("Label2"));
    auto* delayRow = new QHBoxLayout;
    delayRow->addWidget(FDelay);
    delayRow->addWidget(delayLabel, 1);
    auto* agendaLayout = new QVBoxLayout(agenda);
    agendaLayout->addWidget(FAutoOpen);
    agendaLayout->addWidget(FBasePage);
    agendaLayout->addLayout(delayRow);

    auto* outgoing = new QGroupBox(QStringLiteral("Appel sortant"), this);
    outgoing->setObjectName(QStringLiteral("GroupBox2"));
    FHideNumber = new QCheckBox(QStringLiteral("Masquer le numéro (appel patient)"), outgoing);
    FHideNumber->setObjectName(QStringLiteral("masquer_num"));
    FHidePrefix = new QLineEdit(QStringLiteral("3651"), outgoing);
    FHidePrefix->setObjectName(QStringLiteral("cacher_num"));
    FBusinessCode = new QCheckBox(QStringLiteral("Ajout du code affaire"), outgoing);
    FBusinessCode->setObjectName(QStringLiteral("Code_affaire"));
    auto* outgoingLayout = new QGridLayout(outgoing);
    outgoingLayout->addWidget(FHideNumber, 0, 0);
    outgoingLayout->addWidget(FHidePrefix, 0, 1);
    outgoingLayout->addWidget(FBusinessCode, 1, 0, 1, 2);

    FSave = new QPushButton(QStringLiteral("Enregistrer"), this);
    FSave->setObjectName(QStringLiteral("Button1"));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(FSave);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(addressLabel);
    layout->addWidget(FAddress);
    layout->addWidget(agenda);
    layout->addWidget(outgoing);
    layout->addLayout(buttons);

    // The values are kept by the form state when the application ends; closing is all.
    connect(FSave, &QPushButton::clicked, this, &QWidget::close);
    // Connected after the starting value is set, so construction sends no OpeningDelayChanged;
    // whoever needs the first delay reads OpeningDelayMs.
    connect(FDelay, &QSpinBox::valueChanged, this, &TForm1::OpeningDelayChanged);
}

QString TForm1::AgendaAddress() const { return FAddress->text(); }
bool TForm1::AutoOpen() const { return FAutoOpen->isChecked(); }
bool TForm1::BasePage() const { return FBasePage->isChecked(); }
int TForm1::OpeningDelayMs() const { return FDelay->value(); }

// The values are placed by position, so their order must follow the fields of THandOffOptions. The
// prefix text is handed over even when the hide box is unticked.
THandOffOptions TForm1::HandOffOptions() const {
    return {FHideNumber->isChecked(), FHidePrefix->text(), FBusinessCode->isChecked()};
}

} // namespace talvo
