#pragma once
#include "app/Account.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <utility>

class QAction;
class QTreeWidgetItem;
class QWidget;

namespace talvo {

class TForm3;
class TRegistrationForm;
class TSettingsFile;

// The account management of the main window: the current account in memory, the rows of the
// accounts window, the stored list in Talvo.ini, and the four actions (Selection, Modifier,
// Ajouter, Supprimer) that the accounts window's buttons follow. Connecting and disconnecting
// are the main window's; it hands them over as hooks. GUI thread only.
class TAccountsController : public QObject {
    Q_OBJECT
public:
    struct THooks {
        std::function<void()> Connect;    // Connect of the connection rules, with Current()
        std::function<void()> Disconnect;
        std::function<void()> Unregister; // clear the registered flag and unregister the current handle
        // domain and user name of the current account handle; nullopt when there is none
        std::function<std::optional<std::pair<QString, QString>>()> CurrentHandle;
        // The settings file could not be written (the reason); null: standard error only.
        std::function<void(const QString& error)> SaveFailed;
    };
    // Asked before an account is removed: (parent, title, text) -> true for Yes. The default
    // shows a warning message box with Yes and No; tests answer it themselves.
    using TConfirm = std::function<bool(QWidget* parent, const QString& title, const QString& text)>;

    // The actions become children of mainForm (objectName "RegisterAction", "EditAction",
    // "AddAction", "RemoveAction") and are bound to accountsWindow's buttons.
    TAccountsController(QWidget* mainForm, TSettingsFile& settings, TForm3& accountsWindow, THooks hooks);
    ~TAccountsController() override;

    QAction* RegisterAction() const { return FRegisterAction; }
    QAction* EditAction() const { return FEditAction; }
    QAction* AddAction() const { return FAddAction; }
    QAction* RemoveAction() const { return FRemoveAction; }
    // The account dialog the actions open (created with the controller, hidden).
    TRegistrationForm& RegistrationForm() const { return *FDialog; }
    void SetConfirm(TConfirm confirm) { FConfirm = std::move(confirm); }

    // Enabling rules; the main window calls it when the application goes idle, and each action
    // calls it again right before it runs.
    void UpdateActions();
    // The accounts side of loading the settings: the current account and the rows. Counts beyond
    // the sections the file really has are not walked.
    void LoadSettings();
    // The accounts side of saving the settings: the current account into section ACCOUNT. Does not
    // write the file; the caller saves it once with the rest.
    void SaveSettings();

    const TAccountSettings& Current() const { return FCurrent; }
    void SetCurrent(const TAccountSettings& account) { FCurrent = account; }
    // A password typed again for the current account (its stored one could not be opened):
    // kept in memory, written protected to ACCOUNT and to the stored section of the same
    // account, and the file saved.
    void ReplaceCurrentPassword(const QString& password);

    // The stored-list rewrite: keeps sections ACCOUNT1..Count in order except those holding
    // (dropServer, dropUser), appends `append` if given, renumbers from 1 and writes Count.
    static void RewriteStoredList(TSettingsFile& settings, const QString& dropServer, const QString& dropUser,
                                  const std::optional<TAccountSettings>& append);
    // Number of the first stored section ACCOUNTn with the pair, 0 when none.
    static int FindStored(const TSettingsFile& settings, const QString& server, const QString& user);
    static TAccountSettings ReadAccount(const TSettingsFile& settings, const QString& section);
    static void WriteAccount(TSettingsFile& settings, const QString& section, const TAccountSettings& account);
    // ServerOnly=1 in an account's section: only its server may send it requests (default 0).
    static bool ReadServerOnly(const TSettingsFile& settings, const QString& section);
    static void WriteServerOnly(TSettingsFile& settings, const QString& section, bool serverOnly);
    // MediaEncryption=off|optional|mandatory in an account's section; absent (or another word):
    // Default.
    static TMediaEncryption ReadMediaEncryption(const TSettingsFile& settings, const QString& section);
    static void WriteMediaEncryption(TSettingsFile& settings, const QString& section, TMediaEncryption value);
    // Transport=udp|tcp|tls in an account's section; absent (or another word): UDP.
    static TSipTransport ReadTransport(const TSettingsFile& settings, const QString& section);
    static void WriteTransport(TSettingsFile& settings, const QString& section, TSipTransport value);

private:
    // The keys of an account beside its address and password: read into Account, and written
    // each only when it differs from its default or the section already has it.
    static void ReadOptions(const TSettingsFile& settings, const QString& section, TAccountSettings& account);
    static void WriteOptions(TSettingsFile& settings, const QString& section, const TAccountSettings& account);
    void Select();
    void Edit();
    void Add();
    void Remove();
    bool Ready(QAction* action);
    QTreeWidgetItem* SelectedRow() const;
    void AddRow(const QString& server, const QString& user);
    void Save();

    QWidget* FMainForm;
    TSettingsFile& FSettings;
    TForm3& FAccountsWindow;
    THooks FHooks;
    TConfirm FConfirm;
    TRegistrationForm* FDialog;
    TAccountSettings FCurrent;
    QAction* FRegisterAction;
    QAction* FEditAction;
    QAction* FAddAction;
    QAction* FRemoveAction;
};

} // namespace talvo
