#pragma once
#include <QStringList>
#include <QWidget>

class QComboBox;
class QSlider;
class QSpinBox;

namespace talvo {

class TSettingsFile;

// The audio configuration window "Configuration": speaker, microphone and ring device lists,
// the transparency slider and the reconnection interval. The lists show "Default" (device -1)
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
    // (letter case counts); no match keeps the current selection.
    void LoadDeviceChoices(const TSettingsFile& settings);
    // Writes the texts shown by the three lists into AUDIO In/Out/Ring (the caller saves).
    void SaveDeviceChoices(TSettingsFile& settings) const;

    int ReconnectionSeconds() const;           // reconnexion_tlv as shown (0 stays 0 here)
    void SetReconnectionSeconds(int seconds);
    int Transparency() const;                  // TrackBar1, 100..255

signals:
    void OpacityChanged(int alpha);            // TrackBar1 moved, 100..255 (255 opaque)

private:
    static int Lookup(const QComboBox* list, const QStringList& names);

    QComboBox* FWaveOut;
    QComboBox* FWaveIn;
    QComboBox* FWaveRing;
    QSlider* FTrackBar;
    QSpinBox* FReconnection;
    QStringList FCapture;
    QStringList FPlayback;
};

} // namespace talvo
