/*
 * Keeps the current account in step across FCurrent in memory, section ACCOUNT and, when it is in
 * the stored list, a section ACCOUNTn. The rows of the accounts window carry only server and user,
 * and FindStored uses that pair to get back to the rest. An action passes Ready, refreshes the
 * settings, changes sections and rows, and ends in Save when it has changed something. Disconnect
 * runs before FCurrent is replaced, and Connect after ACCOUNT is written. LoadSettings fills
 * FCurrent and the rows from the sections.
 */
#include "app/AccountsController.h"

#include "app/Form3.h"
#include "app/RegistrationForm.h"
#include "app/SettingsFile.h"

#include <QAction>
#include <QMessageBox>
#include <QTreeWidget>

#include <cstdio>
#include <vector>

namespace talvo {

namespace {

// The name is both the section of the current account, which also holds Count, and the prefix of
// the stored sections ACCOUNT1, ACCOUNT2 and so on.
const QString CurrentSection = QStringLiteral("ACCOUNT");
const QString ServerKey = QStringLiteral("Server");
const QString UserKey = QStringLiteral("User");
const QString PasswordKey = QStringLiteral("Password");
const QString StunKey = QStringLiteral("STUN");
const QString ProxyKey = QStringLiteral("Proxy");
const QString ServerOnlyKey = QStringLiteral("ServerOnly");
const QString MediaEncryptionKey = QStringLiteral("MediaEncryption");
const QString TransportKey = QStringLiteral("Transport");
const QString CaFileKey = QStringLiteral("CaFile");
const QString CountKey = QStringLiteral("Count");

QString StoredSection(int n) { return CurrentSection + QString::number(n); }

// How far the stored list has to be walked: Count, but never past the highest ACCOUNTn the file
// really has, so that a damaged Count of a billion costs nothing.
int StoredLimit(const TSettingsFile& settings) {
    const int count = settings.ReadInteger(CurrentSection, CountKey, 0);
    if (count <= 0)
        return 0;
    // With Count 1000000000 and sections ACCOUNT, ACCOUNT1 and ACCOUNT3, highest ends at 3 and so
    // does the walk; with Count 2 it ends at 2. The numbers may have gaps, so the callers test
    // that a section exists.
    int highest = 0;
    for (const QString& name : settings.Sections()) {
        if (name.size() <= CurrentSection.size() || !name.startsWith(CurrentSection, Qt::CaseInsensitive))
            continue;
        // The length test above leaves at least one character here, which front() needs.
        const QStringView digits = QStringView(name).mid(CurrentSection.size());
        if (digits.front() == u'0')
            continue; // "ACCOUNT" followed by n in decimal has no leading zero
        bool ok = false;
        // A suffix that is not a number, or does not fit an int, sets ok to false and the section
        // is passed over.
        const int n = digits.toInt(&ok);
        if (ok && n > highest)
            highest = n;
    }
    return std::min(count, highest);
}

// No is the default button, so pressing Enter alone does not remove an account, and any answer but
// Yes is a refusal.
bool DefaultConfirm(QWidget* parent, const QString& title, const QString& text) {
    return QMessageBox::warning(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
}

} // namespace

TAccountsController::TAccountsController(QWidget* mainForm, TSettingsFile& settings, TForm3& accountsWindow,
                                         THooks hooks)
    : QObject(mainForm), FMainForm(mainForm), FSettings(settings), FAccountsWindow(accountsWindow),
      FHooks(std::move(hooks)), FConfirm(DefaultConfirm), FDialog(new TRegistrationForm(mainForm)) {
    auto action = [this](const char* name, const QString& caption, void (TAccountsController::*run)()) {
        // Without a main form the controller itself owns the actions, so they still have a parent
        // that deletes them.
        auto* a = new QAction(caption, FMainForm ? static_cast<QObject*>(FMainForm) : this);
        a->setObjectName(QLatin1String(name));
        connect(a, &QAction::triggered, this, run);
        return a;
    };
    FRegisterAction = action("RegisterAction", QStringLiteral("Selection"), &TAccountsController::Select);
    FEditAction = action("EditAction", QStringLiteral("Modifier"), &TAccountsController::Edit);
    FAddAction = action("AddAction", QStringLiteral("Ajouter"), &TAccountsController::Add);
    FRemoveAction = action("RemoveAction", QStringLiteral("Supprimer"), &TAccountsController::Remove);
    FAccountsWindow.BindActions(FRegisterAction, FEditAction, FAddAction, FRemoveAction);
    // The main window re-evaluates on idle; a new selection should not wait for it.
    connect(FAccountsWindow.AccountList(), &QTreeWidget::itemSelectionChanged, this,
            &TAccountsController::UpdateActions);
    // The selection signal reports later changes only, so the state for the present list is set
    // here.
    UpdateActions();
}

// FDialog must still exist at this point, because its parent is read to decide who deletes it.
TAccountsController::~TAccountsController() {
    if (!FDialog->parent())
        delete FDialog; // no main form to own it
}

QTreeWidgetItem* TAccountsController::SelectedRow() const {
    const auto selected = FAccountsWindow.AccountList()->selectedItems();
    return selected.isEmpty() ? nullptr : selected.first();
}

// Selection is off for the row whose pair the current handle already has, but stays on for that
// row when there is no handle, so the same account can be connected again.
void TAccountsController::UpdateActions() {
    const QTreeWidgetItem* row = SelectedRow();
    const bool hasRows = FAccountsWindow.AccountList()->topLevelItemCount() > 0;
    bool registerEnabled = row != nullptr;
    if (row && FHooks.CurrentHandle) {
        if (const auto handle = FHooks.CurrentHandle())
            registerEnabled = !(row->text(0) == handle->first && row->text(1) == handle->second);
    }
    FRegisterAction->setEnabled(registerEnabled);
    FEditAction->setEnabled(hasRows && row);
    FAddAction->setEnabled(true);
    FRemoveAction->setEnabled(hasRows && row);
}

// The enabled state may be stale between two idle updates, so it is worked out afresh. True for
// Selection, Modifier or Supprimer also means that SelectedRow is not null, which Select, Edit and
// Remove rely on when they use the row unchecked.
bool TAccountsController::Ready(QAction* action) {
    UpdateActions();
    return action->isEnabled();
}

void TAccountsController::AddRow(const QString& server, const QString& user) {
    // The constructor appends the item to the list, which then owns it. The flags leave out
    // editing and dragging, so the pair that serves as key cannot be changed in place.
    auto* item = new QTreeWidgetItem(FAccountsWindow.AccountList(), {server, user});
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
}

// A failure is reported but not returned: the callers carry on, and the rows and FCurrent keep the
// change although the file lacks it.
void TAccountsController::Save() {
    QString error;
    if (FSettings.Save(&error))
        return;
    std::fprintf(stderr, "talvo: settings not saved: %s\n", qPrintable(error));
    if (FHooks.SaveFailed)
        FHooks.SaveFailed(error);
}

void TAccountsController::ReplaceCurrentPassword(const QString& password) {
    FCurrent.Password = password;
    FSettings.WritePassword(CurrentSection, PasswordKey, password);
    // The stored copy has to change too: Select and Edit load the account from there, and would
    // bring the old password back.
    if (const int n = FindStored(FSettings, FCurrent.Server, FCurrent.User))
        FSettings.WritePassword(StoredSection(n), PasswordKey, password);
    Save();
}

TAccountSettings TAccountsController::ReadAccount(const TSettingsFile& settings, const QString& section) {
    TAccountSettings account;
    account.Server = settings.ReadString(section, ServerKey);
    account.User = settings.ReadString(section, UserKey);
    // ReadPassword opens a protected password, whereas RewriteStoredList reads the same key with
    // ReadString to move it as stored.
    account.Password = settings.ReadPassword(section, PasswordKey);
    account.Stun = settings.ReadString(section, StunKey);
    account.Proxy = settings.ReadString(section, ProxyKey);
    ReadOptions(settings, section, account);
    return account;
}

// RewriteStoredList carries these keys only through ReadOptions and WriteOptions, so a new key has
// to be added to both or it is lost when the list is rewritten.
void TAccountsController::ReadOptions(const TSettingsFile& settings, const QString& section, TAccountSettings& account) {
    account.ServerOnly = ReadServerOnly(settings, section);
    account.MediaEncryption = ReadMediaEncryption(settings, section);
    account.Transport = ReadTransport(settings, section);
    account.CaFile = settings.ReadString(section, CaFileKey);
}

void TAccountsController::WriteOptions(TSettingsFile& settings, const QString& section, const TAccountSettings& account) {
    WriteServerOnly(settings, section, account.ServerOnly);
    WriteMediaEncryption(settings, section, account.MediaEncryption);
    WriteTransport(settings, section, account.Transport);
    // An emptied CaFile must overwrite the old path: a section that had "ca.pem" gets an empty
    // value, while one that never had the key still gets none.
    if (!account.CaFile.isEmpty() || !settings.ReadString(section, CaFileKey).isEmpty())
        settings.WriteString(section, CaFileKey, account.CaFile);
}

bool TAccountsController::ReadServerOnly(const TSettingsFile& settings, const QString& section) {
    // Any number other than 0 counts as set, though WriteServerOnly writes only 1 or 0.
    return settings.ReadInteger(section, ServerOnlyKey, 0) != 0;
}

void TAccountsController::WriteServerOnly(TSettingsFile& settings, const QString& section, bool serverOnly) {
    // Written when set, or to clear it: an account that never had it keeps its file as it was.
    if (serverOnly || !settings.ReadString(section, ServerOnlyKey).isEmpty())
        settings.WriteInteger(section, ServerOnlyKey, serverOnly ? 1 : 0);
}

TMediaEncryption TAccountsController::ReadMediaEncryption(const TSettingsFile& settings, const QString& section) {
    return ParseMediaEncryption(settings.ReadString(section, MediaEncryptionKey).trimmed().toStdString())
        .value_or(TMediaEncryption::Default);
}

void TAccountsController::WriteMediaEncryption(TSettingsFile& settings, const QString& section, TMediaEncryption value) {
    // Like ServerOnly: a file that never had the key keeps none while the choice stays the
    // default; one that had it gets it emptied.
    if (value != TMediaEncryption::Default || !settings.ReadString(section, MediaEncryptionKey).isEmpty())
        settings.WriteString(section, MediaEncryptionKey, QString::fromLatin1(MediaEncryptionName(value)));
}

TSipTransport TAccountsController::ReadTransport(const TSettingsFile& settings, const QString& section) {
    return ParseSipTransport(settings.ReadString(section, TransportKey).trimmed().toStdString())
        .value_or(TSipTransport::Udp);
}

void TAccountsController::WriteTransport(TSettingsFile& settings, const QString& section, TSipTransport value) {
    // A file written before there was a choice keeps meaning UDP without the key; one that
    // names a transport is kept in step, back to "udp" included.
    if (value != TSipTransport::Udp || !settings.ReadString(section, TransportKey).isEmpty())
        settings.WriteString(section, TransportKey, QString::fromLatin1(SipTransportName(value)));
}

// Replaces what the section held for another account: the four strings are written even when
// empty, and WriteOptions resets the option keys that already have a value there.
void TAccountsController::WriteAccount(TSettingsFile& settings, const QString& section, const TAccountSettings& account) {
    // Server and User first: the password written last is then judged against its own account.
    settings.WriteString(section, ServerKey, account.Server);
    settings.WriteString(section, UserKey, account.User);
    settings.WriteString(section, StunKey, account.Stun);
    settings.WriteString(section, ProxyKey, account.Proxy);
    WriteOptions(settings, section, account);
    settings.WritePassword(section, PasswordKey, account.Password);
}

// The number is good only until the next RewriteStoredList, which renumbers the sections.
// Numbering starts at 1, so callers can use the result as a condition.
int TAccountsController::FindStored(const TSettingsFile& settings, const QString& server, const QString& user) {
    const int limit = StoredLimit(settings);
    for (int n = 1; n <= limit; ++n) {
        const QString section = StoredSection(n);
        // A missing section reads as empty strings, so without the existence test a search for an
        // empty pair would match a gap.
        if (settings.SectionExists(section) && settings.ReadString(section, ServerKey) == server &&
            settings.ReadString(section, UserKey) == user)
            return n;
    }
    return 0;
}

// Works in two passes, reading and erasing the old sections before writing the new ones, so that
// no account is overwritten before it has been read. With a, b and c stored, dropping b and
// appending d keeps a and c, then writes ACCOUNT1 = a, ACCOUNT2 = c, ACCOUNT3 = d and Count = 3.
void TAccountsController::RewriteStoredList(TSettingsFile& settings, const QString& dropServer, const QString& dropUser,
                                            const std::optional<TAccountSettings>& append) {
    // Stored passwords move as the file holds them (protected or not): nothing is decrypted,
    // so one that cannot be opened is not lost on the way.
    std::vector<TAccountSettings> kept;
    // Taken before anything is erased, because StoredLimit depends on the sections that are
    // present.
    const int limit = StoredLimit(settings);
    for (int n = 1; n <= limit; ++n) {
        const QString section = StoredSection(n);
        if (!settings.SectionExists(section))
            continue;
        TAccountSettings stored;
        stored.Server = settings.ReadString(section, ServerKey);
        stored.User = settings.ReadString(section, UserKey);
        stored.Password = settings.ReadString(section, PasswordKey);
        stored.Stun = settings.ReadString(section, StunKey);
        stored.Proxy = settings.ReadString(section, ProxyKey);
        ReadOptions(settings, section, stored);
        if (!stored.SamePair(dropServer, dropUser))
            kept.push_back(stored);
        // The section goes even when its account is kept: the account may move to a lower number,
        // and a section left behind would hold a second copy. Keys that were not read above are
        // lost with it.
        settings.EraseSection(section);
    }
    int n = 0;
    for (const TAccountSettings& account : kept) {
        const QString section = StoredSection(++n);
        settings.WriteString(section, ServerKey, account.Server);
        settings.WriteString(section, UserKey, account.User);
        settings.WriteString(section, PasswordKey, account.Password);
        settings.WriteString(section, StunKey, account.Stun);
        settings.WriteString(section, ProxyKey, account.Proxy);
        WriteOptions(settings, section, account);
    }
    // The appended account carries its password in plain, so it goes through WriteAccount and
    // WritePassword, unlike the kept ones.
    if (append)
        WriteAccount(settings, StoredSection(++n), *append);
    // Count ends equal to the highest number written, or 0 when nothing is left.
    settings.WriteInteger(CurrentSection, CountKey, n);
}

// The current account gets the first row even when it has no stored section, and its stored copy
// is left out so that it is not listed twice: with a current and b, a, c stored, the rows are a,
// b, c. An empty server means that there is no current account, and gives no row for it.
void TAccountsController::LoadSettings() {
    FSettings.Refresh();
    FCurrent.Stun = FSettings.ReadString(CurrentSection, StunKey);
    FCurrent.Proxy = FSettings.ReadString(CurrentSection, ProxyKey);
    FCurrent.Server = FSettings.ReadString(CurrentSection, ServerKey);
    FCurrent.User = FSettings.ReadString(CurrentSection, UserKey);
    FCurrent.Password = FSettings.ReadPassword(CurrentSection, PasswordKey);
    ReadOptions(FSettings, CurrentSection, FCurrent);

    FAccountsWindow.AccountList()->clear();
    if (!FCurrent.Server.isEmpty())
        AddRow(FCurrent.Server, FCurrent.User);
    const int limit = StoredLimit(FSettings);
    for (int n = 1; n <= limit; ++n) {
        const QString section = StoredSection(n);
        if (!FSettings.SectionExists(section))
            continue;
        const QString server = FSettings.ReadString(section, ServerKey);
        const QString user = FSettings.ReadString(section, UserKey);
        if (!FCurrent.SamePair(server, user))
            AddRow(server, user);
    }
    UpdateActions();
}

void TAccountsController::SaveSettings() {
    WriteAccount(FSettings, CurrentSection, FCurrent);
}

void TAccountsController::Select() {
    if (!Ready(FRegisterAction))
        return;
    const QTreeWidgetItem* row = SelectedRow();
    const QString server = row->text(0), user = row->text(1);
    FSettings.Refresh();
    // The test is against ACCOUNT in the settings, not FCurrent. When the row is already the
    // account there, nothing is written and only the connection is renewed below.
    if (!(FSettings.ReadString(CurrentSection, ServerKey) == server &&
          FSettings.ReadString(CurrentSection, UserKey) == user)) {
        const int n = FindStored(FSettings, server, user);
        // Disconnect runs while FCurrent still describes the old account.
        if (FHooks.Disconnect)
            FHooks.Disconnect();
        // A row without a stored section starts from a blank account, so that no password or proxy
        // of the previous one passes to it; the pair is then filled in from the row.
        FCurrent = n ? ReadAccount(FSettings, StoredSection(n)) : TAccountSettings{};
        FCurrent.Server = server;
        FCurrent.User = user;
        WriteAccount(FSettings, CurrentSection, FCurrent);
        Save();
    }
    // A handle that exists is unregistered before Connect, also when the row was already the
    // current account.
    if (FHooks.CurrentHandle && FHooks.CurrentHandle() && FHooks.Unregister)
        FHooks.Unregister();
    if (FHooks.Connect)
        FHooks.Connect();
    UpdateActions();
}

void TAccountsController::Edit() {
    if (!Ready(FEditAction))
        return;
    QTreeWidgetItem* row = SelectedRow();
    FSettings.Refresh();
    TAccountSettings initial;
    initial.Server = row->text(0);
    initial.User = row->text(1);
    const bool isCurrent = FSettings.ReadString(CurrentSection, ServerKey) == initial.Server &&
                           FSettings.ReadString(CurrentSection, UserKey) == initial.User;
    // Copies everything but the pair, which stays as the row gives it. A field added to
    // TAccountSettings needs a line here, or the dialog starts from its default instead of the
    // saved value.
    auto takeThree = [&initial](const TAccountSettings& from) {
        initial.Password = from.Password;
        initial.Stun = from.Stun;
        initial.Proxy = from.Proxy;
        initial.ServerOnly = from.ServerOnly;
        initial.MediaEncryption = from.MediaEncryption;
        initial.Transport = from.Transport;
        initial.CaFile = from.CaFile;
    };
    if (isCurrent)
        takeThree(ReadAccount(FSettings, CurrentSection));
    // The stored section is applied last, so it wins over ACCOUNT when the account is in both.
    const int n = FindStored(FSettings, initial.Server, initial.User);
    if (n)
        takeThree(ReadAccount(FSettings, StoredSection(n)));

    // Both row and n are used again after the dialog closes, so the list must be neither rebuilt
    // nor renumbered while it is open. No result means that nothing is changed.
    const std::optional<TAccountSettings> edited = FDialog->Ask(initial);
    if (!edited)
        return;
    // Edit does not connect again by itself; the new values serve at the next Connect.
    if (isCurrent) {
        if (FHooks.Disconnect)
            FHooks.Disconnect();
        FCurrent = *edited;
        WriteAccount(FSettings, CurrentSection, *edited);
    }
    // The number was found under the old pair, so an account whose server or user was edited keeps
    // its place in the list.
    if (n)
        WriteAccount(FSettings, StoredSection(n), *edited);
    Save();
    row->setText(0, edited->Server);
    row->setText(1, edited->User);
    UpdateActions();
}

void TAccountsController::Add() {
    if (!Ready(FAddAction))
        return;
    const std::optional<TAccountSettings> added = FDialog->Ask(TAccountSettings{});
    if (!added)
        return;
    QTreeWidget* list = FAccountsWindow.AccountList();
    // The rows cover the stored list as well as a current account that is not stored, so one loop
    // checks both. Case counts: "sip.example" and "SIP.example" are two servers.
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* row = list->topLevelItem(i);
        if (added->SamePair(row->text(0), row->text(1)))
            return; // already listed: refused without a word
    }
    FSettings.Refresh();
    // The added pair is also the one dropped, so a section that already holds it is replaced
    // instead of doubled.
    RewriteStoredList(FSettings, added->Server, added->User, added);
    Save();
    AddRow(added->Server, added->User);
    UpdateActions();
}

void TAccountsController::Remove() {
    if (!Ready(FRemoveAction))
        return;
    QTreeWidgetItem* row = SelectedRow();
    const QString server = row->text(0), user = row->text(1);
    const QString question = QStringLiteral("Voulez-vous supprimer ce compte %1@%2 ?").arg(user, server);
    if (!FConfirm(&FAccountsWindow, QStringLiteral("Confirm"), question))
        return;
    const bool wasCurrent = FCurrent.SamePair(server, user);
    if (wasCurrent && FHooks.Disconnect)
        FHooks.Disconnect();
    FSettings.Refresh();
    // With no stored list there is nothing to drop, and Count is left as it is.
    if (FSettings.ReadInteger(CurrentSection, CountKey, 0) > 0)
        RewriteStoredList(FSettings, server, user, std::nullopt);
    // Deleting the item also takes it out of the list, so the count below is that of the remaining
    // rows.
    delete row;
    if (wasCurrent)
        FCurrent = TAccountSettings{};

    QTreeWidget* list = FAccountsWindow.AccountList();
    if (list->topLevelItemCount() == 0) {
        Save();
        UpdateActions();
        return;
    }
    QTreeWidgetItem* first = list->topLevelItem(0);
    // Selecting the row fires itemSelectionChanged and with it UpdateActions; the call at the end
    // is still needed, because Connect may change the current handle.
    list->setCurrentItem(first);
    first->setSelected(true);
    list->setFocus();
    if (const int n = FindStored(FSettings, first->text(0), first->text(1)))
        FCurrent = ReadAccount(FSettings, StoredSection(n));
    WriteAccount(FSettings, CurrentSection, FCurrent);
    Save();
    // FCurrent is blank here when the current account was removed and the first row has no stored
    // section; there is then no server to connect to.
    if (!FCurrent.Server.isEmpty() && FHooks.Connect)
        FHooks.Connect();
    UpdateActions();
}

} // namespace talvo
