#pragma once
#include <QStringList>
#include <QWidget>

#include <vector>

class QCheckBox;
class QComboBox;
class QListWidget;
class QSlider;
class QSpinBox;

namespace talvo {

class TSettingsFile;

// The audio configuration window "Configuration": speaker, microphone and ring device lists,
// the transparency slider, the reconnection interval and the codec order. The lists show "Default" (device -1)
// then the devices' names in device order; a device number is found again by the first device
// whose name equals the one shown. Closing only hides it. GUI thread only.
class TForm4 : public QWidget {
    Q_OBJECT
public:
    explicit TForm4(QWidget* parent = nullptr);

    // Refills the three lists ("Default" first) and selects "Default" in each.
    void SetDevices(const QStringList& capture, const QStringList& playback);
    // -1 for "Default" or a name no device has; else the device number in the client's list.
    int MicrophoneDevice() const;
    int SpeakerDevice() const;
    int RingDevice() const;
    // AUDIO In/Out/Ring: the first entry whose trimmed text equals the trimmed saved name
    // (letter case counts); no match keeps the current selection. AUDIO EchoCancellation (1
    // unless saved as 0) ticks "Annulation d'écho".
    void LoadDeviceChoices(const TSettingsFile& settings);
    // Writes the texts shown by the three lists into AUDIO In/Out/Ring, and the echo box as
    // EchoCancellation 1 or 0 (the caller saves).
    void SaveDeviceChoices(TSettingsFile& settings) const;

    // The codec list ("Codecs"): every codec, first choice first, ticked when calls may use
    // it; "Monter"/"Descendre" move the selected one. CodecOrder gives the ticked payload
    // types in the order shown. AUDIO Codecs holds them as names ("opus,g722,pcmu"); without
    // the key (or with one that cannot be read) the default order is shown, the wideband
    // codecs unticked at its end, and nothing is written back until the list is changed.
    std::vector<int> CodecOrder() const;
    void LoadCodecOrder(const TSettingsFile& settings);
    void SaveCodecOrder(TSettingsFile& settings) const;

    int ReconnectionSeconds() const;           // reconnexion_tlv as shown (0 stays 0 here)
    void SetReconnectionSeconds(int seconds);
    int Transparency() const;                  // TrackBar1, 100..255

signals:
    void OpacityChanged(int alpha);            // TrackBar1 moved, 100..255 (255 opaque)
    void CodecOrderChanged();                  // a codec ticked, unticked or moved

private:
    static int Lookup(const QComboBox* list, const QStringList& names);
    void ShowCodecOrder(const std::vector<int>& ticked);
    void MoveCodec(int step);

    QComboBox* FWaveOut;
    QComboBox* FWaveIn;
    QComboBox* FWaveRing;
    // "Annulation d'écho", beside the microphone: echo cancellation and noise suppression of
    // calls, applied as it is ticked (calls in progress follow at once). Ticked by default;
    // a headset user unticks it.
    QCheckBox* FEchoCancellation;
    QSlider* FTrackBar;
    QSpinBox* FReconnection;
    QListWidget* FCodecs;
    bool FCodecsChanged = false; // by the user, or read from the settings
    QStringList FCapture;
    QStringList FPlayback;
};

} // namespace talvo
