#pragma once
#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <map>
#include <set>

namespace talvo {

// The desktop notification of an incoming call, through the session bus's
// org.freedesktop.Notifications: the caller's name and number, critical urgency, and two
// actions, "Répondre" and "Refuser", which come back as Answer and Refuse. Calls are named by
// their line (1 to 6). Nothing waits on the bus: the notification's number arrives later, and
// a notification closed before it arrived is closed as soon as it does. Without a notification
// service nothing shows and nothing fails. GUI thread only.
class TCallNotifier : public QObject {
    Q_OBJECT
public:
    explicit TCallNotifier(QObject* parent = nullptr);

    void Show(int line, const QString& callerName, const QString& number);
    // The call of Line no longer rings (answered, refused, gone): its notification goes.
    void Close(int line);

signals:
    void Answer(int line);
    void Refuse(int line);

private slots:
    void OnActionInvoked(uint id, const QString& action);
    void OnClosed(uint id, uint reason);

private:
    int LineOf(uint id) const;

    QDBusConnection FBus;
    std::map<int, uint> FIds;     // line → notification, once the service gave its number
    std::set<int> FPending;       // lines whose Notify has not been answered yet
    std::set<int> FClosedEarly;   // ... and that were closed meanwhile
    // Actions on notifications we do not know yet: the service's signal may overtake its
    // answer to our Notify, which then finds the action here.
    std::map<uint, QString> FEarlyActions;
};

} // namespace talvo
