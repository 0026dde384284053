#pragma once
#include <QObject>

class QSocketNotifier;

namespace talvo {

// Turns SIGTERM, SIGINT and SIGHUP into a Qt signal on the GUI thread, so that a desktop
// session ending or a Ctrl+C closes the main window as "Quitter" does. The handler only
// writes the signal number to a socket pair; the notifier reads it in the event loop. One
// watcher per process.
class TSignalWatcher : public QObject {
    Q_OBJECT
public:
    explicit TSignalWatcher(QObject* parent = nullptr);
    ~TSignalWatcher() override;

signals:
    void Received(int signalNumber);

private:
    void ReadSignal();
    QSocketNotifier* FNotifier = nullptr;
};

} // namespace talvo
