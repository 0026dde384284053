// talvo-window: the desktop softphone, which talvo (app/launcher) becomes in its own process.
// One running instance per settings directory: a later start with arguments hands them to it
// and ends without opening a window. The windows are created in a fixed order (the main window
// first, then the agenda, log, accounts, configuration and call windows), only the main window
// shown; the program ends when the main window closes, by "Quitter", its close box, or
// SIGTERM, SIGINT or SIGHUP, which close it the same way.
#include "app/Application.h"
#include "app/Desktop.h"
#include "app/SettingsDirectory.h"
#include "app/SignalWatcher.h"
#include "app/SingleInstance.h"
#include "app/StartArguments.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <memory>

using namespace talvo;

namespace {

void DescribeOptions(QCommandLineParser& parser)
{
    parser.setApplicationDescription(QStringLiteral("Talvo, a SIP softphone."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption(QCommandLineOption(QStringLiteral("config-dir"),
                                       QStringLiteral("Directory of Talvo.ini (default: beside the program when "
                                                      "a Talvo.ini lies there, else $XDG_CONFIG_HOME/talvo)."),
                                       QStringLiteral("DIR")));
    // Other arguments are numbers handed over by the agenda; they are not options.
    parser.addPositionalArgument(QStringLiteral("text"), QStringLiteral("Ignored by a first instance."));
}

} // namespace

int main(int argc, char** argv)
{
    const TStartArguments early = TStartArguments::Read(argc, argv);
    const QString settingsDir = SettingsDirectory(early.ConfigDir);
    std::unique_ptr<TSingleInstance> instance;
    if (!early.Informational) {
        instance = std::make_unique<TSingleInstance>(TSingleInstance::DefaultBase(settingsDir));
        switch (instance->Start(early.HandOff)) {
        case TSingleInstance::TRole::HandedOff:
            return 0;
        case TSingleInstance::TRole::Refused:
            return 1;
        case TSingleInstance::TRole::First:
        case TSingleInstance::TRole::Further:
            break;
        }
    }

    // --help and --version are answered before anything needs a display: a console without
    // one, or a packaging script, asks them too.
    if (early.Informational) {
        QCoreApplication console(argc, argv);
        console.setApplicationName(QStringLiteral("Talvo"));
        console.setApplicationVersion(QStringLiteral(TALVO_VERSION));
        QCommandLineParser parser;
        DescribeOptions(parser);
        // The options of Qt's windows ("-platform offscreen") are not this parser's; they are
        // passed over here rather than refused.
        parser.parse(QCoreApplication::arguments());
        if (parser.isSet(QStringLiteral("help")))
            parser.showHelp(0); // prints and ends the program
        if (parser.isSet(QStringLiteral("version")))
            parser.showVersion();
    }

    TApplication app(argc, argv);
    QCommandLineParser parser;
    DescribeOptions(parser);
    parser.process(app); // unknown options end here

    TSignalWatcher watcher;
    TDesktop desktop(settingsDir, instance.get());
    if (instance)
        instance->ListenWhenReady(); // hand-offs wait until the windows exist
    QObject::connect(&watcher, &TSignalWatcher::Received, &desktop.Main, &QWidget::close);
    QObject::connect(&desktop.Main, &TMainForm::Closed, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    desktop.Main.show();
    const int code = app.exec();
    instance.reset(); // its socket goes while the application still runs
    return code;
}
