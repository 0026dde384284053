/*
 * Remembers the last caller through Refresh and turns it into a page address when the page is
 * opened, by a click or by Timer3. The address is built at that moment, so a caller or setting
 * that changed during the delay is the one used.
 */
#include "app/AgendaLink.h"

#include "app/Form1.h"

#include <QDesktopServices>
#include <QTimer>

namespace talvo {

TAgendaLink::TAgendaLink(QObject* mainWindow, const TForm1& settings, TOpener opener)
    : QObject(mainWindow), FSettings(settings), FOpener(std::move(opener)) {
    setObjectName(QStringLiteral("AgendaLink"));
    if (!FOpener)
        FOpener = [](const QUrl& url) { QDesktopServices::openUrl(url); };

    FTimer3 = new QTimer(this);
    FTimer3->setObjectName(QStringLiteral("Timer3"));
    FTimer3->setSingleShot(true);
    // Until Timer4 fires, an answered call waits the initial FPeriod of 1000 ms.
    FTimer3->setInterval(FPeriod);
    connect(FTimer3, &QTimer::timeout, this, &TAgendaLink::Open);

    // The delay is taken a moment after start, once the saved settings have been restored.
    FTimer4 = new QTimer(this);
    FTimer4->setObjectName(QStringLiteral("Timer4"));
    FTimer4->setSingleShot(true);
    connect(FTimer4, &QTimer::timeout, this, [this] { SetPeriod(FSettings.OpeningDelayMs()); });
    FTimer4->start(1000);

    connect(&settings, &TForm1::OpeningDelayChanged, this, [this](int ms) {
        if (ms > 0)
            SetPeriod(ms);
    });
}

void TAgendaLink::SetPeriod(int ms) {
    FPeriod = ms;
    // Setting the interval of a running QTimer starts its wait again.
    if (ms > 0)
        FTimer3->setInterval(ms);
    else
        FTimer3->stop(); // a QTimer of period 0 would fire at once; this one never fires
}

void TAgendaLink::Refresh(const QString& sdaName, const QString& remoteNumber) {
    const TAgendaCaller caller{sdaName, remoteNumber};
    // The same caller reported again emits nothing, so listeners hear of real changes only.
    if (FCaller && FCaller->SdaName == caller.SdaName && FCaller->Number == caller.Number)
        return;
    FCaller = caller;
    emit DataChanged(SdaName(), Fragment());
}

QString TAgendaLink::SdaName() const {
    return FCaller ? FCaller->SdaName : QStringLiteral("SDA");
}

QString TAgendaLink::Fragment() const {
    return FCaller ? TAgendaAddress::Fragment(*FCaller) : QString();
}

QUrl TAgendaLink::PageUrl() const {
    return TAgendaAddress::PageUrl(FSettings.AgendaAddress(), FSettings.BasePage(), FCaller);
}

void TAgendaLink::Open() {
    FOpener(PageUrl());
}

void TAgendaLink::Answered() {
    // The test of FPeriod is needed because SetPeriod(0) stops Timer3 but leaves its old interval,
    // with which start() would still fire. Starting a running timer restarts it, so two quick
    // answers open one page.
    if (FSettings.AutoOpen() && FPeriod > 0)
        FTimer3->start();
}

} // namespace talvo
