#pragma once
// Fakes and helpers shared by the tests of a call's media paths: a recording event sink and
// speaker, an in-memory sound source, a plain loopback UDP endpoint, RTP packet building,
// generated frames and a settable millisecond clock.
#include "sip/Call.h"
#include "media/ISipSpeaker.h"
#include "sip/Account.h"
#include "sip/ISipEventHandler.h"
#include "sound/IWavFile.h"
#include "tests/WaitUntil.h"

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace talvo::rtptest {

using TFrame = std::vector<int16_t>;
using TBytes = std::vector<uint8_t>;

// The clock the call's media timings read in these tests.
inline std::atomic<uint32_t> gTick{100000};
inline uint32_t FakeTick() { return gTick.load(); }

using talvo::test::WaitUntil;

// Records what a call reports; safe to read while the call's threads report.
class TRecordingSink : public ISipEventHandler {
public:
    void NotifyInvite(const ISipCallPtr&) override {}
    void NotifyRingback(const ISipCallPtr&) override {}
    void NotifySilence(const ISipCallPtr&) override { Add("silence"); }
    void NotifyDtmf(const ISipCallPtr&, char digit) override { Add(std::string("dtmf ") + digit); }
    void NotifyInviteOk(const ISipCallPtr&) override {}
    void NotifyBye(const ISipCallPtr&) override { Add("bye"); }
    void NotifyWavStopped(const ISipCallPtr&) override { Add("wavstopped"); }
    void NotifyRegistrationOk(const ISipAccountPtr&) override {}
    void NotifyRegistrationBye(const ISipAccountPtr&) override {}
    void NotifyLog(const std::string&) override {}
    // Gives the call the speaker prepared by the test, as the client gives it a device.
    void AttachAudio(const ISipCallPtr& call) override
    {
        if (Speaker)
            call->SetSpeaker(Speaker);
    }
    void DetachAudio(ISipCall& call) override { call.SetSpeaker(nullptr); }

    std::vector<std::string> Log()
    {
        std::lock_guard<std::mutex> guard(FMutex);
        return FLog;
    }
    // The reported digits, in order.
    std::string Digits()
    {
        std::string digits;
        for (const std::string& entry : Log())
            if (entry.rfind("dtmf ", 0) == 0)
                digits += entry.substr(5);
        return digits;
    }
    int Count(const std::string& what)
    {
        int n = 0;
        for (const std::string& entry : Log())
            n += entry == what;
        return n;
    }

    std::shared_ptr<ISipSpeaker> Speaker;

private:
    void Add(std::string entry)
    {
        std::lock_guard<std::mutex> guard(FMutex);
        FLog.push_back(std::move(entry));
    }
    std::mutex FMutex;
    std::vector<std::string> FLog;
};

// Keeps every frame it is given; CanPlay can be turned off to model a full device queue.
class TRecordingSpeaker : public ISipSpeaker {
public:
    void Play(const void* data, int length) override
    {
        std::lock_guard<std::mutex> guard(FMutex);
        const auto* samples = static_cast<const int16_t*>(data);
        FFrames.emplace_back(samples, samples + length / 2);
        FLengths.push_back(length);
        FChanged.notify_all();
    }
    bool CanPlay() override { return Open.load(); }
    int GetSampleRate() override { return Rate.load(); }

    bool WaitForFrames(size_t n, int timeoutMs = 2000)
    {
        std::unique_lock<std::mutex> lock(FMutex);
        return FChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return FFrames.size() >= n; });
    }
    std::vector<TFrame> Frames()
    {
        std::lock_guard<std::mutex> guard(FMutex);
        return FFrames;
    }
    std::vector<int> Lengths()
    {
        std::lock_guard<std::mutex> guard(FMutex);
        return FLengths;
    }
    // The first sample of each frame: the tests mark frames by a constant level.
    std::vector<int> Marks()
    {
        std::vector<int> marks;
        for (const TFrame& frame : Frames())
            marks.push_back(frame.empty() ? 0 : frame[0]);
        return marks;
    }

    std::atomic<bool> Open{true};
    std::atomic<int> Rate{8000};

private:
    std::mutex FMutex;
    std::condition_variable FChanged;
    std::vector<TFrame> FFrames;
    std::vector<int> FLengths;
};

// Raw PCM in memory with a byte position.
class TMemoryWav : public IWavFile {
public:
    explicit TMemoryWav(TBytes bytes) : FBytes(std::move(bytes)) {}
    void SaveToFile(const std::string&) override {}
    int64_t GetPosition() override { return FPosition; }
    int32_t GetSize() override { return static_cast<int32_t>(FBytes.size()); }
    void SetPosition(int32_t value) override { FPosition = value; }
    int32_t Read(void* buffer, int32_t count) override
    {
        const int32_t n = std::max(0, std::min(count, GetSize() - FPosition));
        std::memcpy(buffer, FBytes.data() + FPosition, static_cast<size_t>(n));
        FPosition += n;
        return n;
    }

private:
    TBytes FBytes;
    int32_t FPosition = 0;
};

// A plain UDP socket bound to 127.0.0.1 on a free port.
class TPlainUdp {
public:
    TPlainUdp()
    {
        FSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof local;
        if (bind(FSocket, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
            getsockname(FSocket, reinterpret_cast<sockaddr*>(&local), &size) == 0)
            Port = ntohs(local.sin_port);
    }
    ~TPlainUdp() { close(FSocket); }
    TPlainUdp(const TPlainUdp&) = delete;
    TPlainUdp& operator=(const TPlainUdp&) = delete;

    void SendTo(int port, const TBytes& data) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(port));
        sendto(FSocket, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    // The next datagram, waiting up to TimeoutMs; nothing when none came. Loopback delivers
    // within the sending call, so a timeout of 0 tells whether a packet was sent.
    std::optional<TBytes> Receive(int timeoutMs = 0) const
    {
        pollfd wait{FSocket, POLLIN, 0};
        if (poll(&wait, 1, timeoutMs) <= 0)
            return std::nullopt;
        TBytes data(2048);
        const ssize_t n = recv(FSocket, data.data(), data.size(), MSG_DONTWAIT);
        if (n < 0)
            return std::nullopt;
        data.resize(static_cast<size_t>(n));
        return data;
    }
    std::vector<TBytes> ReceiveAll() const
    {
        std::vector<TBytes> all;
        while (auto packet = Receive())
            all.push_back(*packet);
        return all;
    }

    int Port = 0;

private:
    int FSocket = -1;
};

// An RTP packet as a peer sends it: version 2, the given fields, SSRC 0x01020304.
inline TBytes RtpPacket(int payloadType, int seq, uint32_t timestamp, const TBytes& payload, uint8_t firstByte = 0x80)
{
    TBytes packet = {firstByte,
                     static_cast<uint8_t>(payloadType),
                     static_cast<uint8_t>(seq >> 8),
                     static_cast<uint8_t>(seq),
                     static_cast<uint8_t>(timestamp >> 24),
                     static_cast<uint8_t>(timestamp >> 16),
                     static_cast<uint8_t>(timestamp >> 8),
                     static_cast<uint8_t>(timestamp),
                     1,
                     2,
                     3,
                     4};
    packet.resize(12 + payload.size());
    std::copy(payload.begin(), payload.end(), packet.begin() + 12);
    return packet;
}

// The 4-byte telephone-event payload.
inline TBytes EventPayload(int event, bool end, int duration)
{
    return {static_cast<uint8_t>(event), static_cast<uint8_t>(end ? 0x8A : 0x0A), static_cast<uint8_t>(duration >> 8),
            static_cast<uint8_t>(duration)};
}

inline uint16_t Seq(const TBytes& p) { return static_cast<uint16_t>((p[2] << 8) | p[3]); }
inline uint32_t Timestamp(const TBytes& p)
{
    return (uint32_t{p[4]} << 24) | (uint32_t{p[5]} << 16) | (uint32_t{p[6]} << 8) | p[7];
}
inline uint32_t SsrcLittleEndian(const TBytes& p)
{
    return p[8] | (uint32_t{p[9]} << 8) | (uint32_t{p[10]} << 16) | (uint32_t{p[11]} << 24);
}

inline TFrame ConstantFrame(int16_t level) { return TFrame(160, level); }

// The sum of up to two sines of the given amplitude, starting at sample Offset.
inline TFrame ToneFrame(double f1, double f2, double amplitude, int offset = 0, int samples = 160)
{
    TFrame frame(static_cast<size_t>(samples));
    for (int n = 0; n < samples; ++n) {
        const double t = (n + offset) / 8000.0;
        double v = amplitude * std::sin(2 * M_PI * f1 * t);
        if (f2 > 0)
            v += amplitude * std::sin(2 * M_PI * f2 * t);
        frame[static_cast<size_t>(n)] = static_cast<int16_t>(std::lround(v));
    }
    return frame;
}

inline std::shared_ptr<TAccount> TestAccount()
{
    return std::make_shared<TAccount>("", "127.0.0.1", "100", "pw", "");
}

} // namespace talvo::rtptest
