// The accounts, configuration, call and account-dialog windows: controls named and captioned
// as users and the form-state file know them, the device choice rules, and the few things the
// windows do themselves.
#include "app/Form3.h"
#include "app/Form4.h"
#include "media/EchoCanceller.h"
#include "app/Form5.h"
#include "app/RegistrationForm.h"
#include "app/SettingsFile.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QListWidget>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTest>
#include <QTreeWidget>

#include <cstdio>
#include <unistd.h>

using namespace talvo;

namespace {

// Searches the whole widget tree, so boxes nested in other containers count too. Callers compare
// the complete list, so adding, renaming or reordering a group box changes the result.
QStringList GroupTitles(const QWidget& window) {
    QStringList titles;
    for (const QGroupBox* box : window.findChildren<QGroupBox*>())
        titles << box->title();
    return titles;
}

// Gives the rows from top to bottom, including the fixed "Default" row that the device boxes keep
// at row 0.
QStringList Items(const QComboBox* list) {
    QStringList items;
    for (int i = 0; i < list->count(); ++i)
        items << list->itemText(i);
    return items;
}

// Collects what is written to standard error while it lives.
class TStderrCapture {
public:
    // Redirects file descriptor 2 itself, so text is caught whichever library writes it, not only
    // what goes through a Qt message handler.
    TStderrCapture() : FFile(std::tmpfile()) {
        // Text still buffered from before the capture must go to the old target, or it would end
        // up in the temporary file.
        std::fflush(stderr);
        // dup2 on the next line closes what descriptor 2 refers to, so a duplicate is kept here to
        // put it back later.
        FSaved = dup(STDERR_FILENO);
        dup2(fileno(FFile), STDERR_FILENO);
    }
    // Restoring comes before closing the file; after Text() it does nothing, and without a call to
    // Text() it is what gives standard error back.
    ~TStderrCapture() { Restore(); std::fclose(FFile); }
    // Ends the capture as well as reading it: whatever is written after this call goes to the real
    // standard error again.
    QByteArray Text() {
        Restore();
        // The redirected descriptor shares its file position with FFile, so after the writes the
        // position is at the end and reading without a rewind would find nothing.
        std::rewind(FFile);
        QByteArray text;
        char buffer[256];
        // Reads in blocks until fread returns 0. A text of 300 bytes takes one read of 256, one of
        // 44, and a last one of 0 that ends the loop.
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, FFile))
            text.append(buffer, qsizetype(n));
        return text;
    }

private:
    // Called from both Text() and the destructor, so it has to bear being run twice.
    void Restore() {
        if (FSaved < 0)
            return;
        // Must come before dup2: text still in the buffer belongs to the capture and would
        // otherwise be flushed to the real standard error.
        std::fflush(stderr);
        dup2(FSaved, STDERR_FILENO);
        close(FSaved);
        // Marks the restore as done, so that a second call does not use a descriptor number that
        // is already closed.
        FSaved = -1;
    }
    // Owned here: opened by the constructor and closed by the destructor, after standard error has
    // been restored.
    std::FILE* FFile;
    // Duplicate of the original standard error while the capture is active, -1 once it has been
    // put back.
    int FSaved = -1;
};

} // namespace

// Qt Test runs each private slot as a test, feeding Form4_DeviceChoices from the slot of the same
// name ending in _data. FDir is shared by all of them, so each test uses settings files of its own
// name to keep saved values from leaking into another test.
class SecondaryWindowsTest : public QObject {
    Q_OBJECT
    QTemporaryDir FDir;

private slots:
    void Form4_LayoutAndDefaults() {
        TForm4 form;
        QCOMPARE(form.windowTitle(), QStringLiteral("Configuration"));
        QCOMPARE(GroupTitles(form), (QStringList{"Haut parleur / Casque", "Micro", "Sonnerie", "Transparence", "Reconnexion", "Codecs"}));
        for (const char* name : {"waveOutDevice", "waveInDevice", "waveRingDevice"})
            QCOMPARE(Items(form.findChild<QComboBox*>(name)), QStringList{"Default"});
        auto* slider = form.findChild<QSlider*>("TrackBar1");
        QCOMPARE(slider->minimum(), 100);
        QCOMPARE(slider->maximum(), 255);
        QCOMPARE(slider->value(), 255);
        QCOMPARE(slider->orientation(), Qt::Horizontal);
        auto* seconds = form.findChild<QSpinBox*>("reconnexion_tlv");
        QCOMPARE(seconds->value(), 180);
        // The spin box and the accessor must agree, since the rest of the test goes through the
        // accessor.
        QCOMPARE(form.ReconnectionSeconds(), 180);
        form.SetReconnectionSeconds(0);
        QCOMPARE(form.ReconnectionSeconds(), 0); // 0 stays 0 here; the timer replaces it
        // The size check comes first in the expression, so the single label that findChild returns
        // is the one being compared.
        QVERIFY(form.findChildren<QLabel*>().size() == 1 && form.findChild<QLabel*>()->text() == "Secondes");
        auto* close = form.findChild<QPushButton*>("Button1");
        QCOMPARE(close->text(), QStringLiteral("Fermer"));
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QTest::mouseClick(close, Qt::LeftButton);
        QVERIFY(form.isHidden());
        QCOMPARE(form.ReconnectionSeconds(), 0); // hidden, not destroyed
    }

    // Each row gives three saved names, the texts expected in the boxes and the device numbers
    // expected from the form. The names are looked up in the lists that Form4_DeviceChoices passes
    // to SetDevices.
    void Form4_DeviceChoices_data() {
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("ring");
        QTest::addColumn<QStringList>("shown");   // In, Out, Ring as shown after loading
        QTest::addColumn<QList<int>>("devices");  // microphone, speaker, ring device numbers

        // -1 is the number that goes with "Default", meaning no particular device.
        QTest::newRow("nothing saved") << "" << "" << "" << QStringList{"Default", "Default", "Default"} << QList<int>{-1, -1, -1};
        // Numbers count from 0 in the device lists: "USB Mic" is the second microphone, so 1;
        // "HDMI" is the second output, so 1; "Speakers" is the first, so 0.
        QTest::newRow("exact names") << "USB Mic" << "HDMI" << "Speakers" << QStringList{"USB Mic", "HDMI", "Speakers"}
                                     << QList<int>{1, 1, 0};
        // Outer blanks are dropped from the saved name and from the device name for the comparison
        // only; the box still shows the device's own text. "HDMI  Out" therefore finds " HDMI  Out
        // ", output 2, and not "HDMI", output 1.
        QTest::newRow("blanks ignored on both sides") << "  USB Mic " << "HDMI  Out" << "Speakers"
                                                      << QStringList{"USB Mic", " HDMI  Out ", "Speakers"} << QList<int>{1, 2, 0};
        QTest::newRow("letter case counts") << "usb mic" << "hdmi" << "SPEAKERS" << QStringList{"Default", "Default", "Default"}
                                            << QList<int>{-1, -1, -1};
        QTest::newRow("devices that no longer exist") << "Bluetooth" << "Old card" << "Gone"
                                                      << QStringList{"Default", "Default", "Default"} << QList<int>{-1, -1, -1};
        // "Built-in" stands at positions 0 and 2 of the microphones and 0 is expected. The saved
        // ring name "Default" matches the fixed row, hence -1.
        QTest::newRow("same name twice: the first") << "Built-in" << "Speakers" << "Default"
                                                    << QStringList{"Built-in", "Speakers", "Default"} << QList<int>{0, 0, -1};
    }

    void Form4_DeviceChoices() {
        QFETCH(QString, in);
        QFETCH(QString, out);
        QFETCH(QString, ring);
        QFETCH(QStringList, shown);
        QFETCH(QList<int>, devices);
        const QString ini = FDir.filePath("devices.ini");
        // The data rows share this file name, so it is removed to keep one row's values from
        // reaching the next.
        QFile::remove(ini);
        {
            // This object lives only in the inner block. The choices are read further down by a
            // second object opened on the same path, so they have to pass through the file that
            // Save() writes.
            TSettingsFile settings(ini, FDir.filePath("secret.key"));
            settings.WriteString("audio", "IN", in); // keys match whatever their case
            settings.WriteString("Audio", "out", out);
            settings.WriteString("AUDIO", "Ring", ring);
            QVERIFY(settings.Save());
        }
        TForm4 form;
        // The lists are filled before the choices are loaded, because a saved name can only select
        // a row that exists. They include a repeated name and one padded with blanks for the data
        // rows above.
        form.SetDevices({"Built-in", "USB Mic", "Built-in"}, {"Speakers", "HDMI", " HDMI  Out "});
        // With "Default" at row 0, a device's number is its row less one: "USB Mic" is at row 2
        // and is device 1.
        QCOMPARE(Items(form.findChild<QComboBox*>("waveInDevice")), (QStringList{"Default", "Built-in", "USB Mic", "Built-in"}));
        // The ring box is filled from the output devices, the second argument of SetDevices.
        QCOMPARE(Items(form.findChild<QComboBox*>("waveRingDevice")), (QStringList{"Default", "Speakers", "HDMI", " HDMI  Out "}));
        TSettingsFile settings(ini, FDir.filePath("secret.key"));
        form.LoadDeviceChoices(settings);
        QCOMPARE((QStringList{form.findChild<QComboBox*>("waveInDevice")->currentText(),
                              form.findChild<QComboBox*>("waveOutDevice")->currentText(),
                              form.findChild<QComboBox*>("waveRingDevice")->currentText()}),
                 shown);
        QCOMPARE((QList<int>{form.MicrophoneDevice(), form.SpeakerDevice(), form.RingDevice()}), devices);

        // What is shown is what is saved.
        form.SaveDeviceChoices(settings);
        // For a device that no longer exists this means the saved name is replaced: "Bluetooth"
        // was loaded, "Default" was shown, and "Default" is now the value.
        QCOMPARE(settings.ReadString("AUDIO", "In"), shown[0]);
        QCOMPARE(settings.ReadString("AUDIO", "Out"), shown[1]);
        QCOMPARE(settings.ReadString("AUDIO", "Ring"), shown[2]);
    }

    // "Annulation d'écho": ticked without a saved value, AUDIO EchoCancellation=0 unticks it,
    // and the box drives the calls' canceller as it changes.
    void Form4_EchoCancellationBoxFollowsTheSettingAndDrivesCalls() {
        TSettingsFile settings(FDir.filePath("echo.ini"), FDir.filePath("secret.key"));
        TForm4 form;
        auto* box = form.findChild<QCheckBox*>("EchoCancellation");
        // QVERIFY leaves the test function when it fails, so the pointer is not used below if the
        // box was not found.
        QVERIFY(box);
        QCOMPARE(box->text(), QStringLiteral("Annulation d'écho"));
        form.LoadDeviceChoices(settings);
        QVERIFY(box->isChecked());
        // The state is read through a free function, not from the form, which shows that loading
        // reaches the canceller as well as the box.
        QVERIFY(GetEchoCancellationEnabled());

        settings.WriteString("audio", "echocancellation", "0");
        form.LoadDeviceChoices(settings);
        QVERIFY(!box->isChecked());
        QVERIFY(!GetEchoCancellationEnabled());
        form.SaveDeviceChoices(settings);
        QCOMPARE(settings.ReadString("AUDIO", "EchoCancellation"), QStringLiteral("0"));

        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        // The box was unticked by the load above, so this one click ticks it.
        QTest::mouseClick(box, Qt::LeftButton);
        QVERIFY(box->isChecked());
        // Checked before SaveDeviceChoices is called: the click alone switches the canceller.
        QVERIFY(GetEchoCancellationEnabled());
        form.SaveDeviceChoices(settings);
        QCOMPARE(settings.ReadString("AUDIO", "EchoCancellation"), QStringLiteral("1"));
    }

    void Form4_NoMatchKeepsTheChoiceMadeBefore() {
        TForm4 form;
        form.SetDevices({"Mic"}, {"Spk A", "Spk B"});
        // Row 2 is "Spk B", which is device 1 because row 0 is "Default".
        form.findChild<QComboBox*>("waveOutDevice")->setCurrentIndex(2);
        TSettingsFile settings(FDir.filePath("none.ini"), FDir.filePath("secret.key"));
        settings.WriteString("AUDIO", "Out", "Vanished");
        // "Vanished" is in neither list. The load leaves the current row alone instead of going
        // back to "Default", so a box only falls to "Default" here if it was there already.
        form.LoadDeviceChoices(settings);
        QCOMPARE(form.SpeakerDevice(), 1);
        form.SetDevices({"Mic"}, {"Spk A", "Spk B"}); // refilling selects "Default" again
        QCOMPARE(form.SpeakerDevice(), -1);
    }

    void Form4_CodecOrderFromTheSettingsAndBackWithTheButtons() {
        TSettingsFile settings(FDir.filePath("codecs.ini"), FDir.filePath("secret.key"));
        TForm4 form;
        auto* list = form.findChild<QListWidget*>("Codecs");
        QVERIFY(list);
        // Writes each row as its name followed by "+" when ticked or "-" when not. It reads the
        // list at the time of the call, so it can be used again after every change.
        auto shown = [list] {
            QStringList names;
            for (int i = 0; i < list->count(); ++i)
                names << list->item(i)->text() + (list->item(i)->checkState() == Qt::Checked ? "+" : "-");
            return names;
        };
        // Without the key: the default order, wideband unticked at its end, and nothing written.
        form.LoadCodecOrder(settings);
        QCOMPARE(shown(), (QStringList{"pcmu+", "pcma+", "gsm+", "speex+", "g722-", "opus-"}));
        // Only ticked codecs are returned, as numbers in list order: pcmu 0, pcma 8, gsm 3, speex
        // 110. The unticked g722 and opus are left out.
        QCOMPARE(form.CodecOrder(), (std::vector<int>{0, 8, 3, 110}));
        form.SaveCodecOrder(settings);
        // An empty QString compares equal to a null one, so this holds whether the key is absent
        // or empty.
        QCOMPARE(settings.ReadString("AUDIO", "Codecs"), QString());

        // Blanks after commas and letter case do not matter in the value. The codecs it names come
        // first, ticked and in its order; the others follow unticked in their default order.
        settings.WriteString("audio", "codecs", "opus, g722,PCMA");
        form.LoadCodecOrder(settings);
        QCOMPARE(shown(), (QStringList{"opus+", "g722+", "pcma+", "pcmu-", "gsm-", "speex-"}));
        QCOMPARE(form.CodecOrder(), (std::vector<int>{111, 9, 8}));

        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        // Created after the loads, so only the changes made below are counted.
        QSignalSpy changed(&form, &TForm4::CodecOrderChanged);
        // Row 2 is pcma. The first click takes it above g722, the second above opus, which works
        // only because the selection moves along with the row.
        list->setCurrentRow(2);
        QTest::mouseClick(form.findChild<QPushButton*>("CodecUp"), Qt::LeftButton);
        QTest::mouseClick(form.findChild<QPushButton*>("CodecUp"), Qt::LeftButton);
        QTest::mouseClick(form.findChild<QPushButton*>("CodecUp"), Qt::LeftButton); // already first
        QCOMPARE(form.CodecOrder(), (std::vector<int>{8, 111, 9}));
        // Row 3 is pcmu, so moving it down swaps it with gsm and puts it at row 4.
        list->setCurrentRow(3);
        QTest::mouseClick(form.findChild<QPushButton*>("CodecDown"), Qt::LeftButton);
        list->item(4)->setCheckState(Qt::Checked); // pcmu, moved below gsm
        QCOMPARE(form.CodecOrder(), (std::vector<int>{8, 111, 9, 0}));
        // Two moves up, one move down and one tick. The third click on "CodecUp" changed nothing
        // and emits nothing.
        QCOMPARE(changed.size(), 4);
        form.SaveCodecOrder(settings);
        // Only ticked codecs are written, so gsm and speex are absent from the value.
        QCOMPARE(settings.ReadString("AUDIO", "Codecs"), QStringLiteral("pcma,opus,g722,pcmu"));

        // A value that cannot be read shows the default order and is left as it is.
        TSettingsFile broken(FDir.filePath("broken.ini"), FDir.filePath("secret.key"));
        broken.WriteString("AUDIO", "Codecs", "mp3");
        form.LoadCodecOrder(broken);
        // The form still held the reordered list, so an unreadable value resets the order, unlike
        // an unknown device name, which keeps the earlier choice.
        QCOMPARE(form.CodecOrder(), (std::vector<int>{0, 8, 3, 110}));
        form.SaveCodecOrder(broken);
        QCOMPARE(broken.ReadString("AUDIO", "Codecs"), QStringLiteral("mp3"));
    }

    void Form4_NoDevicesAtAll() {
        TForm4 form;
        // With empty lists there is no device to select, and each accessor still has to answer -1.
        form.SetDevices({}, {});
        QCOMPARE((QList<int>{form.MicrophoneDevice(), form.SpeakerDevice(), form.RingDevice()}), (QList<int>{-1, -1, -1}));
    }

    void Form4_TransparencySliderEmitsTheOpacity() {
        TForm4 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        // Each entry of the spy is one emission, and its first element is the opacity sent.
        QSignalSpy spy(&form, &TForm4::OpacityChanged);
        auto* slider = form.findChild<QSlider*>("TrackBar1");
        slider->setFocus();
        // Home jumps from 255 to the minimum of 100 in one step, hence exactly one emission; the
        // Right key then adds 1, giving 101.
        QTest::keyClick(slider, Qt::Key_Home);
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.at(0).at(0).toInt(), 100);
        QTest::keyClick(slider, Qt::Key_Right);
        QCOMPARE(spy.last().at(0).toInt(), 101);
        QTest::keyClick(slider, Qt::Key_End);
        QCOMPARE(spy.last().at(0).toInt(), 255);
    }

    void Form3_Layout() {
        TForm3 form;
        QCOMPARE(form.windowTitle(), QStringLiteral("Comptes SIP"));
        QTreeWidget* list = form.AccountList();
        QCOMPARE(list->objectName(), QStringLiteral("AccountList"));
        QCOMPARE(list->headerItem()->text(0), QStringLiteral("Domaine"));
        QCOMPARE(list->headerItem()->text(1), QStringLiteral("Utilisateur"));
        QCOMPARE(list->columnWidth(0), 130);
        QCOMPARE(list->selectionBehavior(), QAbstractItemView::SelectRows);
        QCOMPARE(list->editTriggers(), QAbstractItemView::NoEditTriggers);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        // One row of buttons, in this order from left to right.
        int x = -1;
        // The numbers in the object names do not follow the positions, so the expected order is
        // spelled out.
        for (const char* name : {"Button1", "Button3", "Button2", "Button5", "Button4"}) {
            auto* button = form.findChild<QPushButton*>(name);
            // Each button must start to the right of the one before. x begins at -1 so that a
            // first button at position 0 passes, and the name is printed when the check fails.
            QVERIFY2(button->x() > x, name);
            x = button->x();
        }
        QVERIFY(form.findChild<QPushButton*>("Button1")->font().bold());
        QTest::mouseClick(form.findChild<QPushButton*>("Button4"), Qt::LeftButton);
        QVERIFY(form.isHidden());
    }

    void Form5_CallTransferConferenceAndClose() {
        TForm5 form;
        QCOMPARE(form.windowTitle(), QStringLiteral("Appel / Transfert / Conférence"));
        QVERIFY(form.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        QCOMPARE(GroupTitles(form), (QStringList{"Appel", "Transfert ligne", "Conférence"}));
        QAction transfer(QStringLiteral("Transfert"));
        QAction conference(QStringLiteral("Conférence"));
        // Disabled before it is bound, so the test can tell that the button takes over the
        // action's state at binding and not only at later changes.
        conference.setEnabled(false);
        // The actions are local variables destroyed before the form, so the form must neither
        // delete them nor need them in its destructor.
        form.BindActions(&transfer, &conference);
        form.SetNumbers("0612345678", "0698765432");
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));

        QCOMPARE(form.findChild<QLineEdit*>("Edit1")->text(), QStringLiteral("0612345678"));
        QCOMPARE(form.findChild<QLineEdit*>("Edit2")->text(), QStringLiteral("0698765432"));
        QSignalSpy calls(&form, &TForm5::CallRequested);
        auto* edit1 = form.findChild<QLineEdit*>("Edit1");
        // The cursor stands at the end after the text is set, so the typed digit is appended:
        // 0612345678 becomes 06123456789.
        QTest::keyClicks(edit1, "9");
        QTest::mouseClick(form.findChild<QPushButton*>("Button1"), Qt::LeftButton);
        QCOMPARE(calls.size(), 1);
        // The signal carries the number as edited, not the one given to SetNumbers.
        QCOMPARE(calls.at(0).at(0).toString(), QStringLiteral("06123456789"));

        QSignalSpy transfers(&transfer, &QAction::triggered);
        auto* button2 = form.findChild<QPushButton*>("Button2");
        QCOMPARE(button2->text(), QStringLiteral("Transfert"));
        // The button triggers the bound action itself, so whatever is connected to the action runs
        // as if it had been chosen elsewhere.
        QTest::mouseClick(button2, Qt::LeftButton);
        QCOMPARE(transfers.size(), 1);

        auto* button3 = form.findChild<QPushButton*>("Button3");
        QVERIFY(!button3->isEnabled());
        // Changed after binding: the button has to follow both the enabled state and the caption
        // of its action.
        conference.setEnabled(true);
        conference.setText(QStringLiteral("Stop Conf."));
        QVERIFY(button3->isEnabled());
        QCOMPARE(button3->text(), QStringLiteral("Stop Conf."));

        // The bar closes the window as its button does.
        auto* panel = form.findChild<QWidget*>("Panel2");
        QCOMPARE(form.findChild<QPushButton*>("Button4")->text(), QStringLiteral("Fermer"));
        // Clicks near the panel's corner instead of at the default position, its centre.
        QTest::mouseClick(panel, Qt::LeftButton, {}, QPoint(1, 1));
        QVERIFY(form.isHidden());
        // The panel click hid the window, so it is shown again before the button is tried.
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QTest::mouseClick(form.findChild<QPushButton*>("Button4"), Qt::LeftButton);
        QVERIFY(form.isHidden());
        QCOMPARE(edit1->text(), QStringLiteral("06123456789")); // contents persist while hidden
    }

    void RegistrationForm_Fields() {
        TRegistrationForm dialog;
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Compte SIP"));
        QCOMPARE(dialog.size(), QSize(343, 352));
        QStringList labels;
        // Check box captions are not QLabel objects, so "STUN" and the server-only text are absent
        // from this list and are checked separately below.
        for (const QLabel* label : dialog.findChildren<QLabel*>())
            labels << label->text();
        QCOMPARE(labels, (QStringList{"Domaine SIP", "Utilisateur", "Mot de passe", "Proxy", "Transport",
                                      "Autorité de certification", "Chiffrement du média"}));
        const QList<std::pair<const char*, QStringList>> boxes{
            {"TransportBox", {"UDP", "TCP", "TLS (chiffré)"}},
            {"EncryptionBox", {"Selon l'appelant", "Désactivé", "Proposé", "Obligatoire"}}};
        for (const auto& [name, expected] : boxes) {
            const QComboBox* box = dialog.findChild<QComboBox*>(name);
            QStringList choices;
            for (int i = 0; i < box->count(); ++i)
                choices << box->itemText(i);
            QCOMPARE(choices, expected);
            // The first entry is preselected before any account has been set.
            QCOMPARE(box->currentIndex(), 0);
        }
        QCOMPARE(dialog.findChild<QToolButton*>("CaFileButton")->text(), QStringLiteral("…"));
        QCOMPARE(dialog.findChild<QLineEdit*>("PasswordEdit")->echoMode(), QLineEdit::Password);
        QVERIFY(dialog.findChild<QPushButton*>("SaveButton")->isDefault());
        QCOMPARE(dialog.findChild<QPushButton*>("SaveButton")->text(), QStringLiteral("Enregistrer"));
        QCOMPARE(dialog.findChild<QPushButton*>("CancelButton")->text(), QStringLiteral("Annuler"));

        // The fourth value is the STUN host and the fifth the proxy. Giving a host does not tick
        // the box: use of STUN is a separate setting that this list leaves at its default.
        dialog.SetAccount({"pbx.lan", "me", "pw", "stun.lan", "px"});
        auto* stunBox = dialog.findChild<QCheckBox*>("StunBox");
        auto* stunEdit = dialog.findChild<QLineEdit*>("STUNEdit");
        QCOMPARE(stunBox->text(), QStringLiteral("STUN"));
        QVERIFY(!stunBox->isChecked());
        QVERIFY(!stunEdit->isEnabled());
        QCOMPARE(stunEdit->text(), QStringLiteral("stun.lan")); // a stored host shows, disabled
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // A check box reacts only on its indicator and caption, which start at the left edge, so
        // the click goes there; the centre of a wide box may lie beyond them.
        QTest::mouseClick(stunBox, Qt::LeftButton, {}, QPoint(5, stunBox->height() / 2));
        QVERIFY(stunEdit->isEnabled());
        QCOMPARE(stunEdit->text(), QStringLiteral("stun.lan"));
        QTest::mouseClick(stunBox, Qt::LeftButton, {}, QPoint(5, stunBox->height() / 2));
        QVERIFY(!stunEdit->isEnabled());
        QCOMPARE(stunEdit->text(), QString()); // unticking empties it
        // The host comes back empty because the second click unticked the box, while the other
        // values are unchanged.
        QCOMPARE(dialog.Account(), (TAccountSettings{"pbx.lan", "me", "pw", "", "px"}));

        // Taking calls from the server only: shown as stored, and given back as ticked.
        auto* serverOnly = dialog.findChild<QCheckBox*>("ServerOnlyBox");
        QCOMPARE(serverOnly->text(), QStringLiteral("N'accepter que les appels du serveur"));
        QVERIFY(serverOnly->isVisible());
        QVERIFY(!serverOnly->isChecked());
        QTest::mouseClick(serverOnly, Qt::LeftButton, {}, QPoint(5, serverOnly->height() / 2));
        QVERIFY(dialog.Account().ServerOnly);
        // This list does not mention ServerOnly, so it is false, and setting the account has to
        // clear the tick left by the click above.
        dialog.SetAccount({"pbx.lan", "me", "pw", "", "px"});
        QVERIFY(!serverOnly->isChecked());
        TAccountSettings strict{"pbx.lan", "me", "pw", "", "px"};
        strict.ServerOnly = true;
        dialog.SetAccount(strict);
        QVERIFY(serverOnly->isChecked());
        // Full round trip: what SetAccount was given must compare equal to what Account() returns.
        QCOMPARE(dialog.Account(), strict);
    }

    void RegistrationForm_EmptyServerRefused() {
        TRegistrationForm dialog;
        // The first value, the server, is empty while user and password are filled in, so the
        // server alone is the ground for refusal.
        dialog.SetAccount({"", "me", "pw", "", ""});
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        QByteArray logged;
        {
            // Only this click falls within the capture. The text is copied out before the block
            // ends, because the temporary file goes away with the object.
            TStderrCapture capture;
            QTest::mouseClick(dialog.findChild<QPushButton*>("SaveButton"), Qt::LeftButton);
            logged = capture.Text();
        }
        QVERIFY(dialog.isVisible());
        // Staying visible is not enough: no accepted signal may reach a caller either.
        QCOMPARE(accepted.size(), 0);
        QVERIFY2(logged.contains("Please enter SIP server."), logged.constData());
        // The field was empty, so the typed text becomes the whole server name and the same click
        // on "SaveButton" now accepts the dialog and closes it.
        QTest::keyClicks(dialog.findChild<QLineEdit*>("ServerEdit"), "pbx.lan");
        QTest::mouseClick(dialog.findChild<QPushButton*>("SaveButton"), Qt::LeftButton);
        QCOMPARE(accepted.size(), 1);
        QVERIFY(!dialog.isVisible());
    }
};

// Creates the QApplication that widgets need before any test slot runs.
QTEST_MAIN(SecondaryWindowsTest)
#include "SecondaryWindowsTest.moc"
