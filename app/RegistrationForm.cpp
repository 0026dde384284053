/*
 * Shows the SIP account dialog and carries a TAccountSettings through it. Ask fills the widgets
 * with SetAccount, runs the modal loop, and on confirmation reads them back with Account; the
 * edited values live in the widgets alone. accept stands between the save button and the end of
 * the loop and refuses an empty server. The two combo boxes hold enum values as row numbers, so
 * their item order must match the enums. UpdateCaFileEnabled keeps the authority field in step
 * with the chosen transport.
 */
#include "app/RegistrationForm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QToolButton>

#include <cstdio>

namespace talvo {

namespace {

QString DefaultChooseFile(QWidget* parent, const QString& current) {
    return QFileDialog::getOpenFileName(parent, QStringLiteral("Autorité de certification"), current,
                                        QStringLiteral("Certificats (*.pem *.crt *.cer);;Tous les fichiers (*)"));
}

} // namespace

TRegistrationForm::TRegistrationForm(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      FChooseFile(DefaultChooseFile) {
    setObjectName(QStringLiteral("RegistrationForm"));
    setWindowTitle(QStringLiteral("Compte SIP"));
    setModal(true);

    auto edit = [this](const char* name) {
        auto* e = new QLineEdit(this);
        e->setObjectName(QLatin1String(name));
        return e;
    };
    FServerEdit = edit("ServerEdit");
    FUserEdit = edit("UserEdit");
    FPasswordEdit = edit("PasswordEdit");
    FPasswordEdit->setEchoMode(QLineEdit::Password);
    FProxyEdit = edit("ProxyEdit");
    FStunEdit = edit("STUNEdit");
    FStunEdit->setEnabled(false);
    FStunBox = new QCheckBox(QStringLiteral("STUN"), this);
    FStunBox->setObjectName(QStringLiteral("StunBox"));
    // toggled fires only on a change of state, so the field is disabled by hand above to match the
    // box's unchecked start. Unchecking discards the host, and checking again brings back an empty
    // field.
    connect(FStunBox, &QCheckBox::toggled, this, [this](bool checked) {
        FStunEdit->setEnabled(checked);
        if (!checked)
            FStunEdit->clear();
    });

    auto* grid = new QGridLayout;
    grid->addWidget(new QLabel(QStringLiteral("Domaine SIP"), this), 0, 0);
    grid->addWidget(FServerEdit, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("Utilisateur"), this), 1, 0);
    grid->addWidget(FUserEdit, 1, 1);
    grid->addWidget(new QLabel(QStringLiteral("Mot de passe"), this), 2, 0);
    grid->addWidget(FPasswordEdit, 2, 1);
    grid->addWidget(new QLabel(QStringLiteral("Proxy"), this), 3, 0);
    grid->addWidget(FProxyEdit, 3, 1);
    grid->addWidget(FStunBox, 4, 0);
    grid->addWidget(FStunEdit, 4, 1);
    FServerOnlyBox = new QCheckBox(QStringLiteral("N'accepter que les appels du serveur"), this);
    FServerOnlyBox->setObjectName(QStringLiteral("ServerOnlyBox"));
    FServerOnlyBox->setToolTip(QStringLiteral("Refuser les appels et messages qui ne viennent pas du serveur SIP"));
    grid->addWidget(FServerOnlyBox, 5, 0, 1, 2);
    FTransportBox = new QComboBox(this);
    FTransportBox->setObjectName(QStringLiteral("TransportBox"));
    // In TSipTransport order: the index is the value.
    FTransportBox->addItems({QStringLiteral("UDP"), QStringLiteral("TCP"), QStringLiteral("TLS (chiffré)")});
    FTransportBox->setToolTip(QStringLiteral("Liaison avec le serveur SIP : TLS chiffre la signalisation et vérifie "
                                             "le certificat du serveur"));
    grid->addWidget(new QLabel(QStringLiteral("Transport"), this), 6, 0);
    grid->addWidget(FTransportBox, 6, 1);
    FCaFileEdit = edit("CaFileEdit");
    FCaFileEdit->setToolTip(QStringLiteral("Fichier PEM des autorités qui certifient le serveur ; "
                                           "vide : les autorités du système"));
    FCaFileButton = new QToolButton(this);
    FCaFileButton->setObjectName(QStringLiteral("CaFileButton"));
    FCaFileButton->setText(QStringLiteral("…"));
    FCaFileButton->setToolTip(QStringLiteral("Choisir le fichier"));
    connect(FCaFileButton, &QToolButton::clicked, this, &TRegistrationForm::ChooseCaFile);
    auto* caFile = new QHBoxLayout;
    caFile->setSpacing(2);
    caFile->addWidget(FCaFileEdit, 1);
    caFile->addWidget(FCaFileButton);
    auto* caLabel = new QLabel(QStringLiteral("Autorité de certification"), this);
    caLabel->setToolTip(FCaFileEdit->toolTip());
    grid->addWidget(caLabel, 7, 0);
    grid->addLayout(caFile, 7, 1);
    connect(FTransportBox, &QComboBox::currentIndexChanged, this, &TRegistrationForm::UpdateCaFileEnabled);
    // Filling the box selected row 0 before the signal was connected, so the first state is set
    // here. The edit and its button must exist by now.
    UpdateCaFileEnabled();
    FEncryptionBox = new QComboBox(this);
    FEncryptionBox->setObjectName(QStringLiteral("EncryptionBox"));
    // In TMediaEncryption order: the index is the value.
    FEncryptionBox->addItems({QStringLiteral("Selon l'appelant"), QStringLiteral("Désactivé"),
                              QStringLiteral("Proposé"), QStringLiteral("Obligatoire")});
    FEncryptionBox->setToolTip(QStringLiteral("Chiffrement SRTP de la voix : selon l'appelant chiffre quand l'appel "
                                              "entrant le propose ; obligatoire refuse les appels non chiffrés"));
    grid->addWidget(new QLabel(QStringLiteral("Chiffrement du média"), this), 8, 0);
    grid->addWidget(FEncryptionBox, 8, 1);

    auto* save = new QPushButton(QStringLiteral("Enregistrer"), this);
    save->setObjectName(QStringLiteral("SaveButton"));
    save->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Annuler"), this);
    cancel->setObjectName(QStringLiteral("CancelButton"));
    cancel->setAutoDefault(false);
    // accept is virtual, so the click reaches the override below and its check of the server
    // field.
    connect(save, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(save);
    buttons->addWidget(cancel);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addStretch(1);
    layout->addLayout(buttons);
    // The size does not follow the content: a new grid row has to fit in this height, or the
    // height must grow.
    setFixedSize(343, 352);
}

void TRegistrationForm::SetAccount(const TAccountSettings& account) {
    FServerEdit->setText(account.Server);
    FUserEdit->setText(account.User);
    FPasswordEdit->setText(account.Password);
    FProxyEdit->setText(account.Proxy);
    // Must come before the STUN text is set: if the box was checked, unchecking it runs the
    // handler that clears the field, and a host set earlier would be lost.
    FStunBox->setChecked(false); // unchecked: a stored host shows in the disabled field
    FStunEdit->setText(account.Stun);
    FServerOnlyBox->setChecked(account.ServerOnly);
    FEncryptionBox->setCurrentIndex(static_cast<int>(account.MediaEncryption));
    FTransportBox->setCurrentIndex(static_cast<int>(account.Transport));
    FCaFileEdit->setText(account.CaFile);
    // setCurrentIndex signals only a change of row, so the call is made here whatever the row was
    // before.
    UpdateCaFileEnabled();
}

// The values are matched by position, and STUN comes before proxy here, unlike in the dialog;
// swapping two texts would still compile. The STUN host is read even when its field is disabled,
// so a stored one survives a dialog confirmed without touching the box. Choosing "Obligatoire"
// gives row 3, which is cast to the encryption value 3.
TAccountSettings TRegistrationForm::Account() const {
    // The authority file is kept while another transport is chosen: going back to TLS finds
    // it again.
    return {FServerEdit->text(),
            FUserEdit->text(),
            FPasswordEdit->text(),
            FStunEdit->text(),
            FProxyEdit->text(),
            FServerOnlyBox->isChecked(),
            static_cast<TMediaEncryption>(FEncryptionBox->currentIndex()),
            static_cast<TSipTransport>(FTransportBox->currentIndex()),
            FCaFileEdit->text()};
}

void TRegistrationForm::UpdateCaFileEnabled() {
    const bool tls = FTransportBox->currentIndex() == static_cast<int>(TSipTransport::Tls);
    FCaFileEdit->setEnabled(tls);
    FCaFileButton->setEnabled(tls);
}

// Goes through FChooseFile at each click, so a replacement set later takes effect without
// reconnecting the button. An empty answer leaves the path as it was.
void TRegistrationForm::ChooseCaFile() {
    const QString chosen = FChooseFile(this, FCaFileEdit->text());
    if (!chosen.isEmpty())
        FCaFileEdit->setText(chosen);
}

std::optional<TAccountSettings> TRegistrationForm::Ask(const TAccountSettings& initial) {
    SetAccount(initial);
    FServerEdit->setFocus();
    // On a free area of 1920 by 1080 at (0, 0) the centre is (959, 539) and the dialog's own is
    // (171, 175), which puts the corner at (788, 364).
    if (const QScreen* screen = this->screen())
        move(screen->availableGeometry().center() - rect().center());
    // Escape and the close button end the loop as Cancel does: the edits are dropped, and the next
    // call fills the fields afresh.
    if (exec() != QDialog::Accepted)
        return std::nullopt;
    return Account();
}

// Returning without calling QDialog::accept leaves the loop in Ask running, with the typed values
// in place.
void TRegistrationForm::accept() {
    if (FServerEdit->text().isEmpty()) {
        // Refused; like every error nobody handles, it is not shown, only logged.
        std::fputs("talvo: RegistrationForm: Please enter SIP server.\n", stderr);
        std::fflush(stderr);
        return;
    }
    QDialog::accept();
}

} // namespace talvo
