#pragma once
#include <QApplication>
#include <QString>

#include <functional>

namespace talvo {

// The softphone's QApplication. Errors that escape an event handler on the GUI thread are
// dropped here so that the window goes on, as a phone must; none is shown to the user, but
// each one is written to standard error so that nothing is lost.
class TApplication : public QApplication {
    Q_OBJECT
public:
    TApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;

    // Writes "talvo: <where>: <message>" to standard error. Any thread.
    static void ReportDroppedError(const QString& where, const QString& message);
    // Also hands each dropped error's line (without "talvo: ") to sink, on the GUI thread, until
    // a null sink replaces it. GUI thread only.
    static void SetDroppedErrorSink(std::function<void(const QString& line)> sink);
};

} // namespace talvo
