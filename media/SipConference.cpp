/*
 * Mixes call audio through a square matrix of frame rings indexed by sending and receiving stream.
 * Both mix methods take FLock, look up the call's two stream indices, file the frame along its row
 * with FileFrom, and gather what others left in its column with CollectFor. The gathered 32-bit
 * sum is then averaged back into the caller's frame.
 */
#include "media/SipConference.h"

#include "media/IMediaStream.h"

#include <cstring>

namespace talvo {

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Compares Name with Prefix + CallId without building the joined text.
bool IsStream(const std::string& name, const char* prefix, const std::string& callId)
{
    const size_t prefixLength = std::strlen(prefix);
    return name.size() == prefixLength + callId.size() && name.compare(0, prefixLength, prefix) == 0 &&
           name.compare(prefixLength, std::string::npos, callId) == 0;
}

// Each sample := Sum / Count, truncated toward zero; an average of 16-bit samples stays in
// range.
void TakeAverage(const int32_t* sum, int count, int16_t* frame)
{
    // A sum of -3 over 2 frames gives -1; Count must not be zero.
    for (size_t i = 0; i < TAudioBuffer::kFrameSamples; ++i)
        frame[i] = int16_t(sum[i] / count);
}

void AddFrame(int32_t* sum, const int16_t* frame)
{
    for (size_t i = 0; i < TAudioBuffer::kFrameSamples; ++i)
        sum[i] += frame[i];
}

} // namespace

size_t TSipConference::StreamIndex(const char* prefix, const std::string& callId)
{
    for (size_t i = 0; i < FStreams.size(); ++i)
        if (IsStream(FStreams[i], prefix, callId))
            return i;
    FStreams.push_back(prefix + callId);
    // The matrix stays square: existing rows gain an empty column before the row of the new stream
    // is added.
    for (auto& row : FBuffers)
        row.resize(FStreams.size());
    FBuffers.emplace_back(FStreams.size());
    return FStreams.size() - 1;
}

TAudioBuffer& TSipConference::BufferFor(size_t from, size_t to)
{
    std::unique_ptr<TAudioBuffer>& buffer = FBuffers[from][to];
    if (!buffer)
        buffer = std::make_unique<TAudioBuffer>();
    return *buffer;
}

void TSipConference::FileFrom(size_t from, size_t in, size_t out, const int16_t* frame)
{
    for (size_t n = 0; n < FStreams.size(); ++n)
        if (n != in && n != out)
            BufferFor(from, n).Write(frame);
}

int TSipConference::CollectFor(size_t to, size_t in, size_t out, int32_t* sum)
{
    int16_t filed[kFrameSamples];
    int count = 0;
    for (size_t n = 0; n < FStreams.size(); ++n) {
        if (n == in || n == out)
            continue;
        // No ring exists until a first frame is filed for this pair, and looking does not create
        // one.
        TAudioBuffer* buffer = FBuffers[n][to].get();
        if (buffer && buffer->Read(filed)) {
            AddFrame(sum, filed);
            ++count;
        }
    }
    return count;
}

void TSipConference::MixIncoming(IMediaStream& stream, int16_t* frame)
{
    Guard guard(FLock);
    const std::string& callId = stream.GetStreamKey();
    const size_t in = StreamIndex("<<", callId);
    const size_t out = StreamIndex(">>", callId);

    // Filing comes before the speaker check, so the other calls still get this peer when its own
    // playback is off.
    FileFrom(in, in, out, frame);
    if (!stream.GetSpeakerEnabled())
        return;
    int32_t sum[kFrameSamples] = {};
    int count = CollectFor(in, in, out, sum);
    if (count == 0)
        return; // nobody else spoke: the peer's frame plays as it came
    AddFrame(sum, frame);
    // The peer's own frame counts as well: a sample of 300 with one waiting sample of 100 gives
    // 400 / 2 = 200.
    TakeAverage(sum, count + 1, frame);
}

void TSipConference::MixOutgoing(IMediaStream& stream, int16_t* frame)
{
    Guard guard(FLock);
    const std::string& callId = stream.GetStreamKey();
    const size_t in = StreamIndex("<<", callId);
    const size_t out = StreamIndex(">>", callId);

    const bool microphone = stream.GetMicrophoneEnabled();
    // With the microphone disabled, the other streams get nothing from it and it stays out of the
    // average below.
    if (microphone)
        FileFrom(out, in, out, frame);
    int32_t sum[kFrameSamples] = {};
    int count = CollectFor(out, in, out, sum);
    if (microphone) {
        AddFrame(sum, frame);
        ++count;
    }
    if (count > 0)
        TakeAverage(sum, count, frame);
}

} // namespace talvo
