/*
 * Runs a TSipEngine against scripted peers on loopback UDP and checks its codecs, counters,
 * activation, timers and calls. In the fixture tests the engine sends a datagram, FPeer.ReceiveSip
 * reads it, Answer builds a reply from it and Deliver hands that reply back. State is often read
 * straight after Deliver, so the tests rely on the engine having handled the message by then.
 * FSink records the events and log lines the host would get. Datagrams are read in the order they
 * were sent, so each one has to be taken, even if unused, before the next can be looked at.
 */
#include "ScriptedPeer.h"
#include "tests/StatePrinters.h"

#include "media/CodecRegistry.h"
#include "base/SipError.h"
#include "sound/IWavFile.h"
#include "sound/Speech.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

using namespace talvo;
using namespace talvo::test;
using namespace std::chrono_literals;
using enum TCallState;
using enum TRegistrationState;

namespace {

// Writes payload types the way GetCodecList does, with one blank between them: {0, 8, 3} becomes
// "0 8 3", and an empty list an empty string.
std::string Joined(const std::vector<int>& types)
{
    std::string s;
    for (int t : types)
        s += (s.empty() ? "" : " ") + std::to_string(t);
    return s;
}

// Text filled up to 4096 bytes, a large datagram.
std::string Padded(const std::string& text, char fill)
{
    // The text must not be longer than 4096 bytes: the unsigned subtraction would wrap and the
    // string constructor throw.
    return text + std::string(4096 - text.size(), fill);
}

// ---- Codecs and counters ----

TEST(EngineCodecs, DefaultListIsTheRegisteredDefaultPreference)
{
    // Port 0 lets the system choose a free port on activation. This engine is never activated, so
    // the codec tests need no socket.
    TSipEngine engine(0);
    EXPECT_EQ(engine.GetCodecList(), Joined(DefaultPayloadList()));
    // The literal list holds only where payload type 110 is registered; elsewhere the comparison
    // with DefaultPayloadList has to do.
    if (IsCodecRegistered(110)) {
        EXPECT_EQ(engine.GetCodecList(), "0 8 3 110");
    }
    EXPECT_EQ(engine.GetCodecCount(), static_cast<int>(DefaultPayloadList().size()));
}

TEST(EngineCodecs, SetCodecsKeepsOrderAndSkipsUnregisteredTypes)
{
    TSipEngine engine(0);
    engine.SetCodecs({8, 99, 0});
    EXPECT_EQ(engine.GetCodecList(), "8 0");
    EXPECT_EQ(engine.GetCodecCount(), 2);
    EXPECT_EQ(engine.GetCodec(0), 8);
    EXPECT_EQ(engine.GetCodec(1), 0);
    // With two codecs left, index 2 is the first one past the end.
    EXPECT_THROW(engine.GetCodec(2), ESipError);
}

TEST(EngineCodecs, NegotiationFollowsTheEnginesOrder)
{
    struct TCase {
        std::vector<int32_t> Offer;
        int Expected;
    };
    TSipEngine engine(0);
    engine.SetCodecs({0, 8, 3});
    // The offer {8, 0} gives 0 because the engine's list {0, 8, 3} decides and not the order of
    // the offer. 110 gives -1 even where it is registered, since this engine's list does not
    // contain it.
    for (const TCase& c : {TCase{{3, 8}, 8}, TCase{{3}, 3}, TCase{{8, 0}, 0}, TCase{{101}, -1}, TCase{{}, -1},
                           TCase{{18, 110}, -1}})
        EXPECT_EQ(engine.NegotiatePayload(c.Offer), c.Expected) << ::testing::PrintToString(c.Offer);
}

TEST(EngineCounters, NextCSeqStartsAtOneAndNeverRepeatsAcrossThreads)
{
    TSipEngine engine(0);
    // Each thread fills a list of its own, so the engine's counter is the only thing they share.
    // The outer vector keeps its size, which keeps the captured references valid.
    std::vector<std::vector<int>> seen(4);
    std::vector<std::thread> threads;
    for (auto& list : seen)
        threads.emplace_back([&engine, &list] {
            for (int i = 0; i < 2000; ++i)
                list.push_back(engine.NextCSeq());
        });
    for (auto& t : threads)
        t.join();
    std::set<int> all;
    for (const auto& list : seen)
        all.insert(list.begin(), list.end());
    // 4 threads with 2000 draws each give 8000 numbers. If all differ and run from 1 to 8000, none
    // was repeated or left out.
    EXPECT_EQ(all.size(), 8000u);
    EXPECT_EQ(*all.begin(), 1);
    EXPECT_EQ(*all.rbegin(), 8000);
}

// ---- Activation ----

TEST(EngineActivation, BindsAFreePortAndRefusesASecondActivation)
{
    TSipEngine engine(0);
    engine.SetActive(false); // harmless while inactive
    EXPECT_FALSE(engine.GetActive());
    engine.SetActive(true);
    EXPECT_TRUE(engine.GetActive());
    EXPECT_GT(engine.GetLocalPort(), 0);
    // EXPECT_THROW would check only the type; the text is part of what is tested here.
    try {
        engine.SetActive(true);
        ADD_FAILURE() << "no error";
    } catch (const ESipError& e) {
        EXPECT_STREQ(e.what(), "Already active");
    }
    engine.SetActive(false);
    EXPECT_FALSE(engine.GetActive());
}

TEST(EngineActivation, BindFailureLeavesTheEngineActiveWithoutSocket)
{
    // The constructor accepts the port; the range is checked only on activation.
    TSipEngine second(70000); // outside the port range
    try {
        second.SetActive(true);
        ADD_FAILURE() << "no error";
    } catch (const ESipError& e) {
        EXPECT_STREQ(e.what(), "bind failed: port 70000 is not a UDP port (0 to 65535)");
    }
    // After the failed bind the engine still counts as active, so SetActive(false) is what brings
    // it back to inactive.
    EXPECT_TRUE(second.GetActive());
    second.SetActive(false);
    EXPECT_FALSE(second.GetActive());
}

TEST(EngineAccounts, ServerPortComesFromTheServerText)
{
    struct TCase {
        const char* Server;
        int Port;
    };
    TSipEngine engine(0);
    // Missing or unreadable digits after the colon fall back to 5060, the standard SIP port. The
    // domain and the server address never keep the port part.
    for (const TCase& c : {TCase{"127.0.0.1:5080", 5080}, TCase{"127.0.0.1:abc", 5060}, TCase{"127.0.0.1", 5060},
                           TCase{"127.0.0.1:", 5060}}) {
        const ISipAccountPtr account = engine.AddAccount("", c.Server, "u", "p", "");
        EXPECT_EQ(account->GetPort(), c.Port) << c.Server;
        EXPECT_EQ(account->GetDomain(), "127.0.0.1");
        EXPECT_EQ(account->GetServerAddress(), "127.0.0.1");
        EXPECT_EQ(account->GetState(), rsIdle);
    }
}

TEST(EngineKeepAlive, EveryServerGetsFourBytesAlsoBeforeRegistration)
{
    // The peers are declared before the engine, so they are destroyed after it and their sockets
    // outlive its sending.
    TScriptedPeer a;
    TScriptedPeer b;
    TSipEngine engine(0, {.KeepAlivePeriodMs = 100});
    engine.AddAccount("", "127.0.0.1:" + std::to_string(a.Port()), "u1", "p", "");
    engine.AddAccount("", "127.0.0.1:" + std::to_string(b.Port()), "u2", "p", "");
    engine.SetActive(true);
    for (TScriptedPeer* peer : {&a, &b}) {
        // Two datagrams from each peer show that the sending repeats and is not a single greeting.
        // Register is never called.
        for (int i = 0; i < 2; ++i) {
            const auto d = peer->Receive();
            ASSERT_TRUE(d.has_value());
            EXPECT_EQ(*d, "\r\n\r\n");
        }
    }
    engine.SetActive(false);
}

// ---- Bad input ----

class EngineBadInput : public TEngineFixture {};

TEST_F(EngineBadInput, NothingButTheLogLineAndTheThreadGoesOn)
{
    // A well-formed request, sent after all the bad ones. Its Via names FPeer's port, so the
    // answer arrives where the test can read it.
    const std::string options = "OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                                std::to_string(FPeer.Port()) +
                                ";branch=z9hG4bKo1\r\nFrom: <sip:x@127.0.0.1>;tag=1\r\nTo: <sip:alice@127.0.0.1>\r\n"
                                "Call-ID: opt-1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    // The requests in this list carry no Via, and the answers belong to no known call or
    // registration. The binary entry needs its explicit length: it starts with a zero byte, at
    // which a plain C string would end.
    const std::vector<std::string> inputs = {
        "garbage",
        std::string("\x00\x01\x00\x08", 4),
        "\r\n\r\n",
        "FOO sip:alice@127.0.0.1 SIP/2.0\r\nCall-ID: x\r\nCSeq: 1 FOO\r\n\r\n",
        "SUBSCRIBE sip:alice@127.0.0.1 SIP/2.0\r\nCall-ID: x\r\nCSeq: 1 SUBSCRIBE\r\n\r\n",
        "SIP/2.0 200 OK\r\nCall-ID: unknown-call\r\nCSeq: 1 INVITE\r\nTo: <sip:a@127.0.0.1>;tag=9\r\n\r\n",
        "SIP/2.0 486 Busy\r\nCall-ID: unknown-call\r\nCSeq: 2 BYE\r\n\r\n",
        "SIP/2.0 401 Unauthorized\r\nCall-ID: unknown-call\r\nCSeq: 2 REFER\r\n\r\n",
        "INVITE sip:127.0.0.1 SIP/2.0\r\nCSeq: 1 INVITE\r\nCall-ID: no-user\r\n\r\n" + Sdp(4000),
        Padded("SIP/2.0 200 OK\r\nCSeq: 1 REGISTER\r\nCall-ID: x\r\n", 'y'),
        Padded("", '\x01'), // a STUN answer for no account
    };
    for (const std::string& input : inputs) {
        SCOPED_TRACE(::testing::PrintToString(input.substr(0, 40)));
        Deliver(input);
        // The log gets the datagram whole, with zero bytes and padding.
        EXPECT_EQ(FSink->LastLog(), input);
        EXPECT_TRUE(FPeer.Drain().empty());
    }
    // Checked once after all inputs, so it covers them together. The account stays idle although
    // one input claims a successful REGISTER.
    EXPECT_TRUE(FSink->Events().empty());
    EXPECT_TRUE(FEngine->Calls().empty());
    EXPECT_EQ(FAccount->GetState(), rsIdle);

    Deliver(options);
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "SIP/2.0 200 OK");
}

// ---- Deactivation ----

TEST_F(EngineBadInput, DeactivationHangsUpEndsTheCallsRegistersOffAndForgetsEverything)
{
    FEngine->Register(FAccount);
    Deliver(Answer(FPeer.ReceiveSip(), "200 OK", "r"));
    const ISipCallPtr call = FEngine->MakeCall(FAccount, "bob", -1, -1);
    const std::string invite = FPeer.ReceiveSip();
    Deliver(Answer(invite, "200 OK", "b1", "Contact: <sip:bob@127.0.0.1:5062>\r\n", Sdp(40000)));
    FPeer.ReceiveSip(); // ACK
    ASSERT_EQ(call->GetState(), csEstablished);
    // Kept so that the comparison at the end shows exactly what the deactivation adds.
    const auto events = FSink->Events();

    FEngine->SetActive(false);
    // The BYE must come before the REGISTER. Its request line takes the address from the Contact
    // of the 200 OK, while the datagram itself still reaches the scripted peer.
    const std::string bye = FPeer.ReceiveSip();
    const std::string unregister = FPeer.ReceiveSip();
    EXPECT_EQ(FirstLine(bye), "BYE sip:bob@127.0.0.1:5062 SIP/2.0");
    EXPECT_EQ(FirstLine(unregister), "REGISTER sip:127.0.0.1 SIP/2.0");
    // In a REGISTER the star stands for all contacts bound to the address.
    EXPECT_EQ(HeaderValue(unregister, "Contact"), "*");
    // The call ends with the engine, its audio stopped, and the host hears of it.
    EXPECT_EQ(call->GetState(), csIdle);
    EXPECT_FALSE(call->GetMediaActive());
    // Nobody has answered the last REGISTER, so the account stays in this state. The engine has
    // forgotten it, but the test's own pointer still reaches it.
    EXPECT_EQ(FAccount->GetState(), rsUnregistering);
    EXPECT_TRUE(FEngine->Calls().empty());
    EXPECT_EQ(FEngine->FindAccount(FAccount->GetCallId()), nullptr);
    auto ended = events;
    ended.insert(ended.end(), {"Detach", "Bye"});
    EXPECT_EQ(FSink->Events(), ended);
    EXPECT_FALSE(FEngine->GetActive());
}

// ---- Timers ----

class EngineTimers : public TEngineFixture {
protected:
    void SetUp() override
    {
        // Set before the base class's SetUp so that the engine starts with this clock. Tests move
        // FOffset to jump over minutes without sleeping.
        FOptions.Clock = [this] { return FTestStart + FOffset.load(); };
        TEngineFixture::SetUp();
    }
    // Moved by the test, read by the engine's loop too.
    std::atomic<std::chrono::seconds> FOffset{std::chrono::seconds(0)};
};

TEST_F(EngineTimers, UnansweredRegistrationIsLostOnlyWhenItsRepeatsAreOver)
{
    FEngine->Register(FAccount);
    FPeer.ReceiveSip();
    // Still being repeated at 21 s: not lost yet.
    FOffset = 21s;
    // Called by hand so that the check runs at the new time at once, whatever the engine's loop is
    // doing.
    FEngine->CheckTimers();
    EXPECT_EQ(FAccount->GetState(), rsRegisterSent);
    EXPECT_TRUE(FSink->Events().empty());
    // Its transaction gives up at 32 s, and says so once.
    FOffset = 33s;
    // Read as the host reads it, under the account's lock: the engine's loop writes it.
    EXPECT_TRUE(WaitUntil([&] {
        std::lock_guard<ISipAccount> guard(*FAccount);
        return FAccount->GetState() == rsIdle;
    }));
    // One more pass with the account already idle: the list below must still hold a single event.
    FEngine->CheckTimers();
    EXPECT_TRUE(FSink->WaitFor("RegistrationBye"));
    EXPECT_EQ(FSink->Events(), std::vector<std::string>{"RegistrationBye"});
}

TEST_F(EngineTimers, RegistrationIsRefreshedAfterTenMinutes)
{
    FEngine->Register(FAccount);
    Deliver(Answer(FPeer.ReceiveSip(), "200 OK", "r"));
    // 599 and 601 lie on either side of the 600 seconds. The REGISTER was answered before, so an
    // early datagram here could not be a mere repeat of it.
    FOffset = 599s;
    FEngine->CheckTimers();
    EXPECT_TRUE(FPeer.Drain().empty());
    FOffset = 601s;
    FEngine->CheckTimers();
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "REGISTER sip:127.0.0.1 SIP/2.0");
    EXPECT_EQ(FAccount->GetState(), rsRegisterSent);
}

TEST_F(EngineTimers, UnansweredCallsEndWith408AfterTwoMinutesWithoutDisturbingTheOthers)
{
    // Both ring: their INVITEs are answered, so only the set-up limit can end them (an INVITE
    // without any answer would end its call at 32 s already).
    const ISipCallPtr first = FEngine->MakeCall(FAccount, "bob", -1, -1);
    Deliver(Answer(FPeer.ReceiveSip(), "180 Ringing", "b1"));
    const ISipCallPtr second = FEngine->MakeCall(FAccount, "carol", -1, -1);
    Deliver(Answer(FPeer.ReceiveSip(), "180 Ringing", "c1"));
    FPeer.Drain();
    // 119 and 121 enclose the limit of 120 seconds; at 119 both calls must still be listed.
    FOffset = 119s;
    FEngine->CheckTimers();
    EXPECT_EQ(FEngine->Calls().size(), 2u);
    FOffset = 121s;
    FEngine->CheckTimers();
    // A single pass has to end both calls, so taking the first off the list must not make it miss
    // the second.
    for (const ISipCallPtr& call : {first, second}) {
        EXPECT_EQ(call->GetState(), csIdle);
        EXPECT_EQ(call->GetFailureCode(), "408");
    }
    EXPECT_TRUE(FEngine->Calls().empty());
    EXPECT_EQ(FSink->Count("Bye"), 2);
    EXPECT_EQ(FSink->ByeCodes(), (std::vector<std::string>{"408", "408"})); // in place when the host hears
}

// ---- Removing calls, sound into calls ----

class EngineCalls : public TEngineFixture {};

TEST_F(EngineCalls, RemovingACallWithMediaHangsItUpWhileACallWithoutMediaJustLeaves)
{
    const ISipCallPtr quiet = FEngine->MakeCall(FAccount, "carol", -1, -1);
    const ISipCallPtr talking = FEngine->MakeCall(FAccount, "bob", -1, -1);
    // This is the INVITE to carol, who was called first. It is taken off the queue so that the
    // next one read is bob's.
    FPeer.ReceiveSip();
    const std::string invite = FPeer.ReceiveSip();
    Deliver(Answer(invite, "200 OK", "b1", "Contact: <sip:bob@127.0.0.1:5062>\r\n", Sdp(40000)));
    FPeer.ReceiveSip(); // ACK
    ASSERT_TRUE(talking->GetMediaActive());

    FEngine->RemoveCall(quiet);
    // The removed call keeps its state and nothing is sent for it, not even a CANCEL.
    EXPECT_EQ(quiet->GetState(), csInviteSent);
    EXPECT_TRUE(FPeer.Drain().empty());

    FEngine->RemoveCall(talking);
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "BYE sip:bob@127.0.0.1:5062 SIP/2.0");
    EXPECT_EQ(talking->GetState(), csIdle);
    EXPECT_FALSE(talking->GetMediaActive());
    EXPECT_TRUE(FEngine->Calls().empty());
    // All four events belong to the call with media; the quiet one leaves no trace with the host.
    EXPECT_EQ(FSink->Events(), (std::vector<std::string>{"Attach", "InviteOk", "Detach", "Bye"}));
}

TEST_F(EngineCalls, PlayedFilesAndSpokenTextBecomeTheCallsSource)
{
    const ISipCallPtr call = FEngine->MakeCall(FAccount, "bob", -1, -1);
    const std::string path = ::testing::TempDir() + "engine_play.wav";
    {
        // 8 kHz 16-bit mono, 100 ms of silence.
        const uint32_t dataSize = 1600;
        std::string header = "RIFF";
        // WAV numbers are stored low byte first: 1600 is 0x640 and becomes 40 06 00 00.
        const auto le = [&header](uint32_t v, int bytes) {
            for (int i = 0; i < bytes; ++i)
                header += static_cast<char>((v >> (8 * i)) & 0xff);
        };
        // The size field leaves out itself and the RIFF mark before it. The 36 bytes are WAVE (4),
        // the format chunk (8 + 16) and the head of the data chunk (8).
        le(36 + dataSize, 4);
        header += "WAVEfmt ";
        // In order: chunk length 16, format 1 (PCM), 1 channel, 8000 samples and 16000 bytes per
        // second, 2 bytes per sample frame, 16 bits.
        le(16, 4), le(1, 2), le(1, 2), le(8000, 4), le(16000, 4), le(2, 2), le(16, 2);
        header += "data";
        le(dataSize, 4);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // PlayWavFile opens it.
        std::ofstream(path, std::ios::binary) << header << std::string(dataSize, '\0');
    }
    FEngine->PlayWavFile(call, path);
    ASSERT_NE(call->GetWavSource(), nullptr);
    // Only the sound data counts, not the 44 bytes of header.
    EXPECT_EQ(call->GetWavSource()->GetSize(), 1600);
    // Also prepares the next check: the same path now names no file, and PlayWavFile has to throw.
    std::remove(path.c_str());

    EXPECT_THROW(FEngine->PlayWavFile(call, path), ESipError);

    FEngine->SpeakText(call, "one", 0);
    ASSERT_NE(call->GetWavSource(), nullptr);
    // Whether any sound comes out depends on the machine's voices. Without one, only the presence
    // of a source is required.
    if (SpeechVoiceCount() > 0) {
        EXPECT_GT(call->GetWavSource()->GetSize(), 0);
    }
}

} // namespace
