#pragma once
#include "base/AudioFrame.h"
#include "base/Clock.h"
#include "base/Mutex.h"
#include "base/UdpSocket.h"
#include "base/WaitableEvent.h"
#include "media/EchoCanceller.h"
#include "media/IMediaStream.h"
#include "media/FrameResampler.h"
#include "media/JitterBuffer.h"
#include "media/RtpReceiveStatistics.h"
#include "media/RtpSocket.h"
#include "media/SrtpSession.h"
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace talvo {

class IAudioCodec;
class IMediaStreamObserver;
class ISipConference;
class ISipMicrophone;
class ISipRecorder;
class ISipSpeaker;
class IWavFile;

// The audio of one call: its RTP socket, the send tick, the receive path with its jitter
// buffer, the accepted RTP source, telephone events, in-band digits, silence, a sound played
// into the call, and the fan-out to a conference and a recorder. The call (sip/Call.h) owns
// one and reports what the stream observes (digits, silence, the end of a sound) to the
// host through its IMediaStreamObserver.
//
// Threads and locks: each media reference (speaker, microphone, conference, recorder, WAV
// source, RTP socket) is read and replaced under its own lock, so the media threads never wait
// for the call's dialog lock; the codec is exchanged under a lock held only for the exchange.
// The enabled flags and the numbers the SDP carries are atomics.
//
// The RTP socket is bound at creation so that the SDP offer or answer knows its port before
// media runs; stopping media closes it and a later start binds a new free port.
//
// Rates. The call's audio runs at its codec's sample rate (8 kHz for G.711, GSM and Speex, 16 kHz
// for G.722, 48 kHz for Opus). What meets it at another rate is converted at the stream's edge
// (TFrameResampler): a captured frame or a speaker of another rate (a codec changed after the
// devices opened), and the parts that work at 8 kHz: conference, recorder, in-band digits,
// silence, and sounds played into the call. An 8 kHz call converts nothing.
//
// Media paths. The send tick (SendAudioFrame) runs on the microphone's capture thread once per
// 20 ms frame: it sends the packet prepared at the previous tick (or turns it into a telephone
// event), then builds the next one from the new frame. The receive path (ReceiveRtp) decodes,
// reorders through the jitter buffer, looks for in-band digits or silence, and queues for the
// speaker, the conference and the recorder. The packet being built belongs to the send tick
// alone; the jitter buffer and the receive buffers to the receive path alone (the socket's
// receive lock). Neither path allocates per frame (fixed buffers, counted-reference copies only).
//
// The media loop. While a microphone drives the stream (AttachLoop), its capture thread is the
// call's one media thread: each frame it runs the send tick, takes in every RTP packet that came
// since the last (one recvmmsg, no blocking), and has the speaker play the next
// frame (ISipSpeaker::Pump). One wake-up per frame, the device's, and no hand-off between
// threads. Without a loop (no microphone yet, a capture device that failed, tests that drive
// the send tick themselves), each socket's standby thread receives as packets come and the
// speaker plays on its own thread, as a call always could. RTCP on port + 1 keeps its socket's
// thread: a report every five seconds wakes it that rarely.
//
// RTCP. A second socket on the RTP port + 1, opened when media starts, sends a report every 5 s from the send tick (a
// sender report while we send, a receiver report on hold), to the peer's RTP port + 1, about the
// stream we receive; the far end's reports give the round trip and the loss of what we send.
// When both ends agreed on a=rtcp-mux, the reports share the RTP socket and port instead.
// A port + 1 that cannot be bound leaves the call without RTCP, never without audio. GetQuality
// gives the figures; FRtcpLock guards what the three threads share of them.
//
// Echo. While echo cancellation is on (GetEchoCancellationEnabled), each frame handed to the
// speaker is the canceller's far end and each captured frame, at the call's rate, loses its echo
// before anything else touches it (a sound played into the call, the mute frame and a
// conference mix never carry the speaker's echo). The canceller works in place: no delay.
//
// RTP is accepted only from the peer: from the address of its session description, or, when the
// peer is behind a NAT that rewrites its address, from the first other source heard after media
// started (that source is then kept). While the stream has no peer address, RTP is dropped.
struct TMediaStreamOptions {
    // The millisecond tick the media timings (digit debounce, silence timeout) read: the
    // system's by default; tests drive the timing rules with a clock of their own.
    using TTickSource = uint32_t (*)();
    TTickSource Tick = &TickCount;
};

class TMediaStream : public IMediaStream {
public:
    using TTickSource = TMediaStreamOptions::TTickSource;
    using TOptions = TMediaStreamOptions;

    // Observer receives the stream's reports and must outlive every media thread of the stream
    // (the call stops media before it goes). Key names the stream in a conference. Raises the
    // socket errors ("bind failed", ...) when the RTP port cannot be opened.
    TMediaStream(IMediaStreamObserver& observer, const std::string& key, TOptions options = {});
    ~TMediaStream() override;
    TMediaStream(const TMediaStream&) = delete;
    TMediaStream& operator=(const TMediaStream&) = delete;

    // IMediaStream.
    using IMediaStream::SendAudioFrame;
    void SendAudioFrame(int16_t* frame, int samples) override;
    const std::string& GetStreamKey() override { return FKey; }
    void AttachLoop() override;
    void DetachLoop() override;
    bool GetMicrophoneEnabled() override { return FMicrophoneEnabled; }
    bool GetSpeakerEnabled() override { return FSpeakerEnabled; }
    TStreamQuality GetQuality() override;
    // The RTCP socket's receive callback; public for in-process drivers, as ReceiveRtp is.
    void ReceiveRtcp(const void* data, int len);
    int GetLocalRtcpPort();
    // RTCP on the RTP port (a=rtcp-mux agreed): reports go out from the RTP socket to the peer's
    // RTP port and no socket is opened on port + 1. Reports that come in on the RTP port are
    // taken either way. Set before media starts.
    bool GetRtcpMux() const { return FRtcpMux; }
    void SetRtcpMux(bool value) { FRtcpMux = value; }

    // Starting learns the peer's RTP source afresh and (re)opens the socket; stopping closes it
    // and waits for its thread, so that no datagram is handled once Stop returns, and lets go
    // of the microphone driving this stream (it returns once the capture thread has left the
    // send tick). The local port keeps its number until the owner clears it (the audio
    // devices are let go first).
    void Start();
    void Stop();
    bool GetActive() const { return FActive; }
    // True while the RTP socket is open (from creation, or a start, to a stop).
    bool RtpSocketOpen();

    // The RTP socket's receive callback: one datagram from FromAddress:FromPort. Public so that
    // an in-process driver (the media benchmark) can feed packets without a network.
    void ReceiveRtp(const std::string& fromAddress, int fromPort, const void* data, int len);
    // The packet the next send tick will send (header and payload), or nullptr with Length 0
    // when none is pending. Valid until the next send tick; to be read on the thread that runs
    // the send tick.
    const uint8_t* PendingRtpPacket(int& length) const;
    // Hands one decoded received frame of 160 samples to the conference (which may replace it
    // by its mix) and then to the recorder. Called on the RTP receive thread.
    void DispatchReceivedAudio(int16_t* frame);
    // The call's sample rate: its codec's, 8 kHz without one.
    int GetSampleRate();
    // A received digit. Reports closer than 120 ms to the previous one are swallowed, and each
    // one, reported or not, starts that window anew. '\0' reports nothing but moves the window.
    void ReportDtmf(char digit);

    // SRTP: from now on every packet sent is protected by Session and every packet received
    // must pass it (those that do not are dropped and counted); nullptr returns to plain RTP.
    // KeepSending / KeepReceiving: that direction's key is the one already running, and its
    // state (packet index, replay window) carries over to the new session.
    void SetSrtp(std::unique_ptr<TSrtpSession> session, bool keepSending = false, bool keepReceiving = false);
    bool GetSrtpActive();
    uint64_t GetSrtpDropped() const { return FSrtpDropped; }

    void SetMicrophoneEnabled(bool value) { FMicrophoneEnabled = value; }
    void SetSpeakerEnabled(bool value) { FSpeakerEnabled = value; }
    int GetMicrophoneDevice() const { return FMicrophoneDevice; }
    void SetMicrophoneDevice(int value) { FMicrophoneDevice = value; }
    int GetSpeakerDevice() const { return FSpeakerDevice; }
    void SetSpeakerDevice(int value) { FSpeakerDevice = value; }
    bool GetOnHold() const { return FOnHold; }
    void SetOnHold(bool value) { FOnHold = value; }

    std::shared_ptr<ISipSpeaker> GetSpeaker();
    void SetSpeaker(const std::shared_ptr<ISipSpeaker>& value);
    std::shared_ptr<ISipMicrophone> GetMicrophone();
    void SetMicrophone(const std::shared_ptr<ISipMicrophone>& value);
    void SetConference(const std::shared_ptr<ISipConference>& value);
    std::shared_ptr<ISipRecorder> GetRecorder();
    void SetRecorder(const std::shared_ptr<ISipRecorder>& value);
    std::shared_ptr<IWavFile> GetWavSource();
    void SetWavSource(const std::shared_ptr<IWavFile>& value);
    // Plays Source into the call from the next send tick on, in place of the microphone.
    void PlayWav(const std::shared_ptr<IWavFile>& source);
    std::shared_ptr<IAudioCodec> GetCodec();
    void SetCodec(const std::shared_ptr<IAudioCodec>& value);
    // The numbers the far end gave our dynamic payloads (Speex, telephone events) in its SDP:
    // packets go out and are recognised under these, 110 and 101 until told otherwise.
    void SetPeerPayloadTypes(int speex, int events)
    {
        FSpeexWireType = speex;
        FEventWireType = events;
    }
    int GetSpeexWireType() const { return FSpeexWireType; }
    int GetEventWireType() const { return FEventWireType; }

    int GetLocalRtpPort() const { return FLocalRtpPort; }
    void SetLocalRtpPort(int value) { FLocalRtpPort = value; }
    std::string GetRemoteRtpAddress();
    void SetRemoteRtpAddress(const std::string& value);
    int GetRemoteRtpPort();
    void SetRemoteRtpPort(int value);

    std::string GetReceivedDtmf();
    void SetReceivedDtmf(const std::string& value);
    void QueueDtmf(const std::string& digits);
    bool GetInTelephoneEvent() const { return FInEvent; }
    void SetInTelephoneEvent(bool value) { FInEvent = value; }

    int GetSilenceThreshold() const { return FSilenceThreshold; }
    void SetSilenceThreshold(int value) { FSilenceThreshold = value; }
    int GetSilenceTimeout() const { return FSilenceTimeout; }
    void SetSilenceTimeout(int value) { FSilenceTimeout = value; }
    uint32_t GetLastSoundTime() const { return FLastSoundTime; }
    void SetLastSoundTime(uint32_t value) { FLastSoundTime = value; }

    TWaitableEvent& GetDtmfEvent() { return FDtmfEvent; }
    TWaitableEvent& GetSilenceEvent() { return FSilenceEvent; }
    TWaitableEvent& GetWavStoppedEvent() { return FWavStoppedEvent; }

    static constexpr int kRtpHeaderBytes = 12;
    static constexpr int kMaxPayloadBytes = 1024;
    static constexpr int kMaxPacketBytes = kRtpHeaderBytes + kMaxPayloadBytes;
    static constexpr int kTelephoneEventPayloadType = 101;
    static constexpr int kMaxFrameSamples = 960; // 20 ms at 48 kHz
    // Reports every 5 s (250 frames), the first after half of that.
    static constexpr int kReportTicks = 250;
    static constexpr int kFirstReportTicks = 125;
    // The low-noise frame sent instead of the microphone while it is muted.
    static const int16_t kMuteFrame[kFrameSamples];

private:
    // The send tick proper, without the loop's receiving and playing.
    void SendTick(int16_t* frame, int samples);
    // The loop's part after the send tick: what came in, and one frame to the speaker.
    void ReceiveAndPlay();
    void OpenRtpSocket();
    void OpenRtcpSocket();
    // The send tick's part of RTCP: a report when one is due.
    void SendRtcpIfDue();
    // What the RTP receive path tells RTCP of one packet.
    void CountReceived(const uint8_t* packet);
    // Our SSRC as the far end reads it from our packets.
    uint32_t WireSsrc() const;
    void CloseRtpSocket();
    void SendRtp(const void* data, int len);
    // The packet as it goes on the wire: itself for plain RTP, else its SRTP copy in
    // FSrtpPacket (send tick only); nullptr when it cannot be protected.
    const void* ProtectForSend(const void* data, int& len, bool rtcp);
    // Checks and decrypts a received SRTP or SRTCP packet in place; true for plain RTP.
    bool UnprotectReceived(uint8_t* packet, int& len, bool rtcp);
    void DispatchSentAudio(int16_t* frame, int rate);
    // The received frame at Rate for the conference and recorder, converted to and from 8 kHz
    // around them when the call runs at another rate.
    void DispatchReceivedAudio(int16_t* frame, int rate);
    // Frames lost just before Sequence: the codec stands in for up to three of them (the
    // last from the FEC copy in Payload when it has one) and they go to the jitter buffer
    // under their own numbers.
    void ConcealGap(IAudioCodec& codec, int sequence, const uint8_t* payload, int payloadLength);
    // Queues the frames that are in order for the speaker.
    void PlayInOrder(int rate);
    bool HasConferenceOrRecorder();
    // Step 1 of the send tick when digits are queued: true when the pending packet went out as
    // a telephone event, false when the pending audio packet is still to be sent.
    bool SendQueuedDtmf(int frameSamples);
    // Plays the WAV source into Frame; true when it replaced the microphone's audio.
    bool PlayWavSource(int16_t* frame, int rate);
    bool AcceptRtpFrom(const std::string& fromAddress, int fromPort);
    void ReceiveTelephoneEvent(const uint8_t* payload);
    void ReportInband(char digit);
    void DetectSilence(const int16_t* frame);
    // In-band digits and silence, looked for in an 8 kHz copy of a whole decoded frame.
    void DetectInband(const int16_t* frame, int rate);
    void DtmfReceived(char digit);
    void ForgetRtpSource() TALVO_REQUIRES(FRemoteLock);
    uint32_t Tick() const { return FTickSource(); }

    IMediaStreamObserver& FObserver;
    const std::string FKey;
    const TTickSource FTickSource;

    std::atomic<bool> FActive{false};
    std::atomic<bool> FOnHold{false};
    std::atomic<bool> FMicrophoneEnabled{true};
    std::atomic<bool> FSpeakerEnabled{true};
    std::atomic<int> FMicrophoneDevice{-1};
    std::atomic<int> FSpeakerDevice{-1};
    std::atomic<int> FLocalRtpPort{0};
    std::atomic<bool> FRtcpMux{false};

    // Media objects, each under its own lock.
    TRecursiveMutex FSocketLock;
    std::unique_ptr<TRtpSocket> FRtpSocket TALVO_GUARDED_BY(FSocketLock);
    std::unique_ptr<TRtpSocket> FRtcpSocket TALVO_GUARDED_BY(FSocketLock);
    // Media loops attached; the sockets are drained by the loop while there is one.
    int FLoops TALVO_GUARDED_BY(FSocketLock) = 0;
    std::atomic<bool> FLoopDriven{false};
    TRecursiveMutex FMicrophoneLock;
    std::shared_ptr<ISipMicrophone> FMicrophone TALVO_GUARDED_BY(FMicrophoneLock);
    TRecursiveMutex FSpeakerLock;
    std::shared_ptr<ISipSpeaker> FSpeaker TALVO_GUARDED_BY(FSpeakerLock);
    TRecursiveMutex FConferenceLock;
    std::shared_ptr<ISipConference> FConference TALVO_GUARDED_BY(FConferenceLock);
    TRecursiveMutex FRecorderLock;
    std::shared_ptr<ISipRecorder> FRecorder TALVO_GUARDED_BY(FRecorderLock);
    TRecursiveMutex FWavLock;
    std::shared_ptr<IWavFile> FWavSource TALVO_GUARDED_BY(FWavLock);
    TMutex FCodecLock; // held only for the exchange of FCodec
    std::shared_ptr<IAudioCodec> FCodec TALVO_GUARDED_BY(FCodecLock);

    // The peer's described address, and the sender RTP is taken from: once a packet came from
    // the described address, or a source was learnt after media start, no other is learnt.
    TMutex FRemoteLock;
    std::string FRemoteRtpAddress TALVO_GUARDED_BY(FRemoteLock);
    int FRemoteRtpPort TALVO_GUARDED_BY(FRemoteLock) = 0;
    bool FRtpSourceSettled TALVO_GUARDED_BY(FRemoteLock) = false;
    bool FRtpSourceLearnt TALVO_GUARDED_BY(FRemoteLock) = false;
    std::string FLearntRtpAddress TALVO_GUARDED_BY(FRemoteLock);
    int FLearntRtpPort TALVO_GUARDED_BY(FRemoteLock) = 0;

    // RTP send state, owned by the send tick. FPacket[0] == 0: no packet pending.
    uint8_t FPacket[kMaxPacketBytes]{};
    int FPayloadLength = 0;
    uint32_t FSequence = 0;
    uint32_t FTimestamp = 0;
    uint32_t FSsrc = 0;
    // FRemoteRtpAddress copied for one send: a dotted IPv4 address fits the string's small
    // storage, so the copy allocates nothing.
    std::string FSendHost;

    // Send-side conversions, owned by the send tick: the captured frame at the call's rate, a
    // sound's 8 kHz frame, and the 8 kHz frame for the conference and recorder.
    int16_t FSendFrame[kMaxFrameSamples]{};
    int16_t FSend8k[kFrameSamples]{};
    int16_t FSendMixed8k[kFrameSamples]{};
    TFrameResampler FCaptureToCall;
    TFrameResampler FWavToCall;
    TFrameResampler FSendTo8k;
    TFrameResampler FMixToCall;
    // Fed by the receive path (what goes to the speaker), used by the send tick.
    TEchoCanceller FEchoCanceller;

    // Receive buffers, owned by the receive path. A codec may write up to one sample per
    // payload byte, so the decode buffer holds 1024 samples (more than any codec's frame); a
    // decoded frame is then cut to max(1024 bytes, a frame) and the jitter slot keeps it.
    alignas(4) uint8_t FReceiveBuffer[kMaxPacketBytes + TSrtpSession::kMaxTrailer]{};
    int16_t FDecodeBuffer[kMaxPayloadBytes]{};
    int16_t FPlayBuffer[TJitterBuffer::kSlotBytes / 2]{};
    int16_t FReceive8k[kFrameSamples]{};
    int16_t FReceiveMixed8k[kFrameSamples]{};
    int16_t FSpeakerFrame[kMaxFrameSamples]{};
    TFrameResampler FDetectTo8k;
    TFrameResampler FReceiveTo8k;
    TFrameResampler FMixToReceived;
    TFrameResampler FCallToSpeaker;
    TJitterBuffer FJitterBuffer;
    // The newest sequence number decoded, for the gaps a concealing codec fills.
    int FNewestSequence = -1;
    uint64_t FConcealedFrames = 0;
    // The frames last stood in for: FConcealedCount numbers from FConcealedFirst.
    int FConcealedFirst = 0;
    int FConcealedCount = 0;
    // Arrival figures for AudioStatsWanted, receive path only.
    uint64_t FReceivedFrames = 0;
    std::chrono::steady_clock::time_point FLastArrival{};
    std::chrono::steady_clock::duration FLongestArrivalGap{};

    // RTCP. The send tick's own: frames since the last report, what was sent, our CNAME and
    // the report's buffer.
    int FTicksToReport = kFirstReportTicks;
    uint32_t FSentPackets = 0;
    uint32_t FSentOctets = 0;
    std::string FCname;
    uint8_t FRtcpPacket[256]{};
    // Shared by the RTP receive, RTCP receive and send threads.
    TMutex FRtcpLock;
    TRtpReceiveStatistics FReceiveStats TALVO_GUARDED_BY(FRtcpLock);
    uint32_t FPeerSsrc TALVO_GUARDED_BY(FRtcpLock) = 0;
    int FReceiveClockRate TALVO_GUARDED_BY(FRtcpLock) = 8000;
    uint32_t FLastSenderReport TALVO_GUARDED_BY(FRtcpLock) = 0;
    std::chrono::steady_clock::time_point FLastSenderReportAt TALVO_GUARDED_BY(FRtcpLock){};
    double FRttMs TALVO_GUARDED_BY(FRtcpLock) = -1;
    double FPeerLossPercent TALVO_GUARDED_BY(FRtcpLock) = -1;
    int FReportsSent TALVO_GUARDED_BY(FRtcpLock) = 0;
    int FReportsReceived TALVO_GUARDED_BY(FRtcpLock) = 0;

    // SRTP, under its own lock: the send tick, the RTP and the RTCP threads all pass through it.
    TMutex FSrtpLock;
    std::unique_ptr<TSrtpSession> FSrtp TALVO_GUARDED_BY(FSrtpLock);
    std::atomic<uint64_t> FSrtpDropped{0};
    alignas(4) uint8_t FSrtpPacket[kMaxPacketBytes + TSrtpSession::kMaxTrailer]{}; // send tick only

    // DTMF.
    TRecursiveMutex FDtmfLock;
    std::string FDtmfQueue TALVO_GUARDED_BY(FDtmfLock);
    std::string FReceivedDtmf TALVO_GUARDED_BY(FDtmfLock);
    int FDtmfPacketCount = 0; // send tick only
    std::atomic<int> FSpeexWireType{110};
    std::atomic<int> FEventWireType{kTelephoneEventPayloadType};
    std::atomic<bool> FInEvent{false};
    char FInbandDigit = '\0'; // receive path only: FInbandRun detections in a row of FInbandDigit
    int FInbandRun = 0;
    std::atomic<uint32_t> FLastDtmfTime{0};

    // Silence.
    std::atomic<int> FSilenceThreshold{0};
    std::atomic<int> FSilenceTimeout{0};
    std::atomic<uint32_t> FLastSoundTime{0};

    TWaitableEvent FSilenceEvent;
    TWaitableEvent FDtmfEvent;
    TWaitableEvent FWavStoppedEvent;
};

} // namespace talvo
