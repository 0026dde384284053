#pragma once
#include "media/AudioBuffer.h"
#include "media/ISipRecorder.h"
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace talvo {

// Records a call, both directions mixed into one mono track of 8 kHz 16-bit PCM kept in
// memory, and saves it as a GSM 06.10 WAV file.
//
// Frames of each direction wait in a three-frame ring (TAudioBuffer). Every outgoing frame
// drains: while either ring has overflowed (its fill count above three), one sent and one
// received frame are taken and their average, or the sent frame alone, is appended. So once
// both directions flow each sent frame records one mixed frame, some 60 ms behind; sent
// frames alone record at full level, received ones alone record nothing. Memory grows by
// 16000 bytes a second until the recording is saved or cleared.
//
// Threads: AddOutgoing comes from the call's microphone thread, AddIncoming from its RTP
// thread, the rest from the host's thread; FLock (re-entrant) serialises them. Saving
// encodes outside FLock, so a long recording never holds up the call's media threads.
class TSipRecorder : public ISipRecorder {
public:
    TSipRecorder();

    void AddOutgoing(const int16_t* frame) override;
    void AddIncoming(const int16_t* frame) override;
    // Forgets what was recorded; the frames waiting to be mixed stay.
    void Clear() override;
    // Writes the recording as a GSM WAV file (48-byte header, 65-byte blocks of 40 ms; a last
    // odd 20 ms is left out) and empties it. When Stream refuses the bytes the ESipError goes
    // out and the recording is kept, ahead of whatever was recorded meanwhile.
    void SaveToStream(std::ostream& stream) override;
    // The same into FileName, replaced if it exists. Raises ESipError naming the file when it
    // cannot be created or written; the recording is then kept.
    void SaveToFile(const std::string& fileName) override;

    // The recording so far, as samples.
    std::vector<int16_t> RecordedSamples();

private:
    void Drain();
    // Hands out the recording and leaves an empty one.
    std::vector<uint8_t> TakeRecording(uint64_t& generation);
    // Puts back a recording that could not be saved, unless Clear came in between.
    void RestoreRecording(std::vector<uint8_t>&& pcm, uint64_t generation);
    static std::vector<uint8_t> NewRecording();

    std::recursive_mutex FLock;
    TAudioBuffer FIncomingFrames;
    TAudioBuffer FOutgoingFrames;
    // Little-endian 16-bit PCM without header.
    std::vector<uint8_t> FRecording;
    // Counts Clear calls, so that a failed save does not bring back what was cleared.
    uint64_t FClearCount = 0;
};

} // namespace talvo
