/*
 * Presents the audio devices, echo cancellation, window opacity, reconnection period and codec
 * order, and moves the device and codec choices to and from the settings. SetDevices has to run
 * before LoadDeviceChoices, since a saved name can only be selected once it is in the list. Device
 * numbers are worked out on request from the shown name and the name lists kept by SetDevices. The
 * codec list carries a payload type in each item, and FCodecsChanged decides whether its order is
 * written back. Opacity and codec changes are announced by signals, while the echo setting is
 * applied directly.
 */
#include "app/Form4.h"

#include "app/SettingsFile.h"
#include "media/CodecRegistry.h"
#include "media/EchoCanceller.h"
#include "media/PayloadType.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

#include <QSignalBlocker>

#include <algorithm>
#include <limits>

namespace talvo {

namespace {

const QString DefaultEntry = QStringLiteral("Default");

// Reconnection periods are timer periods in milliseconds; larger values would not fit one.
constexpr int MaxReconnectionSeconds = std::numeric_limits<int>::max() / 1000;

// Puts "Default" at index 0 and the devices from index 1 on, the layout Lookup relies on. The
// former selection is lost, so saved choices must be loaded again after a refill.
void Fill(QComboBox* list, const QStringList& names) {
    list->clear();
    list->addItem(DefaultEntry);
    list->addItems(names);
    list->setCurrentIndex(0);
}

// Selects the first match and stops, so of two devices with the same name the upper one is chosen.
// A saved "Default" finds entry 0. Without a match, as for a device that has been unplugged, the
// selection is not touched.
void Choose(QComboBox* list, const QString& saved) {
    const QString wanted = saved.trimmed();
    for (int i = 0; i < list->count(); ++i) {
        if (list->itemText(i).trimmed() == wanted) {
            list->setCurrentIndex(i);
            return;
        }
    }
}

// Every codec the list shows, in the default order: today's narrowband ones, then the wideband
// ones, which a peer's offer may still choose first.
const std::vector<int> AllCodecs = {kPayloadPCMU, kPayloadPCMA, kPayloadGSM, kPayloadSpeex, kPayloadG722, kPayloadOpus};

} // namespace

TForm4::TForm4(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName(QStringLiteral("Form4"));
    setWindowTitle(QStringLiteral("Configuration"));
    auto* layout = new QVBoxLayout(this);

    auto group = [this, layout](const QString& caption, QWidget* control, QWidget* trailing = nullptr) {
        auto* box = new QGroupBox(caption, this);
        auto* row = new QHBoxLayout(box);
        row->addWidget(control, 1);
        if (trailing)
            row->addWidget(trailing);
        layout->addWidget(box);
    };
    auto list = [this](const char* name) {
        auto* combo = new QComboBox(this);
        combo->setObjectName(QLatin1String(name));
        combo->setFrame(false);
        combo->addItem(DefaultEntry);
        return combo;
    };
    FWaveOut = list("waveOutDevice");
    FWaveIn = list("waveInDevice");
    FWaveRing = list("waveRingDevice");
    group(QStringLiteral("Haut parleur / Casque"), FWaveOut);
    FEchoCancellation = new QCheckBox(QStringLiteral("Annulation d'écho"), this);
    FEchoCancellation->setObjectName(QStringLiteral("EchoCancellation"));
    FEchoCancellation->setToolTip(QStringLiteral("Retire l'écho du haut-parleur et le bruit de fond du micro "
                                                 "(inutile avec un casque)"));
    // Ticked as a new installation starts; the settings, once read, decide (LoadDeviceChoices).
    FEchoCancellation->setChecked(true);
    // Connected after the box is first ticked, so building the window does not switch echo
    // cancellation; LoadDeviceChoices does that explicitly.
    connect(FEchoCancellation, &QCheckBox::toggled, this, [](bool on) { SetEchoCancellationEnabled(on); });
    group(QStringLiteral("Micro"), FWaveIn, FEchoCancellation);
    group(QStringLiteral("Sonnerie"), FWaveRing);

    FTrackBar = new QSlider(Qt::Horizontal, this);
    FTrackBar->setObjectName(QStringLiteral("TrackBar1"));
    // Range before value, as a new slider ends at 99 and would not accept 255. The signal is
    // connected last, so these steps send no OpacityChanged.
    FTrackBar->setRange(100, 255);
    FTrackBar->setValue(255);
    FTrackBar->setTickPosition(QSlider::NoTicks);
    connect(FTrackBar, &QSlider::valueChanged, this, &TForm4::OpacityChanged);
    group(QStringLiteral("Transparence"), FTrackBar);

    FReconnection = new QSpinBox(this);
    FReconnection->setObjectName(QStringLiteral("reconnexion_tlv"));
    // The upper limit is 2147483 seconds: 2147483000 ms still fits an int, 2147484000 ms does not.
    // The range also has to precede the value, because the default maximum of 99 would cut 180 to
    // 99.
    FReconnection->setRange(0, MaxReconnectionSeconds);
    FReconnection->setValue(180);
    auto* seconds = new QLabel(QStringLiteral("Secondes"), this);
    group(QStringLiteral("Reconnexion"), FReconnection, seconds);

    FCodecs = new QListWidget(this);
    FCodecs->setObjectName(QStringLiteral("Codecs"));
    auto* codecButtons = new QWidget(this);
    auto* codecColumn = new QVBoxLayout(codecButtons);
    codecColumn->setContentsMargins(0, 0, 0, 0);
    auto* up = new QPushButton(QStringLiteral("Monter"), codecButtons);
    up->setObjectName(QStringLiteral("CodecUp"));
    auto* down = new QPushButton(QStringLiteral("Descendre"), codecButtons);
    down->setObjectName(QStringLiteral("CodecDown"));
    codecColumn->addWidget(up);
    codecColumn->addWidget(down);
    codecColumn->addStretch(1);
    connect(up, &QPushButton::clicked, this, [this] { MoveCodec(-1); });
    connect(down, &QPushButton::clicked, this, [this] { MoveCodec(1); });
    // Reached when a codec is ticked or unticked. The flag is set before the signal, so a slot
    // that saves at once gets the new order written.
    connect(FCodecs, &QListWidget::itemChanged, this, [this] {
        FCodecsChanged = true;
        emit CodecOrderChanged();
    });
    // ShowCodecOrder silences the list, so this first filling does not count as a change.
    ShowCodecOrder(DefaultPayloadList());
    group(QStringLiteral("Codecs"), FCodecs, codecButtons);

    auto* close = new QPushButton(QStringLiteral("Fermer"), this);
    close->setObjectName(QStringLiteral("Button1"));
    connect(close, &QPushButton::clicked, this, &QWidget::close);
    auto* bar = new QHBoxLayout;
    bar->addStretch(1);
    bar->addWidget(close);
    layout->addLayout(bar);
}

void TForm4::SetDevices(const QStringList& capture, const QStringList& playback) {
    FCapture = capture;
    FPlayback = playback;
    Fill(FWaveOut, playback);
    Fill(FWaveIn, capture);
    Fill(FWaveRing, playback);
}

// The names must be the list the combo box was filled from, capture for the microphone and
// playback for the other two. The number comes from the name and not from the row: with two
// devices called "USB", choosing the second still gives the number of the first.
int TForm4::Lookup(const QComboBox* list, const QStringList& names) {
    if (list->currentIndex() <= 0)
        return -1; // "Default", or nothing chosen
    return int(names.indexOf(list->currentText())); // first device of that name; -1 when gone
}

int TForm4::MicrophoneDevice() const { return Lookup(FWaveIn, FCapture); }
int TForm4::SpeakerDevice() const { return Lookup(FWaveOut, FPlayback); }
int TForm4::RingDevice() const { return Lookup(FWaveRing, FPlayback); }

void TForm4::LoadDeviceChoices(const TSettingsFile& settings) {
    Choose(FWaveIn, settings.ReadString(QStringLiteral("AUDIO"), QStringLiteral("In")));
    Choose(FWaveOut, settings.ReadString(QStringLiteral("AUDIO"), QStringLiteral("Out")));
    Choose(FWaveRing, settings.ReadString(QStringLiteral("AUDIO"), QStringLiteral("Ring")));
    FEchoCancellation->setChecked(settings.ReadInteger(QStringLiteral("AUDIO"), QStringLiteral("EchoCancellation"), 1) != 0);
    // Called explicitly because toggled is sent only when the state changes: with 1 saved and the
    // box already ticked, setChecked sends nothing.
    SetEchoCancellationEnabled(FEchoCancellation->isChecked());
}

// The shown text is stored, not the device number, since numbers may shift when devices come and
// go. "Default" is stored as that word.
void TForm4::SaveDeviceChoices(TSettingsFile& settings) const {
    settings.WriteString(QStringLiteral("AUDIO"), QStringLiteral("In"), FWaveIn->currentText());
    settings.WriteString(QStringLiteral("AUDIO"), QStringLiteral("Out"), FWaveOut->currentText());
    settings.WriteString(QStringLiteral("AUDIO"), QStringLiteral("Ring"), FWaveRing->currentText());
    settings.WriteInteger(QStringLiteral("AUDIO"), QStringLiteral("EchoCancellation"), FEchoCancellation->isChecked() ? 1 : 0);
}

// Rebuilds the list with the ticked types first, in the given order, then the rest of AllCodecs
// unticked. For {PCMA, Opus} the rows are PCMA, Opus, PCMU, GSM, Speex, G722, with the first two
// ticked.
void TForm4::ShowCodecOrder(const std::vector<int>& ticked) {
    // Setting the data, flags and check state of an item would otherwise send itemChanged, which
    // would mark the list as changed and emit CodecOrderChanged for every row.
    const QSignalBlocker quiet(FCodecs);
    FCodecs->clear();
    std::vector<int> shown = ticked;
    for (const int type : AllCodecs)
        if (std::find(shown.begin(), shown.end(), type) == shown.end())
            shown.push_back(type);
    for (const int type : shown) {
        auto* item = new QListWidgetItem(QString::fromStdString(CodecOrderText({type})), FCodecs);
        // CodecOrder reads the type back from here, so the caption is for display only.
        item->setData(Qt::UserRole, type);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(std::find(ticked.begin(), ticked.end(), type) != ticked.end() ? Qt::Checked
                                                                                          : Qt::Unchecked);
    }
}

void TForm4::MoveCodec(int step) {
    const int from = FCodecs->currentRow();
    const int to = from + step;
    // No current row gives from = -1, which for "Descendre" would make row 0 look like a valid
    // target, hence the separate test. The first row cannot go up nor the last one down.
    if (from < 0 || to < 0 || to >= FCodecs->count())
        return;
    {
        const QSignalBlocker quiet(FCodecs);
        // takeItem hands the item over and insertItem gives it back to the list, with its tick and
        // payload type intact. The target counts rows after the removal: moving A down in A, B, C
        // leaves B, C, and inserting at 1 gives B, A, C.
        QListWidgetItem* item = FCodecs->takeItem(from);
        FCodecs->insertItem(to, item);
        // The moved codec stays current, so pressing the button again moves it further.
        FCodecs->setCurrentRow(to);
    }
    FCodecsChanged = true;
    emit CodecOrderChanged();
}

std::vector<int> TForm4::CodecOrder() const {
    std::vector<int> types;
    for (int i = 0; i < FCodecs->count(); ++i)
        if (FCodecs->item(i)->checkState() == Qt::Checked)
            types.push_back(FCodecs->item(i)->data(Qt::UserRole).toInt());
    return types;
}

// Sends no CodecOrderChanged; the caller reads CodecOrder afterwards if it needs the result.
void TForm4::LoadCodecOrder(const TSettingsFile& settings) {
    const QString saved = settings.ReadString(QStringLiteral("AUDIO"), QStringLiteral("Codecs"));
    std::string error;
    const std::vector<int> types = saved.trimmed().isEmpty() ? std::vector<int>{}
                                                             : ParseCodecOrder(saved.toStdString(), error);
    // An order read from the settings counts as changed and is written again by SaveCodecOrder.
    // When no type was obtained the flag is cleared, so the stored key stays as it is.
    FCodecsChanged = !types.empty();
    ShowCodecOrder(types.empty() ? DefaultPayloadList() : types);
}

void TForm4::SaveCodecOrder(TSettingsFile& settings) const {
    if (FCodecsChanged)
        settings.WriteString(QStringLiteral("AUDIO"), QStringLiteral("Codecs"),
                             QString::fromStdString(CodecOrderText(CodecOrder())));
}

int TForm4::ReconnectionSeconds() const { return FReconnection->value(); }
// The spin box limits the value to its range: -5 becomes 0.
void TForm4::SetReconnectionSeconds(int seconds) { FReconnection->setValue(seconds); }
int TForm4::Transparency() const { return FTrackBar->value(); }

} // namespace talvo
