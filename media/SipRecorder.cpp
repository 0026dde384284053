/*
 * Averages sent and received frames into one growing byte vector and encodes that vector as GSM
 * WAV on request. AddIncoming only queues; AddOutgoing queues and then runs Drain, which appends.
 * A save moves the vector out under FLock, encodes it unlocked, and on failure puts it back in
 * front of newer audio, with FClearCount telling whether Clear ran in the meantime.
 */
#include "media/SipRecorder.h"

#include "base/AudioFrame.h"
#include "base/SipError.h"
#include "sound/GsmWav.h"

#include <fstream>
#include <utility>

namespace talvo {

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Room for a minute of recording up front (960 kB); longer calls grow it geometrically.
constexpr size_t kReservedBytes = 60 * 8000 * 2;

} // namespace

TSipRecorder::TSipRecorder() : FRecording(NewRecording()) {}

std::vector<uint8_t> TSipRecorder::NewRecording()
{
    std::vector<uint8_t> recording;
    recording.reserve(kReservedBytes);
    return recording;
}

void TSipRecorder::AddOutgoing(const int16_t* frame)
{
    Guard guard(FLock);
    FOutgoingFrames.Write(frame);
    Drain();
}

void TSipRecorder::AddIncoming(const int16_t* frame)
{
    Guard guard(FLock);
    FIncomingFrames.Write(frame);
}

void TSipRecorder::Drain()
{
    int16_t frame[kFrameSamples];
    int32_t mixed[kFrameSamples];
    while (FOutgoingFrames.FillCount() > 3 || FIncomingFrames.FillCount() > 3) {
        // Zeroes stand in for a sent frame that is missing.
        for (size_t i = 0; i < kFrameSamples; ++i)
            mixed[i] = 0;
        // Sent 1000 and received 500 record 750, sent 1000 alone stays 1000, and received 500
        // alone becomes 250.
        if (FOutgoingFrames.Read(frame))
            for (size_t i = 0; i < kFrameSamples; ++i)
                mixed[i] = frame[i];
        // A received frame halves the sum even without a sent one.
        if (FIncomingFrames.Read(frame))
            for (size_t i = 0; i < kFrameSamples; ++i)
                mixed[i] = (mixed[i] + frame[i]) / 2;
        const size_t at = FRecording.size();
        FRecording.resize(at + 2 * kFrameSamples);
        uint8_t* p = FRecording.data() + at;
        for (size_t i = 0; i < kFrameSamples; ++i) {
            // The low byte goes first whatever the host's byte order: -2 becomes 0xFFFE and is
            // stored as FE FF.
            const auto sample = uint16_t(int16_t(mixed[i]));
            p[2 * i] = uint8_t(sample);
            p[2 * i + 1] = uint8_t(sample >> 8);
        }
    }
}

void TSipRecorder::Clear()
{
    Guard guard(FLock);
    FRecording = NewRecording();
    ++FClearCount;
}

std::vector<uint8_t> TSipRecorder::TakeRecording(uint64_t& generation)
{
    Guard guard(FLock);
    generation = FClearCount;
    return std::exchange(FRecording, NewRecording());
}

void TSipRecorder::RestoreRecording(std::vector<uint8_t>&& pcm, uint64_t generation)
{
    Guard guard(FLock);
    // A count that moved on since TakeRecording means Clear ran during the save, so the old audio
    // is dropped.
    if (generation != FClearCount)
        return;
    pcm.insert(pcm.end(), FRecording.begin(), FRecording.end());
    FRecording = std::move(pcm);
}

void TSipRecorder::SaveToStream(std::ostream& stream)
{
    uint64_t generation = 0;
    std::vector<uint8_t> pcm = TakeRecording(generation);
    try {
        SaveAsGsmWav(pcm, stream);
    } catch (...) {
        RestoreRecording(std::move(pcm), generation);
        throw;
    }
}

void TSipRecorder::SaveToFile(const std::string& fileName)
{
    // Opened before the recording is taken, so a failure here leaves the recording untouched.
    std::ofstream file(fileName, std::ios::binary | std::ios::trunc);
    if (!file)
        throw ESipError("cannot create the recording file \"" + fileName + "\"");
    uint64_t generation = 0;
    std::vector<uint8_t> pcm = TakeRecording(generation);
    try {
        SaveAsGsmWav(pcm, file);
        // Closing flushes buffered bytes, so a write error may show only here, while the recording
        // can still be put back.
        file.close();
        if (file.fail())
            throw ESipError("closing failed");
    } catch (...) {
        RestoreRecording(std::move(pcm), generation);
        throw ESipError("cannot write the recording file \"" + fileName + "\"");
    }
}

std::vector<int16_t> TSipRecorder::RecordedSamples()
{
    Guard guard(FLock);
    std::vector<int16_t> samples(FRecording.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = int16_t(uint16_t(FRecording[2 * i] | FRecording[2 * i + 1] << 8));
    return samples;
}

} // namespace talvo
