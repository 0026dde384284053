#pragma once
// The far end of the engine tests: a plain UDP socket on 127.0.0.1 that reads what the engine
// sends and answers as a registrar, proxy or phone would, and a sink that records the
// engine's events.
#include "sip/ISipAccount.h"
#include "sip/ISipCall.h"
#include "sip/SipEngine.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace talvo::test {

inline constexpr int kPatienceMs = 3000;

// Every event the engine or a call reports, in order, as a short text ("Invite", "Bye",
// "Dtmf:#", ...). Log lines are counted apart: one arrives after each handled datagram, so
// waiting for it tells a test that the datagram has been dealt with.
class TRecordingSink : public ISipEventHandler {
public:
    void NotifyInvite(const ISipCallPtr& call) override { Record("Invite", call); }
    void NotifyRingback(const ISipCallPtr& call) override { Record("Ringback", call); }
    void NotifySilence(const ISipCallPtr& call) override { Record("Silence", call); }
    void NotifyDtmf(const ISipCallPtr& call, char digit) override { Record(std::string("Dtmf:") + digit, call); }
    void NotifyInviteOk(const ISipCallPtr& call) override { Record("InviteOk", call); }
    void NotifyBye(const ISipCallPtr& call) override
    {
        // Read before the sink's lock is taken: the call's lock comes first.
        const std::string code = call ? call->GetFailureCode() : std::string();
        {
            std::lock_guard<std::mutex> guard(FLock);
            FByeCodes.push_back(code);
        }
        Record("Bye", call);
    }
    void NotifyWavStopped(const ISipCallPtr& call) override { Record("WavStopped", call); }
    void NotifyRegistrationOk(const ISipAccountPtr&) override { Record("RegistrationOk", nullptr); }
    void NotifyRegistrationBye(const ISipAccountPtr&) override { Record("RegistrationBye", nullptr); }
    void NotifyLog(const std::string& text) override
    {
        std::lock_guard<std::mutex> guard(FLock);
        FLogs.push_back(text);
        FChanged.notify_all();
    }
    void NotifyHeldByPeer(const ISipCallPtr& call) override
    {
        Record(call->GetHeldByPeer() ? "HeldByPeer" : "ResumedByPeer", call);
    }
    void NotifyMessage(const std::string& from, const std::string& text) override
    {
        Record("Message:" + from + ":" + text, nullptr);
    }
    void NotifyMessageFailed(const std::string& to, int code, const std::string& reason) override
    {
        Record("MessageFailed:" + to + ":" + std::to_string(code) + ":" + reason, nullptr);
    }
    void NotifyTransferFailed(const ISipCallPtr& call, int code, const std::string& reason) override
    {
        Record("TransferFailed:" + std::to_string(code) + ":" + reason, call);
    }
    void NotifyBeingTransferred(const ISipCallPtr& call, const ISipCallPtr&) override
    {
        Record("BeingTransferred", call);
    }
    void NotifyTransferProgress(const ISipCallPtr& call, int status, const std::string& reason) override
    {
        Record("TransferProgress:" + std::to_string(status) + ":" + reason, call);
    }
    void AttachAudio(const ISipCallPtr& call) override { Record("Attach", call); }
    void DetachAudio(ISipCall&) override { Record("Detach", nullptr); }

    // The next NotifyInvite raises instead of recording, as a faulty host might.
    void ThrowOnNextInvite()
    {
        std::lock_guard<std::mutex> guard(FLock);
        FThrowOnInvite = true;
    }

    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> guard(FLock);
        return FEvents;
    }
    int Count(const std::string& event)
    {
        std::lock_guard<std::mutex> guard(FLock);
        int n = 0;
        for (const auto& e : FEvents)
            n += e == event;
        return n;
    }
    // The call's failure code at each NotifyBye, as a host reading it then would see it.
    std::vector<std::string> ByeCodes()
    {
        std::lock_guard<std::mutex> guard(FLock);
        return FByeCodes;
    }
    int LogCount()
    {
        std::lock_guard<std::mutex> guard(FLock);
        return static_cast<int>(FLogs.size());
    }
    std::vector<std::string> Logs()
    {
        std::lock_guard<std::mutex> guard(FLock);
        return FLogs;
    }
    std::string LastLog()
    {
        std::lock_guard<std::mutex> guard(FLock);
        return FLogs.empty() ? std::string() : FLogs.back();
    }
    // The call of the last NotifyInvite while someone (the engine's list) still holds it.
    ISipCallPtr LastInvite()
    {
        std::lock_guard<std::mutex> guard(FLock);
        return FLastInvite.lock();
    }
    // True once Event has been seen Times times.
    bool WaitFor(const std::string& event, int times = 1)
    {
        std::unique_lock<std::mutex> lock(FLock);
        return FChanged.wait_for(lock, std::chrono::milliseconds(kPatienceMs), [&] {
            int n = 0;
            for (const auto& e : FEvents)
                n += e == event;
            return n >= times;
        });
    }
    bool WaitForLogs(int count)
    {
        std::unique_lock<std::mutex> lock(FLock);
        return FChanged.wait_for(lock, std::chrono::milliseconds(kPatienceMs),
                                 [&] { return static_cast<int>(FLogs.size()) >= count; });
    }

private:
    void Record(const std::string& event, const ISipCallPtr& call)
    {
        std::lock_guard<std::mutex> guard(FLock);
        if (event == "Invite") {
            if (FThrowOnInvite) {
                FThrowOnInvite = false;
                throw std::runtime_error("host failure");
            }
            FLastInvite = call;
        }
        FEvents.push_back(event);
        FChanged.notify_all();
    }

    std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<std::string> FEvents;
    std::vector<std::string> FByeCodes;
    std::vector<std::string> FLogs;
    std::weak_ptr<ISipCall> FLastInvite; // a call holds its sink, so the sink must not hold the call
    bool FThrowOnInvite = false;
};

// A UDP socket bound to 127.0.0.1 on a free port.
class TScriptedPeer {
public:
    // Address: any of the loopback network, so that a test can play a third party at another
    // address than the engine's server.
    explicit TScriptedPeer(const char* host = "127.0.0.1")
    {
        FSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        inet_pton(AF_INET, host, &address.sin_addr);
        if (FSocket < 0 || bind(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("peer socket");
        socklen_t size = sizeof address;
        getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &size);
        FPort = ntohs(address.sin_port);
    }
    ~TScriptedPeer() { close(FSocket); }
    TScriptedPeer(const TScriptedPeer&) = delete;
    TScriptedPeer& operator=(const TScriptedPeer&) = delete;

    int Port() const { return FPort; }

    // The next datagram, or none within TimeoutMs.
    std::optional<std::string> Receive(int timeoutMs = kPatienceMs)
    {
        pollfd p{FSocket, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0)
            return std::nullopt;
        char buffer[65536];
        const ssize_t n = recv(FSocket, buffer, sizeof buffer, 0);
        if (n < 0)
            return std::nullopt;
        return std::string(buffer, static_cast<size_t>(n));
    }
    // The next datagram that is not a keep-alive; an empty string when none came.
    std::string ReceiveSip(int timeoutMs = kPatienceMs)
    {
        for (;;) {
            auto d = Receive(timeoutMs);
            if (!d)
                return std::string();
            if (*d != "\r\n\r\n")
                return *d;
        }
    }
    // Whatever is already waiting, keep-alives aside; the engine sends its answers before it
    // logs the datagram, so after WaitForLogs nothing more is on its way.
    std::vector<std::string> Drain()
    {
        std::vector<std::string> out;
        while (auto d = Receive(50))
            if (*d != "\r\n\r\n")
                out.push_back(*d);
        return out;
    }
    void SendTo(int port, const std::string& data)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        sendto(FSocket, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }

private:
    int FSocket = -1;
    int FPort = 0;
};

// One header line of Text (name followed by ":"), without its CR LF; empty when absent.
inline std::string HeaderLine(const std::string& text, const std::string& name)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos)
            end = text.size();
        if (end == start)
            break; // end of the headers
        if (text.compare(start, name.size() + 1, name + ":") == 0)
            return text.substr(start, end - start);
        start = end + 2;
    }
    return std::string();
}

// The value of a header line, after the name, the colon and one blank.
inline std::string HeaderValue(const std::string& text, const std::string& name)
{
    const std::string line = HeaderLine(text, name);
    return line.size() > name.size() + 2 ? line.substr(name.size() + 2) : std::string();
}

inline std::string FirstLine(const std::string& text)
{
    return text.substr(0, text.find("\r\n"));
}

// The value of the parameter ";Name=" in Text, up to the next ';', '>' or line end; empty when
// absent.
inline std::string ParameterValue(const std::string& text, const std::string& name)
{
    const size_t p = text.find(";" + name + "=");
    if (p == std::string::npos)
        return std::string();
    const size_t start = p + name.size() + 2;
    return text.substr(start, text.find_first_of(";>\r\n", start) - start);
}

// The rest of the first line of Text that starts with Prefix; empty when none does.
inline std::string LineAfter(const std::string& text, const std::string& prefix)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos)
            end = text.size();
        if (text.compare(start, prefix.size(), prefix) == 0)
            return text.substr(start + prefix.size(), end - start - prefix.size());
        start = end + 2;
    }
    return std::string();
}

// The session id of the SDP origin line ("o=- <id> <version> ...") in Text.
inline std::string SdpSessionId(const std::string& text)
{
    const std::string origin = LineAfter(text, "o=- ");
    return origin.substr(0, origin.find(' '));
}

// The forms of what the engine draws at random: a tag is 9 upper-case hexadecimal digits, a
// Call-ID 32, a branch the magic cookie and 10; an SDP session id is a decimal number.
inline bool IsUpperHex(const std::string& text, size_t digits)
{
    return text.size() == digits && text.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}
inline bool IsTagForm(const std::string& text) { return IsUpperHex(text, 9); }
inline bool IsCallIdForm(const std::string& text) { return IsUpperHex(text, 32); }
inline bool IsBranchForm(const std::string& text)
{
    return text.starts_with("z9hG4bK") && IsUpperHex(text.substr(7), 10);
}
inline bool IsDecimal(const std::string& text)
{
    return !text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos;
}

// The methods the engine lists in its Allow lines.
inline const std::string kAllowLine = "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, INFO, MESSAGE\r\n";

// The engine bound to 127.0.0.1 traffic on a free port, a recording sink, a scripted peer
// and one account whose server is that peer. A fixture that needs other engine options sets
// FOptions before this SetUp runs.
//
// The engine's clock stands still at FTestStart unless a fixture gives it another: nothing is
// repeated or timed out behind a test's back, however slow the machine.
class TEngineFixture : public ::testing::Test {
protected:
    TEngineFixture()
    {
        FOptions.Clock = [start = FTestStart] { return start; };
        // Most peers here never confirm a removal: deactivation does not wait for it.
        FOptions.UnregisterWaitMs = 0;
    }

    void SetUp() override
    {
        FEngine = std::make_shared<TSipEngine>(0, FOptions);
        FSink = std::make_shared<TRecordingSink>();
        FEngine->SetEventHandler(FSink);
        FEngine->SetActive(true);
        FAccount = FEngine->AddAccount("", "127.0.0.1:" + std::to_string(FPeer.Port()), "alice", "secret", "");
    }
    void TearDown() override
    {
        FEngine->SetActive(false);
    }

    int EnginePort() { return FEngine->GetLocalPort(); }

    // A request from Bob (the peer) within Call's dialog: the tags as the dialog has them.
    std::string InDialogOf(const ISipCallPtr& call, const std::string& method, int cseq, const std::string& extra,
                           const std::string& contentType, const std::string& body)
    {
        return method + " sip:alice@127.0.0.1:" + std::to_string(EnginePort()) + " SIP/2.0\r\n"
               "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(FPeer.Port()) + ";branch=z9hG4bKd" +
               std::to_string(cseq) + "\r\n"
               "From: <sip:bob@127.0.0.1>;tag=b1\r\n"
               "To: <sip:alice@127.0.0.1>;tag=" + call->GetLocalTag() + "\r\n"
               "Call-ID: " + call->GetCallId() + "\r\n"
               "CSeq: " + std::to_string(cseq) + " " + method + "\r\n"
               "Max-Forwards: 70\r\n" + extra +
               (contentType.empty() ? std::string() : "Content-Type: " + contentType + "\r\n") +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    // True once Condition holds. A call is told to the host as ended before the engine lets go
    // of it, so what follows an ending is waited for, not read at once.
    static bool WaitUntil(const std::function<bool()>& condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Sends Text to the engine and waits until the engine has handled it.
    void Deliver(const std::string& text)
    {
        const int logs = FSink->LogCount();
        FPeer.SendTo(EnginePort(), text);
        ASSERT_TRUE(FSink->WaitForLogs(logs + 1)) << "not handled: " << FirstLine(text);
    }

    // A response to Request as a proxy would send it: its Via, From, Call-ID and CSeq, the To
    // with ToTag, then Extra header lines and Body.
    static std::string Answer(const std::string& request, const std::string& status, const std::string& toTag,
                              const std::string& extra = "", const std::string& body = "")
    {
        std::string vias;
        size_t start = 0;
        while (start < request.size()) {
            size_t end = request.find("\r\n", start);
            if (end == std::string::npos || end == start)
                break;
            if (request.compare(start, 4, "Via:") == 0)
                vias += request.substr(start, end - start) + "\r\n";
            start = end + 2;
        }
        std::string to = HeaderLine(request, "To");
        if (!toTag.empty())
            to += ";tag=" + toTag;
        return "SIP/2.0 " + status + "\r\n" + vias + HeaderLine(request, "From") + "\r\n" + to + "\r\n" +
               HeaderLine(request, "Call-ID") + "\r\n" + HeaderLine(request, "CSeq") + "\r\n" + extra +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    static std::string Sdp(int port, const std::string& address = "127.0.0.1", const std::string& payloads = "0 8")
    {
        return "v=0\r\no=- 1 1 IN IP4 " + address + "\r\ns=peer\r\nc=IN IP4 " + address + "\r\nt=0 0\r\nm=audio " +
               std::to_string(port) + " RTP/AVP " + payloads + " 101\r\na=rtpmap:101 telephone-event/8000\r\n";
    }

    const TDateTime FTestStart = Now();
    TScriptedPeer FPeer;
    TSipEngine::TOptions FOptions;
    std::shared_ptr<TSipEngine> FEngine;
    std::shared_ptr<TRecordingSink> FSink;
    ISipAccountPtr FAccount;
};

} // namespace talvo::test
