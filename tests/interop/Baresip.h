#pragma once
// baresip, a SIP phone of its own, as the far end of an interop test: one account ("bob" on
// 127.0.0.1 unless told otherwise) that answers calls at once, sound from a WAV file (its aufile module) and what it
// decodes dumped to WAV files (its sndfile module), so that no sound card is needed. It is
// driven through its console (the stdio and menu modules): "/dial URI", "/hangup", "/quit",
// and digits typed during a call, which it sends as RFC 2833 events.
#include "tests/interop/ChildProcess.h"
#include "tests/interop/LoopbackPorts.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace talvo::test {

class TBaresip {
public:
    explicit TBaresip(std::string program) : FProgram(std::move(program))
    {
        std::string templ = (std::filesystem::temp_directory_path() / "talvo-baresip-XXXXXX").string();
        if (mkdtemp(templ.data()))
            FDir = templ;
    }
    ~TBaresip()
    {
        FProcess.Kill();
        std::error_code ec;
        if (!FDir.empty())
            std::filesystem::remove_all(FDir, ec);
    }
    TBaresip(const TBaresip&) = delete;
    TBaresip& operator=(const TBaresip&) = delete;

    // Starts baresip listening on 127.0.0.1:SipPort, capturing SourceWav (8 kHz mono; it is
    // played once, so it should outlast the call). True once it is ready and listening.
    // AccountParameters follow the account's address in its accounts line (by default: no
    // registration, calls answered at once). CodecModule is the one codec module it loads, so
    // that it offers and accepts that codec family alone (g711.so, g722.so, opus.so).
    // ExtraModule, when given, is loaded too (srtp.so for ";mediaenc=srtp-mand").
    bool Start(int sipPort, const std::filesystem::path& sourceWav, int patienceMs = 5000,
               const std::string& accountParameters = ";regint=0;answermode=auto",
               const std::string& codecModule = "g711.so", const std::string& extraModule = "")
    {
        if (FDir.empty())
            return false;
        std::filesystem::create_directory(FDir / "snd");
        std::ofstream(FDir / "config") << "poll_method epoll\n"
                                          "sip_listen 127.0.0.1:"
                                       << sipPort
                                       << "\n"
                                          // Needed in a network namespace that has only loopback.
                                          "net_interface 127.0.0.1\n"
                                          "audio_source aufile,"
                                       << sourceWav.string()
                                       << "\n"
                                          "rtp_ports "
                                       << FRtpPorts
                                       << "\n"
                                          "module_path /usr/lib/baresip/modules\n"
                                          "module stdio.so\n"
                                          "module "
                                       << codecModule
                                       << "\n"
                                       << (extraModule.empty() ? std::string() : "module " + extraModule + "\n")
                                       << "module aufile.so\n"
                                          "module sndfile.so\n"
                                          "module_tmp account.so\n"
                                          "module_app menu.so\n"
                                          "snd_path "
                                       << (FDir / "snd").string() << "\n"
                                       << (FCaFile.empty() ? std::string() : "sip_cafile " + FCaFile + "\n");
        std::ofstream(FDir / "accounts") << "<" << FAddress << ">" << accountParameters << "\n";
        if (!FProcess.Start({FProgram, "-f", FDir.string()}, FDir.string(), true))
            return false;
        if (!WaitFor("baresip is ready.", patienceMs))
            return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(patienceMs);
        while (!UdpPortBound(sipPort)) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // Keys for the console, as typed.
    void Type(const std::string& keys) { FProcess.Write(keys); }

    // True once it has printed a whole line holding Piece.
    bool WaitFor(const std::string& piece, int ms = 5000)
    {
        return FProcess.WaitForLine(TChildProcess::Containing(piece), ms);
    }

    std::string Output() const { return FProcess.Output(); }
    pid_t Pid() const { return FProcess.Pid(); }

    // The keys of the RFC 2833 events it received, in order.
    std::string ReceivedEvents() const
    {
        std::string keys;
        const std::string text = Output();
        const std::string mark = "received event: '";
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1))
            if (text.compare(at + mark.size() + 1, 9, "' (end=0)") == 0)
                keys += text[at + mark.size()];
        return keys;
    }

    // The audio it decoded in the last call, as its sndfile module dumped it (complete once
    // baresip has ended); empty when there is none.
    std::filesystem::path DecodedAudio() const
    {
        std::filesystem::path found;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(FDir / "snd", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.size() > 8 && name.compare(name.size() - 8, 8, "-dec.wav") == 0 && entry.path() > found)
                found = entry.path();
        }
        return found;
    }

    std::optional<int> Quit(int ms = 5000)
    {
        FProcess.Write("/quit\n");
        return FProcess.Wait(ms);
    }

    std::string Report() const { return "\n--- baresip output ---\n" + Output(); }

    // The ports its RTP is sent from ("first-last"), set before Start. A test that acts on
    // baresip's RTP by port gives it a range of its own, one no other phone of a parallel test
    // uses (ours take ephemeral ports, from 32768 up).
    std::string FRtpPorts = "20000-40000";
    // Its account's address, set before Start ("sip:alice@127.0.0.1;transport=tls" for an
    // account that registers over TLS).
    std::string FAddress = "sip:bob@127.0.0.1";
    // The authorities it trusts for TLS servers (a PEM file), set before Start; empty: none
    // named.
    std::string FCaFile;

private:
    std::string FProgram;
    std::filesystem::path FDir;
    TChildProcess FProcess;
};

} // namespace talvo::test
