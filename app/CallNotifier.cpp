/*
 * Shows ringing calls as desktop notifications and turns the button pressed into an Answer or
 * Refuse signal. Show sends Notify without waiting, and the line stays in FPending until the reply
 * brings the notification's number, which FIds then keeps. A Close or an action that comes before
 * the reply is parked in FClosedEarly or FEarlyActions, and the reply's handler settles it.
 */
#include "app/CallNotifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace talvo {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kAnswer = QStringLiteral("answer");
const QString kRefuse = QStringLiteral("refuse");

} // namespace

TCallNotifier::TCallNotifier(QObject* parent) : QObject(parent), FBus(QDBusConnection::sessionBus())
{
    if (!FBus.isConnected())
        return;
    // The slot signatures must match the D-Bus argument types, an unsigned number and a string
    // here, or the signal is not delivered.
    FBus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                 SLOT(OnActionInvoked(uint, QString)));
    FBus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this, SLOT(OnClosed(uint, uint)));
}

void TCallNotifier::Show(int line, const QString& callerName, const QString& number)
{
    if (!FBus.isConnected())
        return;
    Close(line);
    FClosedEarly.erase(line);
    // The name and number come from the network, and servers may read the body as markup.
    QString body = number.toHtmlEscaped();
    // The name goes on a line above the number, unless it merely repeats it. The comparison uses
    // the raw texts, before escaping.
    if (!callerName.isEmpty() && callerName != number)
        body = callerName.toHtmlEscaped() + QStringLiteral("\n") + body;
    QVariantMap hints;
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(2))); // critical: stays until acted on
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("talvo"));
    QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    // The service expects these arguments in this order and with these exact types. The 0 after
    // the program's name means that no existing notification is replaced. The action list
    // alternates key and label, and the key is what ActionInvoked brings back.
    message << QStringLiteral("Talvo") << uint(0) << QStringLiteral("call-start")
            << QStringLiteral("Appel entrant (ligne %1)").arg(line) << body
            << QStringList{kAnswer, QStringLiteral("Répondre"), kRefuse, QStringLiteral("Refuser")} << hints
            << int(0); // never expires by itself
    FPending.insert(line);
    auto* watcher = new QDBusPendingCallWatcher(FBus.asyncCall(message), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, line](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        FPending.erase(line);
        const QDBusPendingReply<uint> reply = *w;
        if (reply.isError())
            return; // no notification service: the window and the tray still say it
        // erase returns how many marks it removed, so this both tests and clears the mark. It
        // comes before the early actions: a call already closed is not answered by a late click.
        if (FClosedEarly.erase(line)) {
            FBus.call(QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CloseNotification"))
                          << reply.value(),
                      QDBus::NoBlock);
            return;
        }
        // The button was pressed before the number arrived. The action is carried out now and the
        // number is not stored, just as OnActionInvoked forgets it after a press.
        const auto early = FEarlyActions.find(reply.value());
        if (early != FEarlyActions.end()) {
            const QString action = early->second;
            FEarlyActions.clear();
            if (action == kAnswer)
                emit Answer(line);
            else if (action == kRefuse)
                emit Refuse(line);
            return;
        }
        FIds[line] = reply.value();
    });
}

void TCallNotifier::Close(int line)
{
    if (FPending.count(line)) {
        FClosedEarly.insert(line);
        return;
    }
    const auto found = FIds.find(line);
    if (found == FIds.end())
        return;
    const uint id = found->second;
    // Forgotten before the service is told, so the NotificationClosed signal that follows finds no
    // line.
    FIds.erase(found);
    FBus.call(QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CloseNotification")) << id,
              QDBus::NoBlock);
}

// Returns 0 for an unknown number, which is unambiguous because lines count from 1.
int TCallNotifier::LineOf(uint id) const
{
    for (const auto& [line, shown] : FIds)
        if (shown == id)
            return line;
    return 0;
}

// The bus also brings the actions of other programs' notifications. Unknown numbers are therefore
// kept only while a Notify is pending, and 16 at most.
void TCallNotifier::OnActionInvoked(uint id, const QString& action)
{
    const int line = LineOf(id);
    if (line == 0) {
        // Another program's notification, or ours whose number is still on its way.
        if (!FPending.empty() && FEarlyActions.size() < 16)
            FEarlyActions[id] = action;
        return;
    }
    // Erased before the signals: a receiver that calls Close for this line in response finds
    // nothing left to close.
    FIds.erase(line);
    if (action == kAnswer)
        emit Answer(line);
    else if (action == kRefuse)
        emit Refuse(line);
}

// A notification dismissed without a button is only forgotten; neither Answer nor Refuse is
// emitted.
void TCallNotifier::OnClosed(uint id, uint)
{
    if (const int line = LineOf(id))
        FIds.erase(line);
}

} // namespace talvo
