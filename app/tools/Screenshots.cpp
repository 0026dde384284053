// talvo-screenshots: the README's pictures of the main window. It creates talvo's windows as
// the program does, on a throw-away settings directory, shows the main window and saves it as
// PNG in the compact view and then in the extended view, and then the account dialog filled
// in for a TLS account. Run it through scripts/screenshots.sh, under a private X server.
#include "app/Application.h"
#include "app/Form3.h"
#include "app/Form4.h"
#include "app/Form5.h"
#include "app/MainForm.h"
#include "app/AccountsController.h"
#include "app/RegistrationForm.h"

#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

using namespace talvo;

int main(int argc, char** argv)
{
    TApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: talvo-screenshots OUTPUT-DIRECTORY\n");
        return 2;
    }
    const QDir out(args[1]);
    QTemporaryDir settings;
    qputenv("XDG_CONFIG_HOME", settings.path().toUtf8());
    {
        // A free SIP port: the pictures are taken without any network use.
        QFile ini(settings.filePath(QStringLiteral("Talvo.ini")));
        if (ini.open(QIODevice::WriteOnly))
            ini.write("[SIP]\nLocalPort=0\n");
    }
    TMainForm mainForm(settings.path());
    TForm3 form3;
    TForm4 form4;
    TForm5 form5;
    mainForm.AttachWindows(form3, form4, form5);
    mainForm.show();
    mainForm.findChild<QLineEdit*>(QStringLiteral("PhoneEdit"))->setText(QStringLiteral("0612345678"));

    int status = 0;
    auto save = [&](const char* name) {
        const QString path = out.filePath(QString::fromLatin1(name));
        if (!mainForm.grab().save(path)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            status = 1;
        }
    };
    QTimer::singleShot(500, &mainForm, [&] {
        save("main-window-compact.png");
        mainForm.findChild<QCheckBox*>(QStringLiteral("CheckBox1"))->setChecked(true);
        QTimer::singleShot(500, &mainForm, [&] {
            save("main-window-extended.png");
            TRegistrationForm& dialog = mainForm.Accounts()->RegistrationForm();
            TAccountSettings account;
            account.Server = QStringLiteral("sip.example.com");
            account.User = QStringLiteral("alice");
            account.Password = QStringLiteral("secret");
            account.Transport = TSipTransport::Tls;
            account.CaFile = QStringLiteral("/etc/ssl/company-ca.pem");
            account.MediaEncryption = TMediaEncryption::Mandatory;
            dialog.SetAccount(account);
            dialog.show();
            QTimer::singleShot(500, &mainForm, [&] {
                const QString path = out.filePath(QStringLiteral("account-dialog.png"));
                if (!dialog.grab().save(path)) {
                    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
                    status = 1;
                }
                dialog.hide();
                app.quit();
            });
        });
    });
    app.exec();
    return status;
}
