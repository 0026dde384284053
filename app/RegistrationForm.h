#pragma once
#include "app/Account.h"

#include <QDialog>

#include <functional>
#include <optional>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace talvo {

// The account dialog "Compte SIP": domain, user, password (masked), proxy, a STUN host
// enabled by its check box, whether calls are taken from the server only, the transport with
// the authority file its TLS server is checked against (enabled for TLS only), and the media
// encryption. "Enregistrer" confirms unless the domain is empty; "Annuler" cancels. An empty domain keeps the dialog open; the error "Please enter SIP server." goes
// the way of every dropped error (one line on standard error, nothing shown). GUI thread only.
class TRegistrationForm : public QDialog {
    Q_OBJECT
public:
    // Asked by the "…" button of the authority file: (parent, the current path) -> the chosen
    // file, empty when cancelled. The default is a file dialog; tests answer it themselves.
    using TChooseFile = std::function<QString(QWidget* parent, const QString& current)>;

    explicit TRegistrationForm(QWidget* parent = nullptr);
    void SetChooseFile(TChooseFile choose) { FChooseFile = std::move(choose); }

    // Fills the fields; the STUN box is left unchecked, so a STUN host shows disabled.
    void SetAccount(const TAccountSettings& account);
    TAccountSettings Account() const;
    // Fills the fields and runs the dialog modally; the values when confirmed.
    std::optional<TAccountSettings> Ask(const TAccountSettings& initial);

    void accept() override;

private:
    QLineEdit* FServerEdit;
    QLineEdit* FUserEdit;
    QLineEdit* FPasswordEdit;
    QLineEdit* FProxyEdit;
    QLineEdit* FStunEdit;
    QCheckBox* FStunBox;
    QCheckBox* FServerOnlyBox;
    QComboBox* FEncryptionBox; // items in TMediaEncryption order, from Default
    QComboBox* FTransportBox;  // items in TSipTransport order, from UDP
    QLineEdit* FCaFileEdit;
    QToolButton* FCaFileButton;
    TChooseFile FChooseFile;

    void ChooseCaFile();
    void UpdateCaFileEnabled();
};

} // namespace talvo
