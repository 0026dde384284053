#pragma once
#include "app/HandOff.h"

#include <QWidget>

class QCheckBox;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace talvo {

// The agenda settings window "Calvane" (stays on top): the agenda's address, the automatic
// opening after answering and its delay, and the three options of numbers handed over by the
// agenda. The controls are the settings (the form state keeps them); "Enregistrer" closes the
// window. GUI thread only.
class TForm1 : public QWidget {
    Q_OBJECT
public:
    explicit TForm1(QWidget* parent = nullptr);

    QString AgendaAddress() const;  // adresse_tlv
    bool AutoOpen() const;          // acces_agenda
    bool BasePage() const;          // Check_base_sda
    int OpeningDelayMs() const;     // Spin_avant
    THandOffOptions HandOffOptions() const; // masquer_num, cacher_num, Code_affaire

signals:
    void OpeningDelayChanged(int ms); // Spin_avant changed, whatever the value

private:
    QLineEdit* FAddress;
    QCheckBox* FAutoOpen;
    QCheckBox* FBasePage;
    QSpinBox* FDelay;
    QCheckBox* FHideNumber;
    QLineEdit* FHidePrefix;
    QCheckBox* FBusinessCode;
    QPushButton* FSave;
};

} // namespace talvo
