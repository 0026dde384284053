#include "app/Application.h"

#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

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
    // The window speaks French; the standard buttons of Qt's dialogs ("Yes", "Cancel") follow it
    // with Qt's own translations, when they are installed (qt6-translations-l10n).
    auto* translator = new QTranslator(this);
    if (translator->load(QLocale(QLocale::French, QLocale::France), QStringLiteral("qtbase"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        installTranslator(translator);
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

namespace {
// Read on the GUI thread only: other threads reach it through a queued call.
std::function<void(const QString&)>& DroppedErrorSink()
{
    static std::function<void(const QString&)> sink;
    return sink;
}
} // namespace

void TApplication::SetDroppedErrorSink(std::function<void(const QString& line)> sink)
{
    DroppedErrorSink() = std::move(sink);
}

void TApplication::ReportDroppedError(const QString& where, const QString& message)
{
    const QString text = where.isEmpty() ? message : QStringLiteral("%1: %2").arg(where, message);
    const QByteArray line = (QStringLiteral("talvo: ") + text + QLatin1Char('\n')).toUtf8();
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fflush(stderr);
    if (QCoreApplication* app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(
            app,
            [text] {
                if (auto& sink = DroppedErrorSink())
                    sink(text);
            },
            Qt::QueuedConnection);
    }
}

} // namespace talvo
