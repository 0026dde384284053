// talvo: the desktop softphone. One application, its windows created in a fixed order (the
// main window first, then the accounts, configuration and call windows), only the main window
// shown; the program ends when the main window closes, by "Quitter", its close box, or
// SIGTERM, SIGINT or SIGHUP, which close it the same way.
#include "app/Application.h"
#include "app/Form3.h"
#include "app/Form4.h"
#include "app/Form5.h"
#include "app/MainForm.h"
#include "app/SettingsDirectory.h"
#include "app/SignalWatcher.h"

#include <QCommandLineParser>

#include <memory>

using namespace talvo;

int main(int argc, char** argv)
{
    TApplication app(argc, argv);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Talvo, a SIP softphone."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption configDir(QStringLiteral("config-dir"),
                                       QStringLiteral("Directory of Talvo.ini (default: beside the program when "
                                                      "a Talvo.ini lies there, else $XDG_CONFIG_HOME/talvo)."),
                                       QStringLiteral("DIR"));
    parser.addOption(configDir);
    // Other arguments are numbers handed over by the agenda; they are not options.
    parser.addPositionalArgument(QStringLiteral("text"), QStringLiteral("Ignored by a first instance."));
    parser.process(app); // --help, --version and unknown options end here

    TSignalWatcher watcher;
    auto mainForm = std::make_unique<TMainForm>(SettingsDirectory(parser.value(configDir)));
    TForm3 form3;
    TForm4 form4;
    TForm5 form5;
    mainForm->AttachWindows(form3, form4, form5);
    QObject::connect(&watcher, &TSignalWatcher::Received, mainForm.get(), &QWidget::close);
    QObject::connect(mainForm.get(), &TMainForm::Closed, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    mainForm->show();
    const int code = app.exec();
    mainForm.reset(); // before the windows it reads
    return code;
}
