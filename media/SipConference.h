#pragma once
#include "media/AudioBuffer.h"
#include "media/ISipConference.h"
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace talvo {

// A local conference of several calls. It owns no thread: each member call pushes its frames
// in from its own media threads and gets back, in place, the mix it should send or play.
//
// Every call brings two streams, named after its Call-ID: "<<" + id, what its peer sends us,
// and ">>" + id, what the local microphone sends its peer. Each frame is filed for every
// other stream in a three-frame ring (TAudioBuffer) and taken out at most once, by the next
// operation of that stream. A mix is the plain average of the frames that wait, so it cannot
// leave the 16-bit range. So each peer hears the local user and the other peers, never
// itself; the local user hears every peer.
//
// Streams are never forgotten: a call that left simply stops feeding, and the rings addressed
// to it keep their latest three frames.
//
// Threads: MixOutgoing and MixIncoming come from the members' microphone and RTP threads and
// are serialised by FLock (re-entrant). The calls hold their own conference lock while they
// call in; the conference calls back only GetCallId, GetSpeakerEnabled and
// GetMicrophoneEnabled, which take no lock of the call. Once every pair of streams has
// exchanged a frame, an operation allocates nothing of its own.
class TSipConference : public ISipConference {
public:
    // Frame: the 160 samples the call is about to encode and send; replaced by what its peer
    // should hear (the local microphone, unless disabled, and every other stream).
    void MixOutgoing(IMediaStream& stream, int16_t* frame) override;

    // Frame: 160 samples received from the call's peer, about to be played; filed for the
    // others, then replaced by the mix of this peer and whatever the others sent towards it,
    // unless the call's speaker is disabled or nothing waits.
    void MixIncoming(IMediaStream& stream, int16_t* frame) override;

private:
    static constexpr size_t kFrameSamples = TAudioBuffer::kFrameSamples;
    static constexpr size_t kAbsent = size_t(-1);

    // The index of stream Prefix + CallId in FStreams, appended when first seen.
    size_t StreamIndex(const char* prefix, const std::string& callId);
    // The ring of frames filed by stream From for stream To, created when missing.
    TAudioBuffer& BufferFor(size_t from, size_t to);
    // Adds to Sum the next frame filed by each stream other than In and Out for stream To;
    // returns how many contributed.
    int CollectFor(size_t to, size_t in, size_t out, int32_t* sum);
    // Files Frame from stream From for every stream other than In and Out.
    void FileFrom(size_t from, size_t in, size_t out, const int16_t* frame);

    std::recursive_mutex FLock;
    // Stream names in the order first seen.
    std::vector<std::string> FStreams;
    // FBuffers[from][to]: what stream From filed for stream To, created on first write. The
    // pair of indices stands for the pair name "From->To".
    std::vector<std::vector<std::unique_ptr<TAudioBuffer>>> FBuffers;
};

} // namespace talvo
