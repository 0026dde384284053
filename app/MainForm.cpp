/*
 * Drives the telephone's main window. FLines holds one slot per line, each with at most one call,
 * and buttons, shortcuts and the caller display work on the slot of FCurrentLine. User input runs
 * through actions that call the SIP client; the client's news comes back through DrainClientEvents
 * to the On... handlers on the GUI thread, which change the slots and redraw. One timer refreshes
 * lamps and display, another registers again at intervals. Start-up runs from the constructor
 * through the Attach calls and the first showing to FirstShow, which loads the settings before it
 * activates the engine.
 */
#include "app/MainForm.h"
#include "app/AccountsController.h"
#include "app/AgendaLink.h"
#include "app/Application.h"
#include "app/CallNotifier.h"
#include "app/CallerDisplay.h"
#include "app/DialNumber.h"
#include "app/FailureText.h"
#include "app/Form1.h"
#include "app/Form2.h"
#include "app/Form3.h"
#include "app/CallQualityText.h"
#include "media/CodecRegistry.h"
#include "media/IAudioCodec.h"
#include "media/IMediaStream.h"
#include "app/Form4.h"
#include "app/Form5.h"
#include "app/FormState.h"
#include "app/HistoryForm.h"
#include "app/HandOff.h"
#include "app/StatusPanel.h"
#include "app/UrgencyHint.h"
#include "base/SipError.h"
#include "client/IWaveDeviceList.h"
#include "media/AudioBackend.h"
#include "sound/EmbeddedSounds.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QAction>
#include <QActionGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCursor>
#include <QDesktopServices>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QGridLayout>
#include <QKeyEvent>
#include <QScreen>
#include <QWidgetAction>

#include <algorithm>
#include <climits>
#include <malloc.h>
#include <mutex>

// Resources of a static library are registered by name, outside any namespace.
static void InitialiseTalvoResources() { Q_INIT_RESOURCE(talvo); }

namespace talvo {

using enum TCallState;

namespace {

const QString kLampOff = QStringLiteral(":/resources/lamp-off.svg");
const QString kLampOn = QStringLiteral(":/resources/lamp-on.svg");
const QString kPadlock = QStringLiteral(":/resources/padlock.svg");

// The desktop theme's icon is preferred; the bundled one is used when the theme has none of that
// name.
QIcon ThemeIcon(const char* themeName, const QString& fallback)
{
    return QIcon::fromTheme(QString::fromLatin1(themeName), QIcon(fallback));
}

QFont BoldFont(const QWidget* widget)
{
    QFont font = widget->font();
    font.setBold(true);
    return font;
}

// The button shows the action's caption and enabled state and runs it; whether it is shown is
// the view's business (the record button is never shown, the transfer and conference buttons
// only in the extended view).
void FollowAction(QPushButton* button, QAction* action)
{
    // Run once by hand for the initial state, then on each change of the action. Only caption and
    // enabled state are copied, so a button's tooltip and icon stay its own. The button is the
    // connection's context, so the link ends when the button is deleted.
    auto follow = [button, action] {
        button->setText(action->text());
        button->setEnabled(action->isEnabled());
    };
    follow();
    QObject::connect(action, &QAction::changed, button, follow);
    QObject::connect(button, &QPushButton::clicked, action, &QAction::trigger);
}

// Names keep the order of the device list: position i is item i. Without a list the result is
// empty.
QStringList DeviceNames(const std::shared_ptr<IWaveDeviceList>& list)
{
    QStringList names;
    if (!list)
        return names;
    const int count = list->GetCount();
    for (int i = 0; i < count; ++i)
        names << QString::fromStdString(list->GetItem(i)->GetName());
    return names;
}

} // namespace

// The order of construction matters. The client comes first and is wired before it can be
// activated; the actions precede the widgets, which copy their icons and captions; the compact
// view comes last because it touches menus, buttons and status bar.
TMainForm::TMainForm(const QString& settingsDirectory, QWidget* parent)
    : QMainWindow(parent), FSettings(settingsDirectory + QStringLiteral("/Talvo.ini")), FHistory(settingsDirectory)
{
    // Has to come before the first icon is built, as the bundled pictures are found through these
    // resources.
    InitialiseTalvoResources();
    setObjectName(QStringLiteral("MainForm"));
    setWindowTitle(QStringLiteral("Talvo"));
    setWindowFlags(Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);

    FErrorBox = [](QWidget* parent, const QString& title, const QString& text) {
        QMessageBox::critical(parent, title, text);
    };
    FSaveDialog = [](QWidget* parent) { return QFileDialog::getSaveFileName(parent); };
    FPageOpener = [](const QUrl& page) { QDesktopServices::openUrl(page); };
    // nullopt means the dialog was cancelled, as distinct from an empty text that was confirmed.
    FPasswordPrompt = [](QWidget* parent, const QString& account) -> std::optional<QString> {
        bool ok = false;
        const QString typed = QInputDialog::getText(
            parent, QStringLiteral("Mot de passe"),
            QStringLiteral("Le mot de passe enregistré de %1 ne peut plus être lu.\nSaisissez-le à nouveau :")
                .arg(account),
            QLineEdit::Password, QString(), &ok);
        if (!ok)
            return std::nullopt;
        return typed;
    };

    // Events of the socket and media threads come here through one queued drain at a time.
    FClient = std::make_unique<TVorAreraz>([this] {
        // exchange lets only the first caller post a drain until the flag is cleared again, so a
        // burst of fifty events puts one call into the GUI queue and not fifty.
        if (!FDrainQueued.exchange(true))
            QMetaObject::invokeMethod(this, &TMainForm::DrainClientEvents, Qt::QueuedConnection);
    });
    // A starting value: FirstShow may replace it from the settings before the engine is activated.
    FClient->LocalPort = 5075;
    FClient->DtmfMethod = dtmfRFC2833;
    FClient->SetSilenceThreshold(500);
    FClient->SetSilenceTimeout(5000);
    WireClient();

    BuildActions();
    BuildWidgets();
    BuildMenus();
    BuildTray();
    FHistoryForm = new THistoryForm(this);
    // A redial puts the number into the phone field and runs the ordinary call action. When the
    // rule keeps that action disabled, the number just waits in the field.
    connect(FHistoryForm, &THistoryForm::RedialRequested, this, [this](const QString& number) {
        FPhoneEdit->setText(number);
        UpdateCallAction(); // the button follows the rule as it stands now
        if (FCallAction->isEnabled())
            FCallAction->trigger();
    });
    FNotifier = new TCallNotifier(this);
    connect(FNotifier, &TCallNotifier::Answer, this, [this](int line) { AnswerFromNotification(line, true); });
    connect(FNotifier, &TCallNotifier::Refuse, this, [this](int line) { AnswerFromNotification(line, false); });

    FTimer1 = new QTimer(this);
    FTimer1->setObjectName(QStringLiteral("Timer1"));
    FTimer1->setInterval(kLampPeriodMs);
    // The period of this timer is also the blinking rhythm, because RefreshLines flips the lamps
    // each time it runs.
    connect(FTimer1, &QTimer::timeout, this, [this] { Guarded("Timer1", [this] { RefreshLines(); }); });
    FTimer1->start();
    FTimer2 = new QTimer(this);
    FTimer2->setObjectName(QStringLiteral("Timer2"));
    // Applies to the first wait only; PeriodicReconnection sets the next interval itself.
    FTimer2->setInterval(kFirstReconnectionSeconds * 1000);
    connect(FTimer2, &QTimer::timeout, this, &TMainForm::PeriodicReconnection);
    FTimer2->start();

    // The enabling rules are evaluated each time the GUI thread has nothing left to do.
    if (auto* dispatcher = QAbstractEventDispatcher::instance())
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &TMainForm::UpdateActions);

    // Where the window was last left, when that place is still on a screen.
    const int left = FSettings.ReadInteger(QStringLiteral("WINDOW"), QStringLiteral("Left"), INT_MIN);
    const int top = FSettings.ReadInteger(QStringLiteral("WINDOW"), QStringLiteral("Top"), INT_MIN);
    // INT_MIN stands for "nothing stored", as ordinary negative coordinates are valid on a desktop
    // with several screens. The point tested lies 20 pixels inside the corner: on a single screen
    // 1920 wide, a stored left of 1910 tests 1930 and the window is not moved there.
    if (left != INT_MIN && top != INT_MIN && QGuiApplication::screenAt(QPoint(left + 20, top + 20)))
        move(left, top);

    // Creation: not registered, the hand-off prefix, the compact view.
    FRegistered = false;
    FHandOffPrefix = QStringLiteral("ombra:");
    // The box is already unchecked, so this goes straight to laying out the compact view.
    SetExtendedView(false);
}

TMainForm::~TMainForm()
{
    // The probe uses this object, and destroying a std::thread that is still joinable would end
    // the program. It stays joinable after its work is done, until it is joined.
    if (FDeviceProbe.joinable())
        FDeviceProbe.join();
    StopRing();
    // The engine's threads stop here, while every field their events reach is still whole.
    FClient.reset();
}

void TMainForm::WireClient()
{
    TVorAreraz& c = *FClient;
    // Wraps a handler so that an exception in it is reported under the event's name and does not
    // travel back into the client's delivery loop. The pointer in where is kept for as long as the
    // client lives, so pass string literals.
    auto guard = [this](const char* where, auto&& handler) {
        return [this, where, handler](auto&&... args) { Guarded(where, [&] { (this->*handler)(args...); }); };
    };
    c.OnInvite = guard("OnInvite", &TMainForm::OnInvite);
    c.OnInviteOk = guard("OnInviteOk", &TMainForm::OnInviteOk);
    c.OnBye = guard("OnBye", &TMainForm::OnBye);
    c.OnTransferFailed = guard("OnTransferFailed", &TMainForm::OnTransferFailed);
    c.OnBeingTransferred = guard("OnBeingTransferred", &TMainForm::OnBeingTransferred);
    c.OnDtmf = guard("OnDtmf", &TMainForm::OnDtmf);
    c.OnRegistrationOk = guard("OnRegistrationOk", &TMainForm::OnRegistrationOk);
    c.OnRegistrationBye = guard("OnRegistrationBye", &TMainForm::OnRegistrationBye);
}

void TMainForm::DrainClientEvents()
{
    // Cleared before delivery and not after: an event arriving while DeliverEvents runs then posts
    // another drain. Clearing it afterwards could leave that event waiting with no drain on its
    // way.
    FDrainQueued = false;
    if (FClient && FClient->DeliverEvents() > 0)
        UpdateActions(); // what the events changed shows at once

}

// The boundary for code called from timers, slots and client events. The rest of the body is
// skipped after a throw, but what it had already changed stays changed. Only exceptions derived
// from std::exception are caught.
void TMainForm::Guarded(const char* where, const std::function<void()>& body)
{
    try {
        body();
    } catch (const std::exception& e) {
        TApplication::ReportDroppedError(QString::fromLatin1(where), QString::fromUtf8(e.what()));
    }
}

// ---- Widgets ----

void TMainForm::BuildActions()
{
    // The object name is more than a label for lookup: RunAction uses it as the place name in
    // error reports.
    auto make = [this](const char* name, const QString& text) {
        auto* action = new QAction(text, this);
        action->setObjectName(QString::fromLatin1(name));
        return action;
    };
    FCallAction = make("CallAction", QString());
    FCallAction->setIcon(ThemeIcon("call-start", QStringLiteral(":/resources/call-start.svg")));
    FHangUpAction = make("HangUpAction", QString());
    FHangUpAction->setIcon(ThemeIcon("call-stop", QStringLiteral(":/resources/call-stop.svg")));
    FHoldAction = make("HoldAction", QStringLiteral("Garde"));
    FTransferAction = make("TransferAction", QStringLiteral("Transfert"));
    FTransferAction->setIcon(QIcon(QStringLiteral(":/resources/transfer.svg")));
    FConferenceAction = make("ConferenceAction", QStringLiteral("Conférence"));
    FRecordAction = make("RecordAction", QStringLiteral("Enregistrer"));

    // Shortcuts work anywhere in the window; a disabled action ignores its shortcut.
    FCallAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return));
    FHangUpAction->setShortcut(QKeySequence(Qt::Key_Escape));
    FHoldAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_G));
    // A shortcut works only for an action that belongs to a widget. The buttons merely listen to
    // these actions, so the actions are added to the window itself.
    for (QAction* action : {FCallAction, FHangUpAction, FHoldAction}) {
        action->setShortcutContext(Qt::WindowShortcut);
        addAction(action);
    }
    connect(FCallAction, &QAction::triggered, this,
            [this] { RunAction(FCallAction, &TMainForm::UpdateCallAction, &TMainForm::CallBody); });
    connect(FHangUpAction, &QAction::triggered, this,
            [this] { RunAction(FHangUpAction, &TMainForm::UpdateHangUpAction, &TMainForm::HangUpBody); });
    connect(FHoldAction, &QAction::triggered, this,
            [this] { RunAction(FHoldAction, &TMainForm::UpdateHoldAction, &TMainForm::HoldBody); });
    connect(FTransferAction, &QAction::triggered, this,
            [this] { RunAction(FTransferAction, &TMainForm::UpdateTransferAction, &TMainForm::TransferBody); });
    connect(FConferenceAction, &QAction::triggered, this, [this] {
        RunAction(FConferenceAction, &TMainForm::UpdateConferenceAction, &TMainForm::ConferenceBody);
    });
    connect(FRecordAction, &QAction::triggered, this,
            [this] { RunAction(FRecordAction, &TMainForm::UpdateRecordAction, &TMainForm::RecordBody); });
}

void TMainForm::BuildWidgets()
{
    auto* central = new QWidget;
    auto* rows = new QVBoxLayout(central);
    rows->setContentsMargins(3, 2, 3, 2);
    rows->setSpacing(2);

    // Row 1: the caller display and the view switch.
    auto* row1 = new QHBoxLayout;
    FLineMemo = new QPlainTextEdit;
    FLineMemo->setObjectName(QStringLiteral("LineMemo"));
    FLineMemo->setReadOnly(true);
    FLineMemo->setToolTip(QStringLiteral("Accès calvane"));
    FLineMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    FLineMemo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    FLineMemo->setLineWrapMode(QPlainTextEdit::NoWrap);
    FLineMemo->viewport()->setCursor(Qt::PointingHandCursor);
    // The filter sits on the viewport because that is the widget which receives the mouse events
    // of a text area.
    FLineMemo->viewport()->installEventFilter(this); // a click opens the caller's agenda page
    FLineMemo->setStyleSheet(QStringLiteral("QPlainTextEdit { background: silver; }"));
    QFont memoFont(QStringLiteral("Arial"));
    memoFont.setPixelSize(13);
    memoFont.setBold(true);
    FLineMemo->setFont(memoFont);
    // One pixel above and one below: this is the "+ 2" in the height computed next, so the two go
    // together. With a line spacing of 15 and a frame of 1 the display is 30 + 2 + 2 = 34 pixels
    // high.
    FLineMemo->document()->setDocumentMargin(1);
    // Room for the caller and, under it, the received DTMF digits.
    FLineMemo->setFixedHeight(2 * QFontMetrics(memoFont).lineSpacing() + 2 + 2 * FLineMemo->frameWidth());
    row1->addWidget(FLineMemo, 1);
    // Laid over the display's top right corner rather than beside it: the display keeps its
    // width whether the call is encrypted or not.
    FLockLabel = new QLabel(FLineMemo);
    FLockLabel->setObjectName(QStringLiteral("LockLabel"));
    FLockLabel->setPixmap(QIcon(kPadlock).pixmap(12, 12));
    FLockLabel->setFixedSize(12, 12);
    FLockLabel->setToolTip(TCallQualityText::Padlock(TSipTransport::Udp));
    // Belongs to no layout: UpdateDisplay places it and shows it when the current call's media is
    // encrypted.
    FLockLabel->hide();
    FCheckBox1 = new QCheckBox;
    FCheckBox1->setObjectName(QStringLiteral("CheckBox1"));
    FCheckBox1->setToolTip(QStringLiteral("Afficher/Masquer"));
    connect(FCheckBox1, &QCheckBox::toggled, this, &TMainForm::SetExtendedView);
    row1->addWidget(FCheckBox1);
    rows->addLayout(row1);

    // Row 2: number, call, hold, hang up.
    auto* row2 = new QHBoxLayout;
    FPhoneEdit = new QLineEdit;
    FPhoneEdit->setObjectName(QStringLiteral("PhoneEdit"));
    FPhoneEdit->setToolTip(QStringLiteral("Saisir le numéro pour appel"));
    // Lets eventFilter see keys and clicks first: digits may become tones for the far end, and a
    // mouse press empties the field.
    FPhoneEdit->installEventFilter(this);
    connect(FPhoneEdit, &QLineEdit::returnPressed, this, [this] {
        UpdateCallAction();
        if (FCallAction->isEnabled())
            FCallAction->trigger();
    });
    row2->addWidget(FPhoneEdit, 1);
    FCallBtn = new QToolButton;
    FCallBtn->setObjectName(QStringLiteral("CallBtncg"));
    FCallBtn->setIcon(FCallAction->icon());
    FCallBtn->setAccessibleName(QStringLiteral("Appeler"));
    FCallBtn->setToolTip(QStringLiteral("Appeler ou répondre (Ctrl+Entrée)"));
    // This button does not use FollowAction. Its click triggers the action, and UpdateCallAction
    // sets the enabled state of both, so any other place that changes one must change the other
    // too. The hang-up button works the same way.
    connect(FCallBtn, &QToolButton::clicked, FCallAction, &QAction::trigger);
    row2->addWidget(FCallBtn);
    FHoldBtn = new QPushButton;
    FHoldBtn->setObjectName(QStringLiteral("HoldBtn"));
    FHoldBtn->setFont(BoldFont(FHoldBtn));
    FollowAction(FHoldBtn, FHoldAction);
    FHoldBtn->setToolTip(QStringLiteral("Mettre en garde ou reprendre (Ctrl+G)"));
    row2->addWidget(FHoldBtn);
    FKeypadBtn = new QToolButton;
    FKeypadBtn->setObjectName(QStringLiteral("KeypadBtn"));
    FKeypadBtn->setText(QStringLiteral("#"));
    FKeypadBtn->setToolTip(QStringLiteral("Clavier : touches envoyées pendant l'appel"));
    FKeypadBtn->setPopupMode(QToolButton::InstantPopup);
    auto* keypadMenu = new QMenu(FKeypadBtn);
    keypadMenu->setObjectName(QStringLiteral("KeypadMenu"));
    auto* keypadAction = new QWidgetAction(keypadMenu);
    // The widget action takes ownership of the keypad, and with it sits in the menu as a single
    // entry.
    keypadAction->setDefaultWidget(BuildKeypad());
    keypadMenu->addAction(keypadAction);
    FKeypadBtn->setMenu(keypadMenu);
    // UpdateHoldAction enables it while the current line has an established call.
    FKeypadBtn->setEnabled(false);
    row2->addWidget(FKeypadBtn);
    FHangUpBtn = new QToolButton;
    FHangUpBtn->setObjectName(QStringLiteral("HangUpBtncg"));
    FHangUpBtn->setIcon(FHangUpAction->icon());
    FHangUpBtn->setAccessibleName(QStringLiteral("Raccrocher"));
    FHangUpBtn->setToolTip(QStringLiteral("Raccrocher ou refuser (Échap)"));
    connect(FHangUpBtn, &QToolButton::clicked, FHangUpAction, &QAction::trigger);
    row2->addWidget(FHangUpBtn);
    rows->addLayout(row2);

    // Row 3: the six lines.
    auto* row3 = new QHBoxLayout;
    row3->setSpacing(1);
    for (int k = 1; k <= kLineCount; ++k) {
        auto* button = new QToolButton;
        button->setObjectName(QStringLiteral("SBtn%1").arg(k));
        button->setText(QString::number(k));
        button->setProperty("tag", k);
        button->setToolTip(QStringLiteral("Ligne %1").arg(k));
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        button->setIcon(QIcon(kLampOff));
        button->setIconSize(QSize(12, 12));
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        connect(button, &QToolButton::clicked, this, [this, k] { Guarded("SBtn", [this, k] { SelectLine(k); }); });
        FLines[k - 1].Button = button;
        // Each line has its own timer, so notices on two lines expire independently of each other.
        auto* noticeTimer = new QTimer(this);
        noticeTimer->setSingleShot(true);
        noticeTimer->setInterval(kNoticeMs);
        connect(noticeTimer, &QTimer::timeout, this, [this, k] {
            FLines[k - 1].Notice.clear();
            UpdateDisplay();
        });
        FLines[k - 1].NoticeTimer = noticeTimer;
        row3->addWidget(button);
    }
    rows->addLayout(row3);

    // Row 4: transfer (extended view only).
    auto* row4 = new QHBoxLayout;
    FTransferBtn = new QPushButton;
    FTransferBtn->setObjectName(QStringLiteral("TransferBtn"));
    FTransferBtn->setFont(BoldFont(FTransferBtn));
    FTransferBtn->setLayoutDirection(Qt::RightToLeft); // the picture at the right of the caption
    FollowAction(FTransferBtn, FTransferAction);
    FTransferBtn->setToolTip(QStringLiteral("Transférer l'appel au numéro indiqué"));
    FTransferBtn->setIcon(FTransferAction->icon());
    row4->addWidget(FTransferBtn);
    FTransferEdit = new QLineEdit;
    FTransferEdit->setObjectName(QStringLiteral("TransferEdit"));
    FTransferEdit->setToolTip(QStringLiteral("Saisir le numéro pour transfert"));
    row4->addWidget(FTransferEdit, 1);
    rows->addLayout(row4);

    // Row 5: conference (extended view only); the record button is never shown.
    FConferenceBtn = new QPushButton;
    FConferenceBtn->setObjectName(QStringLiteral("ConferenceBtn"));
    FConferenceBtn->setFont(BoldFont(FConferenceBtn));
    FConferenceBtn->setToolTip(QStringLiteral("Réunir les appels en cours"));
    FollowAction(FConferenceBtn, FConferenceAction);
    rows->addWidget(FConferenceBtn);
    // Has a parent but no place in the layout, as it stays hidden; its action keeps following the
    // same rules as the others.
    FRecordBtn = new QPushButton(central);
    FRecordBtn->setObjectName(QStringLiteral("RecordBtn"));
    FRecordBtn->setFont(BoldFont(FRecordBtn));
    FollowAction(FRecordBtn, FRecordAction);
    FRecordBtn->hide();
    // The agenda data of the current call, kept by the agenda link.
    FButton1 = new QPushButton(QStringLiteral("SDA"), central);
    FButton1->setObjectName(QStringLiteral("Button1"));
    FButton1->hide();
    FEdit1 = new QLineEdit(central);
    FEdit1->setObjectName(QStringLiteral("Edit1"));
    FEdit1->hide();
    rows->addStretch(1);

    FScroll = new QScrollArea;
    FScroll->setObjectName(QStringLiteral("HorzScrollArea"));
    FScroll->setFrameShape(QFrame::NoFrame);
    // The content widget follows the size of the scroll area and is scrolled sideways when the
    // window is narrower than its minimum. The vertical bar is off, so heights have to fit the two
    // fixed window heights.
    FScroll->setWidgetResizable(true);
    FScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    FScroll->setWidget(central);
    setCentralWidget(FScroll);

    auto* bar = new QStatusBar;
    bar->setObjectName(QStringLiteral("StatusBar1"));
    bar->setSizeGripEnabled(false);
    FStatusPanel = new TStatusPanel;
    FStatusPanel->setObjectName(QStringLiteral("StatusPanel"));
    bar->addWidget(FStatusPanel);
    FStatusMessage = new QLabel;
    FStatusMessage->setObjectName(QStringLiteral("StatusMessage"));
    FStatusMessage->setStyleSheet(QStringLiteral("QLabel { color: #b00000; }"));
    bar->addWidget(FStatusMessage, 1);
    // A press reaches the widget under the cursor, so label, bar and panel each need the filter;
    // eventFilter opens the same menu for all three.
    FStatusMessage->installEventFilter(this);
    bar->installEventFilter(this);
    FStatusPanel->installEventFilter(this);
    setStatusBar(bar);

    resize(260, kCompactHeight);
}

void TMainForm::BuildMenus()
{
    FMenu = menuBar()->addMenu(QStringLiteral("Menu"));
    FMenu->setObjectName(QStringLiteral("Menu"));
    auto item = [this](QMenu* menu, const char* name, const QString& text) {
        QAction* action = menu->addAction(text);
        action->setObjectName(QString::fromLatin1(name));
        return action;
    };
    FAccountsItem = item(FMenu, "AccountsItem", QStringLiteral("Comptes SIP"));
    FAgendaItem = item(FMenu, "AgendaItem", QStringLiteral("Calvane"));
    FConfigurationItem = item(FMenu, "ConfigurationItem", QStringLiteral("Configuration"));
    FHistoryItem = item(FMenu, "HistoryItem", QStringLiteral("Historique"));
    // Read from the store at each opening. While the window stays open, OnBye refreshes the list
    // when a call ends.
    connect(FHistoryItem, &QAction::triggered, this, [this] {
        FHistoryForm->SetEntries(FHistory.Load());
        FHistoryForm->show();
        FHistoryForm->raise();
    });
    FMenu->addSeparator();
    FConnectItem = item(FMenu, "ConnectItem", QStringLiteral("Se Connecter"));
    FDisconnectItem = item(FMenu, "DisconnectItem", QStringLiteral("Se Déconnecter"));
    FMenu->addSeparator();
    FQuitItem = item(FMenu, "QuitItem", QStringLiteral("Quitter"));
    FHelpMenu = menuBar()->addMenu(QStringLiteral("?"));
    FHelpMenu->setObjectName(QStringLiteral("HelpMenu"));
    FLogsItem = item(FHelpMenu, "LogsItem", QStringLiteral("Logs"));

    // The accounts and configuration windows are known only after AttachWindows; until then these
    // two items do nothing.
    connect(FAccountsItem, &QAction::triggered, this, [this] {
        if (FForm3) {
            FForm3->show();
            FForm3->raise();
        }
    });
    connect(FConfigurationItem, &QAction::triggered, this, [this] {
        if (FForm4) {
            FForm4->show();
            FForm4->raise();
        }
    });
    connect(FConnectItem, &QAction::triggered, this, [this] { Guarded("Connect", [this] { Connect(); }); });
    connect(FDisconnectItem, &QAction::triggered, this, [this] { Guarded("Disconnect", [this] { Disconnect(); }); });
    connect(FQuitItem, &QAction::triggered, this, &QWidget::close);

    FStatusPopupMenu = new QMenu(this);
    FStatusPopupMenu->setObjectName(QStringLiteral("StatusPopupMenu"));
    auto* group = new QActionGroup(FStatusPopupMenu);
    // Exclusive, so checking one entry clears the other and CheckConnected needs to set just one.
    group->setExclusive(true);
    FConnectedItem = item(FStatusPopupMenu, "ConnectedItem", QStringLiteral("Connecté"));
    FDisconnectedItem = item(FStatusPopupMenu, "DisconnectedItem", QStringLiteral("Déconnecté"));
    for (QAction* a : {FConnectedItem, FDisconnectedItem}) {
        a->setCheckable(true);
        group->addAction(a);
    }
    FDisconnectedItem->setChecked(true);
    connect(FConnectedItem, &QAction::triggered, this, [this] { Guarded("Connect", [this] { Connect(); }); });
    connect(FDisconnectedItem, &QAction::triggered, this, [this] { Guarded("Disconnect", [this] { Disconnect(); }); });
}

QWidget* TMainForm::BuildKeypad()
{
    auto* pad = new QWidget;
    pad->setObjectName(QStringLiteral("Keypad"));
    auto* grid = new QGridLayout(pad);
    grid->setContentsMargins(2, 2, 2, 2);
    grid->setSpacing(1);
    // The position in this string gives the place on the pad: row i / 3, column i % 3. The "0" at
    // index 10 lands in row 3, column 1, under the "8".
    const QString keys = QStringLiteral("123456789*0#");
    for (int i = 0; i < keys.size(); ++i) {
        auto* key = new QToolButton;
        const QString digit = keys.mid(i, 1);
        key->setObjectName(QStringLiteral("Key") + (digit == QStringLiteral("*")   ? QStringLiteral("Star")
                                                    : digit == QStringLiteral("#") ? QStringLiteral("Hash")
                                                                                   : digit));
        key->setText(digit);
        key->setFixedSize(28, 24);
        connect(key, &QToolButton::clicked, this, [this, digit] { SendDigits(digit); });
        grid->addWidget(key, i / 3, i % 3);
    }
    return pad;
}

// Shared by the keypad and the phone field. Digits for a line without an established call are
// dropped silently.
void TMainForm::SendDigits(const QString& digits)
{
    Guarded("Dtmf", [&] {
        const ISipCallPtr call = LineCall(FCurrentLine);
        if (call && call->GetState() == csEstablished)
            FClient->SendDtmf(call, digits.toStdString());
    });
}

void TMainForm::BuildTray()
{
    // The window is a small tool window that taskbars do not list: the tray says whether the
    // account is registered and counts the calls that went unanswered.
    FTray = new QSystemTrayIcon(this);
    FTray->setObjectName(QStringLiteral("TrayIcon"));
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("TrayMenu"));
    FTrayShowItem = menu->addAction(QStringLiteral("Afficher Talvo"));
    FTrayShowItem->setObjectName(QStringLiteral("TrayShowItem"));
    FTrayMissedItem = menu->addAction(QString());
    FTrayMissedItem->setObjectName(QStringLiteral("TrayMissedItem"));
    menu->addSeparator();
    FTrayQuitItem = menu->addAction(QStringLiteral("Quitter"));
    FTrayQuitItem->setObjectName(QStringLiteral("TrayQuitItem"));
    FTray->setContextMenu(menu);
    auto showWindow = [this] { BringForward(); };
    connect(FTrayShowItem, &QAction::triggered, this, showWindow);
    connect(FTrayMissedItem, &QAction::triggered, this, [this, showWindow] {
        // Seen: the count starts again.
        FMissedCalls = 0;
        UpdateTray();
        showWindow();
    });
    connect(FTrayQuitItem, &QAction::triggered, this, &QWidget::close);
    // Trigger is a plain click. The other kinds of activation are ignored here; the menu on a
    // right click is handled by the tray icon itself.
    connect(FTray, &QSystemTrayIcon::activated, this, [showWindow](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            showWindow();
    });
    // Gives the icon its picture and the missed-calls entry its text before the tray shows them.
    UpdateTray();
    FTray->show();
}

void TMainForm::UpdateTray()
{
    if (!FTray)
        return;
    const QIcon picture(QStringLiteral(":/resources/status.svg"));
    const QString domain = FAccountHandle ? QString::fromStdString(FAccountHandle->GetDomain()) : QString();
    // The tooltip is built line by line: registration, then the last failure if there is one, then
    // the missed calls if any. It is set only when it differs from the one shown.
    QString tip = FRegistered ? QStringLiteral("Talvo : enregistré (%1)").arg(domain)
                              : QStringLiteral("Talvo : non enregistré");
    if (!FStatusFailure.isEmpty())
        tip += QStringLiteral("\n") + FStatusFailure;
    if (FMissedCalls > 0)
        tip += QStringLiteral("\nAppels manqués : %1").arg(FMissedCalls);
    if (FTray->toolTip() != tip)
        FTray->setToolTip(tip);
    const bool registered = FRegistered;
    // The property remembers which picture is in place, 1 for unregistered and 2 for registered.
    // It reads as 0 while unset, so the first call sets the picture whatever the state, and later
    // calls do so only on a change.
    if (FTray->property("registered").toInt() != int(registered) + 1) {
        FTray->setProperty("registered", int(registered) + 1);
        FTray->setIcon(registered ? picture
                                  : QIcon(picture.pixmap(QSize(22, 22), QIcon::Disabled)));
    }
    FTrayMissedItem->setText(QStringLiteral("Appels manqués : %1").arg(FMissedCalls));
    FTrayMissedItem->setEnabled(FMissedCalls > 0);
}

void TMainForm::AnswerFromNotification(int line, bool answer)
{
    Guarded("Notification", [&] {
        const ISipCallPtr call = LineCall(line);
        if (!call || !call->GetIncoming() || call->GetState() != csRinging)
            return; // answered here, or gone, before the click
        BringForward();
        // Must come before the trigger: the actions work on the current line, and SelectLine also
        // brings their enabled state up to date. It puts other established calls on hold as well.
        SelectLine(line);
        (answer ? FCallAction : FHangUpAction)->trigger();
    });
}

// Keeps plain pointers to the three windows and does not own them, so they have to outlive their
// use here. Meant to run before the first showing, since FirstShow loads the settings into these
// windows.
void TMainForm::AttachWindows(TForm3& accountsWindow, TForm4& configurationWindow, TForm5& callWindow)
{
    FForm3 = &accountsWindow;
    FForm4 = &configurationWindow;
    FForm5 = &callWindow;
    TAccountsController::THooks hooks;
    hooks.Connect = [this] { Connect(); };
    hooks.Disconnect = [this] { Disconnect(); };
    // FUnregistering is set just when a request really goes out. OnRegistrationBye reads it to
    // tell an end that was asked for from a refusal, which it would show as a failure.
    hooks.Unregister = [this] {
        FRegistered = false;
        FRegistering = false;
        if (FAccountHandle && FClient->Active()) {
            FUnregistering = true;
            FClient->Unregister(FAccountHandle);
        }
    };
    hooks.SaveFailed = [this](const QString& error) { ReportWriteFailure(TWriteTarget::Settings, error); };
    hooks.CurrentHandle = [this]() -> std::optional<std::pair<QString, QString>> {
        if (!FAccountHandle)
            return std::nullopt;
        return std::make_pair(QString::fromStdString(FAccountHandle->GetDomain()),
                              QString::fromStdString(FAccountHandle->GetUserName()));
    };
    FAccounts = new TAccountsController(this, FSettings, accountsWindow, std::move(hooks));
    callWindow.BindActions(FTransferAction, FConferenceAction);
    // Takes the path of a call typed in this window. click() does nothing on a disabled button, so
    // without registration the number is only filled in.
    connect(&callWindow, &TForm5::CallRequested, this, [this](const QString& number) {
        FPhoneEdit->setText(number);
        UpdateCallAction(); // the button follows the rule as it stands now
        FCallBtn->click();
    });
    // A new order reaches the engine at once and does not wait for the next activation.
    connect(&configurationWindow, &TForm4::CodecOrderChanged, this, &TMainForm::ApplyCodecOrder);
    // Maps 0..255 to Qt's 0.0..1.0: 255 is opaque and 128 gives about 0.5. Values outside the
    // range are clamped first.
    connect(&configurationWindow, &TForm4::OpacityChanged, this,
            [this](int alpha) { setWindowOpacity(std::clamp(alpha, 0, 255) / 255.0); });
}

void TMainForm::AttachAgendaWindows(TForm1& agendaWindow, TForm2& logWindow)
{
    FForm1 = &agendaWindow;
    FForm2 = &logWindow;
    auto showWindow = [](QWidget* w) {
        w->show();
        w->raise();
    };
    connect(FAgendaItem, &QAction::triggered, this, [this, showWindow] { showWindow(FForm1); });
    connect(FLogsItem, &QAction::triggered, this, [this, showWindow] { showWindow(FForm2); });

    // The opener is looked up at each opening, so that it can be replaced at any time.
    FAgenda = new TAgendaLink(this, agendaWindow, [this](const QUrl& page) { FPageOpener(page); });
    connect(FAgenda, &TAgendaLink::DataChanged, this, [this](const QString& sdaName, const QString& fragment) {
        FButton1->setText(sdaName);
        FEdit1->setText(fragment);
    });
    connect(FButton1, &QPushButton::clicked, FAgenda, &TAgendaLink::Open);
    // Raised by DeliverEvents, so on this thread.
    FClient->OnLog = [this](const std::string& text) {
        QString error;
        if (FForm2 && !FForm2->Log(QString::fromStdString(text), &error)) {
            TApplication::ReportDroppedError(QStringLiteral("Journal"), error);
            ReportWriteFailure(TWriteTarget::Journal, error);
        }
    };
}

void TMainForm::SetPageOpener(TPageOpener opener)
{
    // An empty function brings back the desktop's own browser, so FPageOpener can be called
    // without a test.
    FPageOpener = opener ? std::move(opener) : [](const QUrl& page) { QDesktopServices::openUrl(page); };
}

void TMainForm::BringForward()
{
    // show() and raise() leave a minimised window where it is.
    if (isMinimized())
        setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

// Takes the text another process handed over, fills the dial fields and stops there: calling is
// left to the user. The window comes forward even when the text holds nothing usable.
void TMainForm::ReceiveHandOff(const QString& text)
{
    BringForward();
    const THandOffOptions options = FForm1 ? FForm1->HandOffOptions() : THandOffOptions{};
    const std::optional<THandOff::TResult> result = THandOff::Parse(text, options);
    if (!result)
        return;
    // Normalised a second time because Parse may have put a business code, which it does not
    // normalise, in front of the number: code "12" and number "0612345678" arrive here as
    // "120612345678".
    const QString dial = TDialNumber::Normalise(result->Dial);
    FPhoneEdit->setText(dial);
    FTransferEdit->setText(dial);
    if (FForm5) {
        FForm5->SetNumbers(dial, dial);
        FForm5->show();
        FForm5->raise();
        FForm5->activateWindow(); // the focus where the number is, ready to call
    }
}

bool TMainForm::ExtendedView() const { return FCheckBox1->isChecked(); }

void TMainForm::SetExtendedView(bool extended)
{
    // The check box holds the state. A call from code sets the box and returns; its toggled signal
    // enters again with both equal and the work below is done once. A click on the box enters
    // directly at that second step.
    if (FCheckBox1->isChecked() != extended) {
        FCheckBox1->setChecked(extended); // comes back here through toggled
        return;
    }
    for (QAction* menu : menuBar()->actions())
        menu->setVisible(extended);
    menuBar()->setVisible(extended);
    FTransferBtn->setVisible(extended);
    FTransferEdit->setVisible(extended);
    FConferenceBtn->setVisible(extended);
    statusBar()->setVisible(extended);
    FScroll->setHorizontalScrollBarPolicy(extended ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    // Keeps the width the user chose and switches between the two fixed heights.
    resize(width(), extended ? kExtendedHeight : kCompactHeight);
}

bool TMainForm::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress && watched == FPhoneEdit) {
        // During an established call the digit keys are key presses for the far end (a voice
        // menu), not a new number.
        const auto* key = static_cast<QKeyEvent*>(event);
        // The text is empty for keys such as Shift, and contains() is true for an empty string,
        // hence the test for exactly one character. Keys pressed with Ctrl are left to the
        // shortcuts.
        const QString text = key->text();
        const ISipCallPtr call = LineCall(FCurrentLine);
        if (call && call->GetState() == csEstablished && text.size() == 1 &&
            QStringLiteral("0123456789*#").contains(text) && !(key->modifiers() & Qt::ControlModifier)) {
            SendDigits(text);
            return true;
        }
    }
    // A press on the display or in the phone field still goes on to the widget, so the cursor is
    // placed as usual. A press on the status bar ends here, as the menu opens in its place.
    if (event->type() == QEvent::MouseButtonPress) {
        if (FLineMemo && watched == FLineMemo->viewport() &&
            static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            if (FAgenda)
                Guarded("LineMemo", [this] { FAgenda->Open(); });
        } else if (watched == FPhoneEdit) {
            FPhoneEdit->clear();
        } else if (watched == statusBar() || watched == FStatusPanel || watched == FStatusMessage) {
            FStatusPopupMenu->popup(QCursor::pos());
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

// ---- Lines and display ----

ISipCallPtr TMainForm::LineCall(int line) const
{
    // Lines count from 1. A number outside the range reads as an empty line, here and in the three
    // accessors that follow.
    if (line < 1 || line > kLineCount)
        return nullptr;
    return FLines[line - 1].Call;
}

QString TMainForm::LineDtmf(int line) const
{
    if (line < 1 || line > kLineCount)
        return {};
    return FLines[line - 1].Dtmf;
}

QString TMainForm::LineNotice(int line) const
{
    if (line < 1 || line > kLineCount)
        return {};
    return FLines[line - 1].Notice;
}

bool TMainForm::LampLit(int line) const
{
    if (line < 1 || line > kLineCount)
        return false;
    return FLines[line - 1].Lamp;
}

// An empty line reads as csIdle. The rules that use this also ask LineCall whether there is a call
// at all.
TCallState TMainForm::CurrentState() const
{
    const ISipCallPtr call = LineCall(FCurrentLine);
    return call ? call->GetState() : csIdle;
}

void TMainForm::SelectLine(int line)
{
    // The other calls are held before this one is resumed, so two calls are not live together.
    // Only a call that the window itself put on hold is resumed; one the user held stays held
    // until the user resumes it. The line must be within 1 to kLineCount, as it is not checked
    // here.
    HoldOtherLines(line);
    TLine& taken = FLines[line - 1];
    // The line button brings back a call the window held when another line was taken.
    if (taken.Call && taken.AutoHeld && taken.Call->GetState() == csHeld)
        FClient->ResumeCall(taken.Call);
    taken.AutoHeld = false;
    FCurrentLine = line;
    RefreshLines();
    UpdateActions();
}

void TMainForm::HoldOtherLines(int taken)
{
    if (FConference)
        return; // the calls of a conference talk together on purpose
    for (int k = 1; k <= kLineCount; ++k) {
        TLine& line = FLines[k - 1];
        if (k == taken || !line.Call || line.Call->GetState() != csEstablished)
            continue;
        FClient->HoldCall(line.Call);
        // Tells this hold from one made by the user: SelectLine and ConferenceBody resume marked
        // calls only, and HoldBody clears the mark.
        line.AutoHeld = true;
    }
}

void TMainForm::ShowLineNotice(int line, const QString& notice)
{
    TLine& l = FLines[line - 1];
    l.Notice = notice;
    // Starting a running timer begins its wait anew, so a newer notice gets its full time.
    l.NoticeTimer->start();
    UpdateDisplay();
}

void TMainForm::SetLamp(TLine& line, bool lit)
{
    // Saves rebuilding the icon when nothing changes, which is the usual case at each tick.
    if (line.Lamp == lit)
        return;
    line.Lamp = lit;
    line.Button->setIcon(QIcon(lit ? kLampOn : kLampOff));
}

// Runs at each tick of Timer1 and after changes to the lines. Each run flips the blinking lamps,
// so an extra call shifts the rhythm by one step but does no other harm.
void TMainForm::RefreshLines()
{
    for (int k = 1; k <= kLineCount; ++k) {
        TLine& line = FLines[k - 1];
        const TCallState state = line.Call ? line.Call->GetState() : csIdle;
        ShowLineQuality(k, line);
        // Steady light is kept for the current line in an established call. Any other call that is
        // not idle blinks, a held call on the current line included; an empty line is dark.
        if (k == FCurrentLine && line.Call && state == csEstablished)
            SetLamp(line, true);
        else if (line.Call && state != csIdle)
            SetLamp(line, !line.Lamp); // blinks with the timer's period
        else
            SetLamp(line, false);
    }
    UpdateDisplay();
    // Polled from here because this refusal raises no event of its own.
    CheckRegistrationOutcome();
}

void TMainForm::ShowLineQuality(int k, TLine& line)
{
    // The tooltip tells the call's codec and reception; a poor call is marked on its button.
    TStreamQuality quality;
    // Both values stay at their defaults for an empty line or a call whose media has not started,
    // and the tooltip is made from them all the same.
    QString codec;
    if (line.Call) {
        if (const IMediaStreamPtr media = line.Call->GetMediaStream())
            quality = media->GetQuality();
        // A one-element list is passed so that the function for codec orders gives the name of the
        // single codec in use.
        if (const IAudioCodecPtr current = line.Call->GetCodec())
            codec = QString::fromStdString(CodecOrderText({current->GetPayloadType()}));
    }
    const QString tip = TCallQualityText::Tooltip(k, codec, quality);
    if (line.Button->toolTip() != tip)
        line.Button->setToolTip(tip);
    const QString text = TCallQualityText::Poor(quality) ? QStringLiteral("%1 !").arg(k) : QString::number(k);
    if (line.Button->text() != text)
        line.Button->setText(text);
}

// Composes the display of the current line and compares before setting it. The text uses "\r\n"
// while toPlainText gives "\n", so both are brought to the same form first; otherwise a text of
// two lines would look changed at each tick.
void TMainForm::UpdateDisplay()
{
    const TLine& line = FLines[FCurrentLine - 1];
    TCallerDisplay::TLine shown;
    shown.Number = FCurrentLine;
    shown.Dtmf = line.Dtmf;
    if (line.Call) {
        shown.HasCall = true;
        shown.Incoming = line.Call->GetIncoming();
        shown.FromHeader = QString::fromStdString(line.Call->GetFromHeader());
        shown.RemoteNumber = QString::fromStdString(line.Call->GetRemoteNumber());
    }
    // Later steps win over earlier ones. A transfer under way replaces the caller's text; a notice
    // replaces everything on an empty line but goes underneath while a call is there.
    QString text = TCallerDisplay::Text(shown);
    if (line.Call && !line.TransferTo.isEmpty())
        text = QStringLiteral("%1 Transfert vers %2").arg(FCurrentLine).arg(line.TransferTo);
    if (!line.Call && !line.Notice.isEmpty())
        text = QStringLiteral("%1 %2").arg(FCurrentLine).arg(line.Notice);
    else if (!line.Notice.isEmpty())
        text += QStringLiteral("\r\n") + line.Notice; // what befell the call, under it
    // Set only when it changed: the display is rebuilt every 800 ms and an idle window must
    // not repaint.
    if (FLineMemo->toPlainText() != QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")))
        FLineMemo->setPlainText(text);
    const bool encrypted = line.Call && line.Call->GetMediaEncrypted();
    if (encrypted) {
        // Placed anew each time, since the display's width follows the window. With a width of 200
        // and a frame of 1, edge is 3 and the 12-pixel label goes to x = 200 - 12 - 3 = 185.
        const int edge = FLineMemo->frameWidth() + 2;
        FLockLabel->move(FLineMemo->width() - FLockLabel->width() - edge, edge);
        const QString protection = TCallQualityText::Padlock(line.Call->GetTransport());
        if (FLockLabel->toolTip() != protection)
            FLockLabel->setToolTip(protection);
    }
    // isVisibleTo asks for the label's own state and ignores whether the window is showing.
    // isVisible would be false in a hidden window and make this look like a change each time.
    if (FLockLabel->isVisibleTo(FLineMemo) != encrypted)
        FLockLabel->setVisible(encrypted);
}

// ---- Actions: enabling rules ----

void TMainForm::UpdateActions()
{
    // All of this runs whenever the event loop is about to sleep. The rules must stay cheap and
    // must not cause new events when nothing has changed, or the loop would never come to rest.
    UpdateCallAction();
    UpdateHangUpAction();
    UpdateHoldAction();
    UpdateTransferAction();
    UpdateConferenceAction();
    UpdateRecordAction();
    if (FAccounts)
        FAccounts->UpdateActions();
}

// One action serves two purposes: dialling on an empty line and answering an incoming call that
// rings. An outgoing call that rings at the far end disables it, and both uses need the
// registration.
void TMainForm::UpdateCallAction()
{
    const ISipCallPtr call = LineCall(FCurrentLine);
    const bool enabled =
        FRegistered && (!call || (call->GetState() == csRinging && call->GetIncoming()));
    FCallAction->setEnabled(enabled);
    FCallBtn->setEnabled(enabled);
}

void TMainForm::UpdateHangUpAction()
{
    const TCallState state = CurrentState();
    // Covers a call from its first request to being held. In any other state there is nothing left
    // to end.
    const bool enabled = LineCall(FCurrentLine) &&
                         (state == csInviteSent || state == csInviteAuthSent || state == csRinging ||
                          state == csEstablished || state == csHeld);
    FHangUpAction->setEnabled(enabled);
    FHangUpBtn->setEnabled(enabled);
}

void TMainForm::UpdateHoldAction()
{
    const TCallState state = CurrentState();
    const bool hasCall = LineCall(FCurrentLine) != nullptr;
    // Outside these two states the caption keeps its last wording, and the disabled button shows
    // it.
    if (hasCall && state == csEstablished)
        FHoldAction->setText(QStringLiteral("Garde"));
    else if (hasCall && state == csHeld)
        FHoldAction->setText(QStringLiteral("Reprise"));
    FHoldAction->setEnabled(hasCall && (state == csEstablished || state == csHeld));
    FKeypadBtn->setEnabled(hasCall && state == csEstablished);
    // Repeated at each evaluation while the call is established, so the agenda data follows a
    // change of line or caller without an event of its own.
    if (hasCall && state == csEstablished)
        RefreshAgenda();
}

void TMainForm::RefreshAgenda()
{
    const ISipCallPtr call = LineCall(FCurrentLine);
    if (!FAgenda || !call)
        return;
    const QString remoteNumber = QString::fromStdString(call->GetRemoteNumber());
    // The SDA name is the caller's name as the caller display shows it.
    FAgenda->Refresh(TCallerDisplay::CallerName(QString::fromStdString(call->GetFromHeader()), remoteNumber),
                     remoteNumber);
}

void TMainForm::UpdateTransferAction()
{
    FTransferAction->setEnabled(LineCall(FCurrentLine) && CurrentState() == csEstablished);
}

void TMainForm::UpdateConferenceAction()
{
    // A running conference can be stopped at any time, even when its calls have ended, so no count
    // is needed here.
    if (FConference) {
        FConferenceAction->setText(QStringLiteral("Stop Conf."));
        FConferenceAction->setEnabled(true);
        return;
    }
    FConferenceAction->setText(QStringLiteral("Conférence"));
    // A call the window held when another line was taken counts: joining resumes it.
    const auto established = std::count_if(FLines.begin(), FLines.end(), [](const TLine& line) {
        return line.Call && (line.Call->GetState() == csEstablished ||
                             (line.AutoHeld && line.Call->GetState() == csHeld));
    });
    // One established call and one that the window held are enough. One established call and one
    // that the user held are not.
    FConferenceAction->setEnabled(established >= 2);
}

// A recording that has begun can be saved even after its call is gone, which is why FRecorder
// alone is enough to enable the action.
void TMainForm::UpdateRecordAction()
{
    FRecordAction->setText(FRecorder ? QStringLiteral("Sauvegarde fichier audio") : QStringLiteral("Enregistrer"));
    const TCallState state = CurrentState();
    const bool callReady = LineCall(FCurrentLine) && (state == csInviteSent || state == csRinging ||
                                                      state == csEstablished || state == csHeld);
    FRecordAction->setEnabled(FRecorder != nullptr || callReady);
}

// Every action comes through here. Its rule is evaluated again just before the body, because the
// state may have moved on since the last UpdateActions, and the body runs only if the action is
// still enabled. An exception is reported under the action's name, and all the rules are evaluated
// afterwards in either case.
void TMainForm::RunAction(QAction* action, void (TMainForm::*rule)(), void (TMainForm::*body)())
{
    Guarded(action->objectName().toLatin1().constData(), [&] {
        (this->*rule)();
        if (action->isEnabled())
            (this->*body)();
    });
    UpdateActions();
}

// ---- Actions: what they do ----

void TMainForm::ApplyCodecOrder()
{
    // An empty order would leave nothing to offer or accept: the engine keeps what it had.
    if (!FForm4 || FForm4->CodecOrder().empty())
        return;
    // There is no engine before the first activation. An order chosen earlier is not lost, as
    // ActivateClient applies it again.
    if (const ISipEnginePtr engine = FClient->Engine())
        engine->SetCodecs(FForm4->CodecOrder());
}

int TMainForm::MicrophoneDevice() const { return FForm4 ? FForm4->MicrophoneDevice() : -1; }
int TMainForm::SpeakerDevice() const { return FForm4 ? FForm4->SpeakerDevice() : -1; }
int TMainForm::RingDevice() const { return FForm4 ? FForm4->RingDevice() : -1; }

// Dials when the current line is empty and answers when its call is ringing; other states are left
// alone. The ring stops first in both cases.
void TMainForm::CallBody()
{
    StopRing();
    if (!FAccountHandle)
        return;
    TLine& line = FLines[FCurrentLine - 1];
    if (!line.Call) {
        const QString number = TDialNumber::Normalise(FPhoneEdit->text());
        if (number.isEmpty())
            return;
        // The field then shows the number in the form that is used for the call.
        FPhoneEdit->setText(number);
        // Other established calls go on hold before the new one starts, so the microphone is not
        // live in two calls. The same holds for answering below.
        HoldOtherLines(FCurrentLine);
        line.Call = FClient->MakeCall(FAccountHandle, TDialNumber::ClientTarget(number).toStdString(),
                                      MicrophoneDevice(), SpeakerDevice());
        // The slot may still carry the marks of the call before, and OnBye would judge the new
        // call by them.
        line.UserEnded = false;
        line.AutoHeld = false;
        line.Notice.clear();
        UpdateDisplay();
    } else if (line.Call->GetState() == csRinging) {
        // A copy of the pointer keeps the call alive through the steps below, even if an event
        // empties the slot meanwhile.
        const ISipCallPtr call = line.Call;
        HoldOtherLines(FCurrentLine);
        call->SetMicrophoneDevice(MicrophoneDevice());
        call->SetSpeakerDevice(SpeakerDevice());
        // Set before answering, because OnBye reads it: a call that ends right after the answer is
        // then filed as received and not as missed.
        line.Answered = true;
        FNotifier->Close(FCurrentLine);
        FClient->AnswerCall(call);
        if (FAgenda)
            FAgenda->Answered(); // the caller's page opens once the delay has passed
    }
}

void TMainForm::HangUpBody()
{
    StopRing();
    const ISipCallPtr call = LineCall(FCurrentLine);
    if (!call)
        return;
    // Must be set before the client is asked, since OnBye may run inside that call. There it
    // suppresses the failure notice and files a rejected call as refused instead of missed.
    FLines[FCurrentLine - 1].UserEnded = true;
    FNotifier->Close(FCurrentLine);
    if (call->GetState() == csRinging && call->GetIncoming()) {
        FHangUpBtn->setEnabled(false);
        FClient->RejectCall(call); // raises OnBye at once, which frees the line
        return;
    }
    try {
        FClient->HangUp(call);
    } catch (const std::exception& e) {
        // Thrown on with the step's name in front, and caught by the Guarded call in RunAction,
        // which reports it.
        throw ESipError(std::string("EndCall: ") + e.what());
    }
}

void TMainForm::HoldBody()
{
    const ISipCallPtr call = LineCall(FCurrentLine);
    if (!call)
        return;
    const TCallState state = call->GetState();
    // From here on the hold is the user's own decision. Clearing the mark keeps SelectLine from
    // resuming the call when the line is chosen again.
    FLines[FCurrentLine - 1].AutoHeld = false;
    if (state == csEstablished)
        FClient->HoldCall(call);
    else if (state == csHeld)
        FClient->ResumeCall(call);
}

void TMainForm::TransferBody()
{
    const ISipCallPtr call = LineCall(FCurrentLine);
    if (!call)
        return;
    // An empty field opens a box and puts the cursor where the number belongs; the call itself is
    // not touched.
    if (FTransferEdit->text().isEmpty()) {
        FErrorBox(this, QStringLiteral("Transfert d'appel"), QStringLiteral("Indiquer le numéro du transfert."));
        FTransferEdit->setFocus();
        return;
    }
    const QString target = TDialNumber::Normalise(FTransferEdit->text());
    FTransferEdit->setText(target);
    // This only asks for the transfer. A failure arrives later through OnTransferFailed.
    if (call->GetState() == csEstablished)
        FClient->TransferCall(call, TDialNumber::ClientTarget(target).toStdString());
}

void TMainForm::ConferenceBody()
{
    // Switches the conference on or off. The loop below hands the same pointer to the calls: after
    // reset() it is null, which takes them out again.
    if (FConference)
        FConference.reset();
    else
        FConference = FClient->CreateConference();
    // Only the calls established now join (or leave), with those the window held when another
    // line was taken, which are resumed; later ones and ones the user held do not.
    for (TLine& line : FLines) {
        if (!line.Call)
            continue;
        if (FConference && line.AutoHeld && line.Call->GetState() == csHeld) {
            // Once FConference is set HoldOtherLines does nothing, so choosing a line during the
            // conference does not put these calls back on hold.
            FClient->ResumeCall(line.Call);
            line.AutoHeld = false;
            line.Call->SetConference(FConference);
        } else if (line.Call->GetState() == csEstablished) {
            line.Call->SetConference(FConference);
        }
    }
    UpdateConferenceAction();
}

void TMainForm::RecordBody()
{
    if (FRecorder) {
        // Taken out of the member before the dialog opens. The dialog runs an event loop of its
        // own in which the rules are evaluated, and they must already see that recording is over.
        const ISipRecorderPtr recorder = std::move(FRecorder);
        FRecorder.reset();
        // Cancelling gives an empty name, and the recording is then not saved.
        const QString fileName = FSaveDialog(this);
        if (!fileName.isEmpty())
            recorder->SaveToFile(fileName.toStdString());
    } else {
        FRecorder = FClient->CreateRecorder();
        if (const ISipCallPtr call = LineCall(FCurrentLine))
            call->SetRecorder(FRecorder);
    }
    UpdateRecordAction();
}

// ---- Ring ----

void TMainForm::StopRing() { FRing.reset(); }

// ---- Client events ----

void TMainForm::OnInvite(const ISipCallPtr& call)
{
    // Takes the lowest free line; when all are in use the call is rejected. The current line does
    // not change, so a ringing call never takes the display away from the one in progress.
    const auto free = std::find_if(FLines.begin(), FLines.end(), [](const TLine& line) { return !line.Call; });
    if (free == FLines.end()) {
        FClient->RejectCall(call);
        return;
    }
    free->Call = call;
    free->UserEnded = false;
    free->AutoHeld = false;
    free->Answered = false;
    free->Notice.clear();
    // The old ring ends before the new one is created, so two callers at once do not sound over
    // each other.
    StopRing();
    FRing = std::make_unique<TRingThread>(kRingToneResource, RingDevice());
    UpdateDisplay();
    const int line = int(free - FLines.begin()) + 1;
    const QString number = TCallerDisplay::NormaliseNumber(QString::fromStdString(call->GetRemoteNumber()));
    FNotifier->Show(line, TCallerDisplay::CallerName(QString::fromStdString(call->GetFromHeader()),
                                                     QString::fromStdString(call->GetRemoteNumber())),
                    number);
    if (!isActiveWindow()) {
        // The window manager's "demands attention", and the urgency hint; both go when the
        // window is activated.
        QApplication::alert(this);
        TUrgencyHint::Set(*this, true);
    }
}

void TMainForm::OnInviteOk(const ISipCallPtr&) { StopRing(); }

void TMainForm::OnTransferFailed(const ISipCallPtr& call, int code, const std::string& reason)
{
    for (int k = 1; k <= kLineCount; ++k) {
        if (FLines[k - 1].Call != call)
            continue;
        std::string target;
        std::string number;
        {
            // The call object is its own lock. The engine's threads may change these fields, so
            // they are copied together under the lock, which is released before any display or log
            // work begins.
            std::lock_guard<ISipCall> guard(*call);
            target = call->GetTransferTarget();
            number = call->GetRemoteNumber();
        }
        const QString codeText = QString::number(code);
        const QString failure = TFailureText::Call(codeText, QString::fromStdString(reason));
        const QString to = QString::fromStdString(target);
        ShowLineNotice(k, QStringLiteral("Transfert vers %1 échoué : %2").arg(to, failure));
        LogEvent(QStringLiteral("Transfert de %1 vers %2 échoué : %3 (%4)")
                     .arg(TCallerDisplay::NormaliseNumber(QString::fromStdString(number)), to, failure, codeText));
        return;
    }
}

// Settles everything about a finished call: quality log, failure notice, history, missed count,
// notification and transfer links. The slot is emptied last because the steps before it still read
// its marks.
void TMainForm::OnBye(const ISipCallPtr& call)
{
    StopRing();
    for (int k = 1; k <= kLineCount; ++k) {
        TLine& line = FLines[k - 1];
        if (line.Call != call)
            continue;
        std::string code;
        std::string reason;
        std::string number;
        {
            // Copied in one go under the call's lock, so that code and reason belong together, and
            // released before the slower work below.
            std::lock_guard<ISipCall> guard(*call);
            code = call->GetFailureCode();
            reason = call->GetFailureReason();
            number = call->GetRemoteNumber();
        }
        if (const IMediaStreamPtr media = call->GetMediaStream()) {
            const QString quality = TCallQualityText::EndOfCall(k, QString::fromStdString(number), media->GetQuality(),
                                                                call->GetTransport(), call->GetMediaEncrypted());
            if (!quality.isEmpty())
                LogEvent(quality);
        }
        // A failure the user did not cause: shown on the line for a while and logged.
        if (!line.UserEnded && !code.empty() && code != "200") {
            // Reached with a code such as "486" on a call the user did not end. An empty code or
            // "200" counts as a normal end and leaves no notice.
            const QString failure = TFailureText::Call(QString::fromStdString(code), QString::fromStdString(reason));
            const QString who = TCallerDisplay::NormaliseNumber(QString::fromStdString(number));
            ShowLineNotice(k, QStringLiteral("%1 : %2").arg(failure, who));
            LogEvent(QStringLiteral("Appel %1 %2 : %3 (%4)")
                         .arg(call->GetIncoming() ? QStringLiteral("de") : QStringLiteral("vers"), who, failure,
                              QString::fromStdString(code)));
        }
        TCallHistory::TEntry entry;
        entry.When = QDateTime::currentDateTime();
        entry.Number = TCallerDisplay::NormaliseNumber(QString::fromStdString(number));
        // The order of the tests matters. A call that was answered and then hung up here has both
        // Answered and UserEnded set, and must be filed as received; UserEnded means refused only
        // for a call that was never answered.
        entry.Kind = !call->GetIncoming() ? TCallHistory::TKind::Placed
                     : line.Answered      ? TCallHistory::TKind::Received
                     : line.UserEnded     ? TCallHistory::TKind::Refused
                                          : TCallHistory::TKind::Missed;
        // In SIP the From header names the caller. For a placed call that is this side, so no name
        // is stored.
        if (call->GetIncoming())
            entry.Name = TCallerDisplay::CallerName(QString::fromStdString(call->GetFromHeader()),
                                                    QString::fromStdString(number));
        entry.Seconds = call->GetDuration();
        QString historyError;
        // A failed write is reported but does not stop the clean-up below; the line has to become
        // free in any case.
        if (!FHistory.Append(entry, &historyError)) {
            TApplication::ReportDroppedError(TCallHistory::FileName(), historyError);
            ReportWriteFailure(TWriteTarget::History, historyError);
        }
        if (FHistoryForm->isVisible())
            FHistoryForm->SetEntries(FHistory.Load());
        // The same condition that gives the kind Missed above; keep the two in step. The count is
        // stored with the settings and goes on after a restart.
        if (call->GetIncoming() && !line.Answered && !line.UserEnded) {
            ++FMissedCalls;
            const QString who = TCallerDisplay::NormaliseNumber(QString::fromStdString(number));
            LogEvent(QStringLiteral("Appel manqué de %1").arg(who));
            UpdateTray();
        }
        FNotifier->Close(k);
        // A transferred call that ends hands the current line to the call that took over.
        if (line.TransferCall && k == FCurrentLine)
            for (int n = 1; n <= kLineCount; ++n)
                if (n != k && FLines[n - 1].Call == line.TransferCall)
                    FCurrentLine = n;
        // The slot is made ready for its next call. Notice is left out on purpose: UpdateDisplay
        // shows it on the now empty line until its timer runs out.
        line.TransferCall.reset();
        line.TransferTo.clear();
        line.Call.reset();
        line.Dtmf.clear();
        line.UserEnded = false;
        line.AutoHeld = false;
        line.Answered = false;
    }
    // Deals with the opposite order: when the call that took over ends first, the line it came
    // from forgets it and shows its own caller again.
    for (TLine& line : FLines)
        if (line.TransferCall == call) {
            line.TransferCall.reset();
            line.TransferTo.clear();
        }
    RefreshLines();
}

void TMainForm::OnBeingTransferred(const ISipCallPtr& call, const ISipCallPtr& newCall)
{
    // Finds the line whose call is being transferred, and a second, empty one for the new call.
    // For a while both calls have a line each.
    const auto from = std::find_if(FLines.begin(), FLines.end(), [&](const TLine& line) { return line.Call == call; });
    const auto free = std::find_if(FLines.begin(), FLines.end(), [](const TLine& line) { return !line.Call; });
    const QString number = TCallerDisplay::NormaliseNumber(QString::fromStdString(newCall->GetRemoteNumber()));
    if (from == FLines.end() || free == FLines.end()) {
        // No line to show it on: the new call is given up, and the far end hears it failed.
        FClient->HangUp(newCall);
        LogEvent(QStringLiteral("Transfert vers %1 refusé : aucune ligne libre").arg(number));
        return;
    }
    free->Call = newCall;
    free->UserEnded = false;
    free->AutoHeld = false;
    free->Answered = false;
    free->Notice.clear();
    // OnBye follows this link: when the old call ends on the current line, the line showing the
    // new call becomes current. TransferTo replaces the caller on the display until then.
    from->TransferCall = newCall;
    from->TransferTo = number;
    LogEvent(QStringLiteral("Transfert de la ligne %1 vers %2 (ligne %3)")
                 .arg(int(from - FLines.begin()) + 1)
                 .arg(number)
                 .arg(int(free - FLines.begin()) + 1));
    UpdateDisplay();
    RefreshLines();
}

// Digits collect on the line during the call and are cleared by OnBye. They are kept on lines in
// the background as well and appear when such a line is chosen.
void TMainForm::OnDtmf(const ISipCallPtr& call, const std::string& digit)
{
    for (TLine& line : FLines)
        if (line.Call == call && call->GetState() == csEstablished)
            line.Dtmf += QString::fromStdString(digit);
    UpdateDisplay();
}

void TMainForm::OnRegistrationOk(const ISipAccountPtr&)
{
    // Set before the status is redrawn, because tray and status panel take their state from it.
    // The last failure is cleared along with it.
    FRegistered = true;
    FRegistering = false;
    ShowStatusFailure(QString());
    RedrawStatus();
    CheckConnected(true);
}

void TMainForm::OnRegistrationBye(const ISipAccountPtr& account)
{
    if (account == FAccountHandle) {
        if (!FUnregistering) {
            // Not asked for: the registrar refused or never answered.
            std::string answer;
            {
                // The account is its own lock, as the calls are: the answer may be changed by the
                // engine's threads.
                std::lock_guard<ISipAccount> guard(*account);
                answer = account->GetLastRegisterAnswer();
            }
            ShowStatusFailure(TFailureText::Registration(QString::fromStdString(answer)));
        }
        // Cleared once used, so that the next end of a registration is judged afresh and a refusal
        // is shown.
        FUnregistering = false;
        FRegistering = false;
        // Dropped here, so Disconnect has nothing more to unregister and the next Connect obtains
        // its handle anew.
        FAccountHandle.reset();
        FRegistered = false;
    }
    RedrawStatus();
    CheckConnected(false);
}

// ---- Connection ----

void TMainForm::RedrawStatus()
{
    UpdateTray();
    const QString domain =
        FRegistered && FAccountHandle ? QString::fromStdString(FAccountHandle->GetDomain()) : QString();
    FStatusPanel->SetStatus(FRegistered, domain);
}

void TMainForm::CheckRegistrationOutcome()
{
    // Refused credentials end an attempt without an event from the client: the account went
    // back to idle with the registrar's refusal as its last answer.
    if (!FRegistering || !FAccountHandle)
        return;
    std::string answer;
    TRegistrationState state;
    {
        // State and answer are read under one lock, since the test below is about the two
        // together.
        std::lock_guard<ISipAccount> guard(*FAccountHandle);
        state = FAccountHandle->GetState();
        answer = FAccountHandle->GetLastRegisterAnswer();
    }
    // The first digit gives the class of the SIP answer: 1 is provisional and 2 is success, so
    // idle with "403" is a refusal while idle with "200" is not. Without any answer the attempt is
    // still open.
    if (state != TRegistrationState::rsIdle || answer.empty() || answer[0] == '1' || answer[0] == '2')
        return;
    // Ends the watch for this attempt; otherwise the same refusal would be handled again at each
    // tick.
    FRegistering = false;
    FRegistered = false;
    RedrawStatus();
    CheckConnected(false);
    ShowStatusFailure(TFailureText::Registration(QString::fromStdString(answer)));
}

void TMainForm::ShowStatusFailure(const QString& failure)
{
    // Reconnection attempts that keep failing in the same way are logged once. Success or a
    // disconnection clears the text, after which the same failure counts as new.
    if (failure == FStatusFailure)
        return;
    FStatusFailure = failure;
    FStatusPanel->SetFailure(failure);
    FStatusMessage->setText(failure);
    FStatusMessage->setToolTip(failure);
    statusBar()->setToolTip(failure);
    UpdateTray();
    if (!failure.isEmpty())
        LogEvent(failure);
}

// Without a log window the text is dropped. A failed write goes to the error report and a box and
// never back into this method, which would only fail again.
void TMainForm::LogEvent(const QString& text)
{
    QString error;
    if (FForm2 && !FForm2->Log(text, &error)) {
        TApplication::ReportDroppedError(QStringLiteral("Journal"), error);
        ReportWriteFailure(TWriteTarget::Journal, error);
    }
}

void TMainForm::ReportWriteFailure(TWriteTarget target, const QString& error)
{
    // Each target has its own flag, so a box about the journal does not hide a later one about the
    // settings.
    bool& shown = target == TWriteTarget::Settings  ? FSettingsBoxShown
                  : target == TWriteTarget::Journal ? FJournalBoxShown
                                                    : FHistoryBoxShown;
    if (shown)
        return;
    // Set before the box opens: a modal box keeps events running, and another failed write in that
    // time would open a second one on top.
    shown = true;
    if (target == TWriteTarget::History)
        FErrorBox(this, QStringLiteral("Historique"),
                  QStringLiteral("L'historique des appels ne peut pas être écrit.\n%1").arg(error));
    else if (target == TWriteTarget::Settings)
        FErrorBox(this, QStringLiteral("Réglages"),
                  QStringLiteral("Les réglages ne peuvent pas être enregistrés.\n%1").arg(error));
    else
        FErrorBox(this, QStringLiteral("Journal"),
                  QStringLiteral("Le journal des événements ne peut pas être écrit.\n%1").arg(error));
}

// FirstShow calls this after loading the accounts and before the first connection, so a password
// typed here is already used for it. Cancelling or confirming an empty text changes nothing.
void TMainForm::AskPasswordAgainIfUnreadable()
{
    if (!FAccounts || !FSettings.PasswordUnreadable(QStringLiteral("ACCOUNT"), QStringLiteral("Password")))
        return;
    const TAccountSettings& current = FAccounts->Current();
    const std::optional<QString> typed =
        FPasswordPrompt(this, QStringLiteral("%1@%2").arg(current.User, current.Server));
    if (typed && !typed->isEmpty())
        FAccounts->ReplaceCurrentPassword(*typed);
}

// setChecked does not raise triggered, the signal the two entries are connected to, so updating
// the mark does not start a connection or end one.
void TMainForm::CheckConnected(bool connected)
{
    (connected ? FConnectedItem : FDisconnectedItem)->setChecked(true);
}

void TMainForm::ActivateClient()
{
    // A fresh engine knows none of the handles obtained from the one before.
    FHandles.Clear();
    FAccountHandle.reset();
    // Comes before ApplyCodecOrder, which does nothing while there is no engine. An exception here
    // goes to the caller; FirstShow turns it into a message in the status bar.
    FClient->SetActive(true);
    ApplyCodecOrder();
}

void TMainForm::Connect()
{
    // Also the second chance after an activation that failed at start-up: each periodic
    // reconnection passes here and tries again.
    if (!FClient->Active())
        ActivateClient();
    TAccountSettings current;
    if (FAccounts)
        current = FAccounts->Current();
    // The authority file matters to TLS alone; other transports ignore it, and share their
    // handle whatever the field holds.
    const std::string caFile = current.Transport == TSipTransport::Tls ? current.CaFile.toStdString() : std::string();
    const TAccountHandles::TSettings settings{current.Server.toStdString(),
                                              current.User.toStdString(),
                                              current.Password.toStdString(),
                                              current.Stun.toStdString(),
                                              current.Proxy.toStdString(),
                                              current.Transport,
                                              caFile};
    FAccountHandle = FHandles.Obtain(settings, [this](const TAccountHandles::TSettings& s) {
        return FClient->AddAccount(s.Server, s.User, s.Password, s.Proxy, s.Stun);
    });
    // The transport and the authority file are part of the handle's identity: another
    // transport is another binding at the server, with addresses of its own, and the engine
    // reads the file on its own thread whenever it opens the connection, so a handle in use
    // never sees it change. A new handle starts on UDP without a file: it is told both.
    FAccountHandle->SetTransport(current.Transport);
    if (FAccountHandle->GetCaFile() != caFile)
        FAccountHandle->SetCaFile(caFile);
    // Not part of the handle's identity: the same registration, told whom to take requests from
    // and how to treat the media.
    FAccountHandle->SetServerOnly(current.ServerOnly);
    FAccountHandle->SetMediaEncryption(current.MediaEncryption);
    // Both are set before the request goes out, since the handlers judge the outcome by them: an
    // end that arrives now is a refusal, and CheckRegistrationOutcome starts watching. FRegistered
    // is not touched, so a renewal does not show as a loss of connection.
    FUnregistering = false;
    FRegistering = true;
    FClient->Register(FAccountHandle);
}

void TMainForm::Disconnect()
{
    ShowStatusFailure(QString());
    FRegistering = false;
    if (!FClient->Active() || !FAccountHandle)
        return;
    // Marks the coming end as asked for, so OnRegistrationBye shows no failure. FRegistered itself
    // is cleared there, when the end is confirmed.
    FUnregistering = true;
    FClient->Unregister(FAccountHandle);
    RedrawStatus();
    CheckConnected(false);
}

void TMainForm::PeriodicReconnection()
{
    Guarded("Timer2", [this] {
        int seconds = FForm4 ? FForm4->ReconnectionSeconds() : kFirstReconnectionSeconds;
        // Zero is replaced by the default, which is also written back to the field. A negative
        // number just falls back to the default interval below and stays visible in the field.
        if (seconds == 0) {
            seconds = kFirstReconnectionSeconds;
            if (FForm4)
                FForm4->SetReconnectionSeconds(seconds);
        }
        // The field has no bounds; a negative interval would stop the timer for good.
        const qint64 ms = seconds > 0 ? std::min<qint64>(qint64(seconds) * 1000, INT_MAX)
                                      : qint64(kFirstReconnectionSeconds) * 1000;
        // Restarted before Connect, so the next attempt is planned even if this one throws. The
        // product is computed in 64 bits: 3,000,000 seconds would be 3,000,000,000 ms, beyond an
        // int, and is capped at INT_MAX.
        FTimer2->start(static_cast<int>(ms));
        Connect();
    });
    // What the engine and the media freed goes back to the system.
    malloc_trim(0);
}

// ---- Showing and closing ----

void TMainForm::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    if (FShownOnce)
        return;
    // Start-up happens once, however often the window is hidden and shown. A second assignment to
    // a thread that has not been joined would end the program.
    FShownOnce = true;
    // The sound system is probed away from the GUI thread, so that the window shows at once;
    // the rest of the first showing follows on the GUI thread when the devices are known.
    FDeviceProbe = std::thread([this] {
        // An exception leaving a thread function would end the program. After a failure FirstShow
        // is still queued, so start-up goes on without the sound system.
        try {
            GetAudioBackend();
        } catch (const std::exception& e) {
            TApplication::ReportDroppedError(QStringLiteral("Devices"), QString::fromUtf8(e.what()));
        }
        QMetaObject::invokeMethod(this, &TMainForm::FirstShow, Qt::QueuedConnection);
    });
}

void TMainForm::FirstShow()
{
    if (FClosed) // closed while the devices were being probed
        return;
    QStringList capture;
    QStringList playback;
    // If the listing fails the names gathered so far are used, possibly none, and start-up
    // continues.
    Guarded("Devices", [&] {
        capture = DeviceNames(FClient->GetWaveInDevices());
        playback = DeviceNames(FClient->GetWaveOutDevices());
    });
    FCurrentLine = 1;
    RefreshLines();
    // Has to be read before ActivateClient below. Without a stored port the one set in the
    // constructor stays.
    FClient->LocalPort = FSettings.ReadInteger(QStringLiteral("SIP"), QStringLiteral("LocalPort"), FClient->LocalPort);
    // A negative count in the file is taken as none.
    FMissedCalls = std::max(0, FSettings.ReadInteger(QStringLiteral("CALL"), QStringLiteral("MissedCalls"), 0));
    UpdateTray();
    // The lists are filled before LoadDeviceChoices loads the stored choices for them.
    if (FForm4)
        FForm4->SetDevices(capture, playback);
    if (!FSettings.LoadProblem().isEmpty())
        TApplication::ReportDroppedError(QStringLiteral("Talvo.ini"), FSettings.LoadProblem());
    if (FAccounts)
        FAccounts->LoadSettings();
    if (FForm4) {
        FForm4->LoadDeviceChoices(FSettings);
        FForm4->LoadCodecOrder(FSettings);
    }
    AskPasswordAgainIfUnreadable();
    // A failure to activate is shown but does not stop the program: the user can still change the
    // settings, and later connection attempts activate again.
    try {
        ActivateClient();
    } catch (const std::exception& e) {
        TApplication::ReportDroppedError(QStringLiteral("Activate"), QString::fromUtf8(e.what()));
        ShowStatusFailure(TFailureText::Activation(FClient->LocalPort, QString::fromUtf8(e.what())));
    }
    // Without a server and a user there is nothing to register, so a new installation starts
    // quietly.
    if (FAccounts && !FAccounts->Current().Server.isEmpty() && !FAccounts->Current().User.isEmpty())
        Guarded("Connect", [this] { Connect(); });
    // Set at the very end, as it is what allows SaveSettings to write.
    FStarted = true;
    UpdateActions();
}

void TMainForm::SaveSettings()
{
    // Closed before the settings were even loaded: writing now would only empty them.
    if (!FStarted)
        return;
    FSettings.WriteString(QStringLiteral("CALL"), QStringLiteral("Phone"), FPhoneEdit->text());
    FSettings.WriteInteger(QStringLiteral("CALL"), QStringLiteral("MissedCalls"), FMissedCalls);
    FSettings.WriteInteger(QStringLiteral("WINDOW"), QStringLiteral("Left"), pos().x());
    FSettings.WriteInteger(QStringLiteral("WINDOW"), QStringLiteral("Top"), pos().y());
    if (FAccounts)
        FAccounts->SaveSettings();
    if (FForm4) {
        FForm4->SaveDeviceChoices(FSettings);
        FForm4->SaveCodecOrder(FSettings);
    }
    // The values above are gathered first and go to the file with this one call, so there is a
    // single failure to report.
    QString error;
    if (!FSettings.Save(&error)) {
        TApplication::ReportDroppedError(QStringLiteral("Talvo.ini"), error);
        ReportWriteFailure(TWriteTarget::Settings, error);
    }
}

void TMainForm::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        TUrgencyHint::Set(*this, false);
}

void TMainForm::closeEvent(QCloseEvent* event)
{
    // Tells a FirstShow that is still queued to do nothing; it would otherwise activate the engine
    // again after the window has closed.
    FClosed = true;
    StopRing();
    if (FTray)
        FTray->hide();
    // Settings are saved before the engine is stopped, and each step has its own guard, so a
    // failure in one does not keep the other from running.
    Guarded("Close", [this] { SaveSettings(); });
    if (const auto* state = findChild<TFormState*>(QString(), Qt::FindDirectChildrenOnly)) {
        QString error;
        if (!state->Save(&error))
            TApplication::ReportDroppedError(QStringLiteral("Enregistrement.ini"), error);
    }
    // Hangs up the calls and unregisters the accounts before the program ends.
    Guarded("Close", [this] { FClient->SetActive(false); });
    // Handles and calls are released after the engine has been stopped. Slots that OnBye has not
    // emptied by then let go of their calls here.
    FAccountHandle.reset();
    for (TLine& line : FLines)
        line.Call.reset();
    event->accept();
    emit Closed();
}

} // namespace talvo
