#include "app/Application.h"

#include <cstdio>
#include <exception>

namespace talvo {

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv)
{
    setApplicationName(QStringLiteral("Talvo"));
    setApplicationDisplayName(QStringLiteral("Talvo"));
    setApplicationVersion(QStringLiteral(TALVO_VERSION));
    // The main window ends the program itself once its settings are saved; hidden secondary
    // windows must not keep it alive, nor a closed one end it.
    setQuitOnLastWindowClosed(false);
}

bool TApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        ReportDroppedError(receiver ? receiver->objectName() : QString(), QString::fromUtf8(e.what()));
    } catch (...) {
        ReportDroppedError(receiver ? receiver->objectName() : QString(), QStringLiteral("unknown error"));
    }
    return false;
}

void TApplication::ReportDroppedError(const QString& where, const QString& message)
{
    const QByteArray line = (where.isEmpty() ? QStringLiteral("talvo: %1\n").arg(message)
                                             : QStringLiteral("talvo: %1: %2\n").arg(where, message))
                                .toUtf8();
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fflush(stderr);
}

} // namespace talvo
