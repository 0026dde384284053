#pragma once
#include "app/AgendaAddress.h"

#include <QObject>
#include <QUrl>

#include <functional>
#include <optional>

class QTimer;

namespace talvo {

class TForm1;

// The main window's side of the agenda: the agenda data of the current call, the opening of
// the caller's page, and the automatic opening after answering with its two timers (children
// of this object, so of the main window): Timer4 fires once a second after start and copies
// the delay of Form1 into Timer3, whatever its value; a later positive delay is copied as it
// changes; Timer3, started when a ringing call is answered with the automatic opening on,
// opens the page once. A delay that is not positive never opens anything. GUI thread only.
class TAgendaLink : public QObject {
    Q_OBJECT
public:
    using TOpener = std::function<void(const QUrl&)>;

    // settings: the agenda window (outlives this). opener: how a page is opened; the user's
    // browser (QDesktopServices::openUrl) when empty.
    TAgendaLink(QObject* mainWindow, const TForm1& settings, TOpener opener = {});

    // The current line holds an established call: its caller's SDA name (as the caller display
    // shows it) and remote number become the agenda data.
    void Refresh(const QString& sdaName, const QString& remoteNumber);
    QString SdaName() const;  // "SDA" until a call was seen (Button1's caption)
    QString Fragment() const; // empty until a call was seen (Edit1's text)

    // Opens the page of the last caller seen (a click on the caller display or on Button1).
    void Open();
    QUrl PageUrl() const;
    // A ringing call was answered with the Call action.
    void Answered();

    int Timer3Period() const { return FPeriod; }

signals:
    void DataChanged(const QString& sdaName, const QString& fragment);

private:
    void SetPeriod(int ms);

    const TForm1& FSettings;
    TOpener FOpener;
    std::optional<TAgendaCaller> FCaller;
    QTimer* FTimer3;
    QTimer* FTimer4;
    int FPeriod = 1000;
};

} // namespace talvo
