#pragma once
#include "app/AccountHandles.h"
#include "app/CallHistory.h"
#include "app/SettingsFile.h"
#include "client/VorAreraz.h"
#include "media/RingThread.h"

#include <QMainWindow>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

class QAction;
class QActionGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QSystemTrayIcon;
class QTimer;
class QToolButton;
class QUrl;

namespace talvo {

class TAccountsController;
class TAgendaLink;
class TCallNotifier;
class THistoryForm;
class TForm1;
class TForm2;
class TForm3;
class TForm4;
class TForm5;
class TStatusPanel;

// The softphone's main window: six call lines over one client component, the call actions,
// the connection of the current account to its registrar and its status. Always on top, in a
// compact view (caller display, number, call buttons, lines) or an extended one (with menus,
// transfer, conference and the status bar).
//
// Threads: everything runs on the GUI thread. The client's wake-up callback, called from its
// socket and media threads, only queues one drain of its events on the GUI thread, so every
// client event is handled here, in posting order.
class TMainForm : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int kLineCount = 6;
    static constexpr int kCompactHeight = 120;
    static constexpr int kExtendedHeight = 225;
    static constexpr int kLampPeriodMs = 800;
    static constexpr int kFirstReconnectionSeconds = 180;
    // How long a failed call's reason stays on its line's display.
    static constexpr int kNoticeMs = 6000;

    // SettingsDirectory holds Talvo.ini.
    explicit TMainForm(const QString& settingsDirectory, QWidget* parent = nullptr);
    ~TMainForm() override;

    // The secondary windows, created after this one; they must outlive it. Creates the
    // account actions and binds the windows' buttons to this window's actions.
    void AttachWindows(TForm3& accountsWindow, TForm4& configurationWindow, TForm5& callWindow);
    // The agenda settings and log windows, created after this one; they must outlive it.
    // Binds "Calvane" and "Logs" to them, sends the client's log events to the log window and
    // creates the agenda link: the agenda data follow the current line's established call, a
    // click on the caller display opens the caller's page, and answering a call opens it
    // after the delay of the agenda window.
    void AttachAgendaWindows(TForm1& agendaWindow, TForm2& logWindow);

    // How the window asks the user; tests answer instead of a person.
    // (parent, title, text): the error box of a transfer without a number.
    using TErrorBox = std::function<void(QWidget* parent, const QString& title, const QString& text)>;
    // (parent) → the file to save a recording to, empty when cancelled.
    using TSaveDialog = std::function<QString(QWidget* parent)>;
    void SetErrorBox(TErrorBox box) { FErrorBox = std::move(box); }
    void SetSaveDialog(TSaveDialog dialog) { FSaveDialog = std::move(dialog); }
    // (parent, "user@server") → the password typed again, nullopt when cancelled. Asked when
    // the stored password of the current account cannot be opened.
    using TPasswordPrompt = std::function<std::optional<QString>(QWidget* parent, const QString& account)>;
    void SetPasswordPrompt(TPasswordPrompt prompt) { FPasswordPrompt = std::move(prompt); }
    // How an agenda page is opened: the user's browser unless a test captures the address.
    using TPageOpener = std::function<void(const QUrl& page)>;
    void SetPageOpener(TPageOpener opener);

    TVorAreraz& Client() { return *FClient; }
    TSettingsFile& Settings() { return FSettings; }
    TAccountsController* Accounts() const { return FAccounts; }
    // Null until the agenda windows are attached.
    TAgendaLink* Agenda() const { return FAgenda; }

    // What the window holds, for the windows that follow it and for tests.
    int CurrentLine() const { return FCurrentLine; }
    ISipCallPtr LineCall(int line) const;
    QString LineDtmf(int line) const;
    bool LampLit(int line) const;
    bool Registered() const { return FRegistered; }
    // Why the account is not registered (or the client not started), as the status bar shows
    // it; empty while all is well.
    const QString& StatusFailure() const { return FStatusFailure; }
    // The failure shown on a free line for a few seconds after its call failed; empty otherwise.
    QString LineNotice(int line) const;
    // Incoming calls that ended unanswered, since the user last looked at them (remembered
    // in the settings).
    int MissedCalls() const { return FMissedCalls; }
    QSystemTrayIcon* Tray() const { return FTray; }
    // The history window ("Menu" → "Historique") and the file it shows.
    THistoryForm* History() const { return FHistoryForm; }
    const TCallHistory& CallHistory() const { return FHistory; }
    ISipAccountPtr CurrentAccountHandle() const { return FAccountHandle; }
    // Distinct account handles obtained from the client since it was last activated.
    int AccountHandleCount() const { return FHandles.Count(); }
    bool Ringing() const { return FRing != nullptr; }
    bool HasConference() const { return FConference != nullptr; }
    bool HasRecorder() const { return FRecorder != nullptr; }
    bool ExtendedView() const;
    // The first showing's work is done: devices listed, settings loaded, client active.
    bool Started() const { return FStarted; }
    QTimer* ReconnectionTimer() const { return FTimer2; }

public slots:
    // The enabling rules of the six call actions (and of the account actions), evaluated
    // whenever the application becomes idle.
    void UpdateActions();
    // Lamps of the six lines (current established line lit, others with a call blinking),
    // then the caller display. Timer1 runs it every 800 ms.
    void RefreshLines();
    void Connect();
    void Disconnect();
    // Timer2's duty: the next interval from the configuration window (0 becomes 180 s),
    // Connect, and giving freed memory back to the system.
    void PeriodicReconnection();
    void SetExtendedView(bool extended);
    // A number handed over by a later start: brought to the front, the number (shaped by the
    // agenda window's options) goes in the number, transfer and call window fields and the
    // call window shows. Nothing is dialled.
    void ReceiveHandOff(const QString& text);

signals:
    // The window has closed: settings saved, calls hung up, account unregistered. The
    // program ends here.
    void Closed();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct TLine {
        ISipCallPtr Call;
        QString Dtmf;
        bool Lamp = false;
        QToolButton* Button = nullptr;
        // The user ended the call (hang-up, refusal): its end is no failure to report.
        bool UserEnded = false;
        // Held by the window when another line was taken; the line button resumes it.
        bool AutoHeld = false;
        bool Answered = false; // an incoming call the user answered
        QString Notice;
        QTimer* NoticeTimer = nullptr;
        // The far end is transferring this line's call: the call placed for it, and whom to.
        ISipCallPtr TransferCall;
        QString TransferTo;
    };

    void BuildWidgets();
    void BuildActions();
    void BuildMenus();
    void WireClient();
    void FirstShow();
    void DrainClientEvents();

    // Runs Body if Action is still enabled once its rule has been evaluated again; an error
    // is dropped (and written to standard error), like every error of this window.
    void RunAction(QAction* action, void (TMainForm::*rule)(), void (TMainForm::*body)());
    void Guarded(const char* where, const std::function<void()>& body);

    void UpdateCallAction();
    void UpdateHangUpAction();
    void UpdateHoldAction();
    void UpdateTransferAction();
    void UpdateConferenceAction();
    void UpdateRecordAction();

    void CallBody();
    void HangUpBody();
    void HoldBody();
    void TransferBody();
    void ConferenceBody();
    void RecordBody();

    void OnInvite(const ISipCallPtr& call);
    void OnInviteOk(const ISipCallPtr& call);
    void OnBye(const ISipCallPtr& call);
    void OnTransferFailed(const ISipCallPtr& call, int code, const std::string& reason);
    void OnBeingTransferred(const ISipCallPtr& call, const ISipCallPtr& newCall);
    void OnDtmf(const ISipCallPtr& call, const std::string& digit);
    void OnRegistrationOk(const ISipAccountPtr& account);
    void OnRegistrationBye(const ISipAccountPtr& account);

    void SelectLine(int line);
    // Taking line Taken (answering, selecting, dialling) holds the established calls of the
    // other lines, unless they talk together in a conference.
    void HoldOtherLines(int taken);
    void ShowLineNotice(int line, const QString& notice);
    void ShowStatusFailure(const QString& failure);
    void CheckRegistrationOutcome();
    void AskPasswordAgainIfUnreadable();
    // The event log window (and its journal): what the window itself has to say.
    void LogEvent(const QString& text);
    // A settings or journal file that cannot be written: said once per kind in a message box.
    enum class TWriteTarget { Settings, Journal, History };
    void ReportWriteFailure(TWriteTarget target, const QString& error);
    void BuildTray();
    void UpdateTray();
    // The notification's "Répondre" / "Refuser" for the call ringing on Line.
    void AnswerFromNotification(int line, bool answer);
    // Shows the window in front with the focus, minimised or not.
    void BringForward();
    // Key presses sent into the current line's established call.
    void SendDigits(const QString& digits);
    QWidget* BuildKeypad();
    void SetLamp(TLine& line, bool lit);
    void UpdateDisplay();
    void RefreshAgenda();
    void RedrawStatus();
    void CheckConnected(bool connected);
    void ActivateClient();
    // Gives the engine the Configuration window's codec order.
    void ApplyCodecOrder();
    // The line button's tooltip (codec, loss, jitter, round trip, MOS) and poor-call mark.
    void ShowLineQuality(int k, TLine& line);
    void StopRing();
    void SaveSettings();
    TCallState CurrentState() const;
    int MicrophoneDevice() const;
    int SpeakerDevice() const;
    int RingDevice() const;

    TSettingsFile FSettings;
    std::atomic<bool> FDrainQueued{false};
    std::unique_ptr<TVorAreraz> FClient;
    TAccountHandles FHandles;
    ISipAccountPtr FAccountHandle;
    bool FRegistered = false;
    bool FShownOnce = false;
    bool FStarted = false;
    bool FClosed = false;
    // Finds the sound devices while the window paints itself: probing them can take a second.
    std::thread FDeviceProbe;
    QString FHandOffPrefix;
    std::array<TLine, kLineCount> FLines;
    int FCurrentLine = 1;
    std::unique_ptr<TRingThread> FRing;
    ISipConferencePtr FConference;
    ISipRecorderPtr FRecorder;

    TForm1* FForm1 = nullptr;
    TForm2* FForm2 = nullptr;
    TForm3* FForm3 = nullptr;
    TForm4* FForm4 = nullptr;
    TForm5* FForm5 = nullptr;
    TAccountsController* FAccounts = nullptr;
    TErrorBox FErrorBox;
    TSaveDialog FSaveDialog;
    TPasswordPrompt FPasswordPrompt;
    QString FStatusFailure;
    // A REGISTER of ours awaits its outcome; an unregistration of ours is under way.
    bool FRegistering = false;
    bool FUnregistering = false;
    bool FSettingsBoxShown = false;
    bool FJournalBoxShown = false;
    bool FHistoryBoxShown = false;
    int FMissedCalls = 0;
    TCallHistory FHistory;
    THistoryForm* FHistoryForm = nullptr;
    QAction* FHistoryItem = nullptr;
    TCallNotifier* FNotifier = nullptr;
    QSystemTrayIcon* FTray = nullptr;
    QAction* FTrayShowItem = nullptr;
    QAction* FTrayMissedItem = nullptr;
    QAction* FTrayQuitItem = nullptr;
    TPageOpener FPageOpener;
    TAgendaLink* FAgenda = nullptr;

    QScrollArea* FScroll = nullptr;
    QPlainTextEdit* FLineMemo = nullptr;
    QLabel* FLockLabel = nullptr; // padlock over the caller display: the current call is encrypted
    QCheckBox* FCheckBox1 = nullptr;
    QLineEdit* FPhoneEdit = nullptr;
    QToolButton* FCallBtn = nullptr;
    QPushButton* FHoldBtn = nullptr;
    QToolButton* FHangUpBtn = nullptr;
    QToolButton* FKeypadBtn = nullptr;
    QPushButton* FTransferBtn = nullptr;
    QLineEdit* FTransferEdit = nullptr;
    QPushButton* FConferenceBtn = nullptr;
    QPushButton* FRecordBtn = nullptr;
    QPushButton* FButton1 = nullptr;
    QLineEdit* FEdit1 = nullptr;
    TStatusPanel* FStatusPanel = nullptr;
    QLabel* FStatusMessage = nullptr;
    QMenu* FMenu = nullptr;
    QMenu* FHelpMenu = nullptr;
    QMenu* FStatusPopupMenu = nullptr;
    QAction* FConnectedItem = nullptr;
    QAction* FDisconnectedItem = nullptr;

    QAction* FCallAction = nullptr;
    QAction* FHangUpAction = nullptr;
    QAction* FHoldAction = nullptr;
    QAction* FTransferAction = nullptr;
    QAction* FConferenceAction = nullptr;
    QAction* FRecordAction = nullptr;
    QAction* FAccountsItem = nullptr;
    QAction* FAgendaItem = nullptr;
    QAction* FConfigurationItem = nullptr;
    QAction* FConnectItem = nullptr;
    QAction* FDisconnectItem = nullptr;
    QAction* FQuitItem = nullptr;
    QAction* FLogsItem = nullptr;

    QTimer* FTimer1 = nullptr;
    QTimer* FTimer2 = nullptr;
};

} // namespace talvo
