#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace talvo {

// Sound files played round and round without being held in memory: what a capture device of
// files (talvo-cli's --mic) hears. The files of a list are read a block at a time and
// converted as TWavFile converts them (PCM of any width, rate and channel count, GSM 06.10,
// headerless data as 8 kHz 16-bit) to 16-bit mono at the rate asked for; after the last file
// the first starts again. What is held stays within a block of each stage (about 64 KiB)
// whatever the files' length. One thread reads it.
class TSoundFileLoop {
public:
    // FileNames as for TWavFile. Every file is opened and its header read now, so that a list
    // that cannot be played fails at once: raises ESipError naming the first file that cannot
    // be read or whose format cannot be converted.
    TSoundFileLoop(const std::string& fileNames, int sampleRate);
    ~TSoundFileLoop();
    TSoundFileLoop(const TSoundFileLoop&) = delete;
    TSoundFileLoop& operator=(const TSoundFileLoop&) = delete;

    // The next Count samples of the loop; silence when no file holds any sound.
    void Read(int16_t* samples, int count);

private:
    struct TFile;
    class TConverter;

    // Fills FReady with the next samples; false when a whole round gave none.
    bool Refill();

    std::vector<TFile> FFiles;
    const int FRate;
    size_t FCurrent = 0;                     // the file being read
    std::unique_ptr<TConverter> FConverter;  // its reading state; null between files
    std::vector<int16_t> FReady;             // converted samples not yet read
    size_t FReadyAt = 0;
    bool FSilent = false;                    // a whole round gave nothing
};

} // namespace talvo
