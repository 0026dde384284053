/*
 * Tests how the engine negotiates SRTP keys in SDP and whether the call's audio on the wire really
 * follows the outcome. The fixture plays the remote side: SIP text goes through FPeer, RTP through
 * FRtp, and one tone, kept raw and encoded, serves as the known plaintext. A test offers (Offered,
 * Answer) or answers (Dial, AnswerOurInvite), reads the engine's a=crypto lines out of its SDP,
 * and builds a TSrtpSession from them to check real packets. FInvite links the steps: it holds the
 * INVITE that opened the call, and both ReOffer and AnswerOurInvite work from it, so Offered or
 * Dial has to run first.
 */
#include "ScriptedPeer.h"
#include "tests/StatePrinters.h"

#include "media/CodecRegistry.h"
#include "media/IAudioCodec.h"
#include "media/MediaStream.h"
#include "sip/Sdes.h"

#include <cmath>

using namespace talvo;
using namespace talvo::test;
using enum TCallState;

namespace {

// SRTP on the wire: the engine against a scripted peer that offers or answers a=crypto lines,
// and reads and writes the call's RTP with keys of its own.
class Srtp : public TEngineFixture {
protected:
    void SetUp() override
    {
        TEngineFixture::SetUp();
        // At 8000 samples a second a 1000 Hz sine repeats every 8 samples (0, 5656, 8000, 5656, 0
        // and so on down), so 160 samples hold exactly 20 periods. Frames sent back to back
        // therefore join without a jump, and each block of 8 encoded bytes is the same.
        for (int i = 0; i < 160; ++i)
            FTone[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000 * i / 8000.0));
        // Payload type 0 is PCMU, one byte per sample, so 160 samples fill 160 bytes.
        uint8_t payload[160];
        CreateCodec(0)->Encode(FTone, payload);
        FTonePayload.assign(reinterpret_cast<const char*>(payload), sizeof payload);
    }

    // The peer's session description: PCMU and telephone events at FRtp, with Profile and Extra
    // lines (a=crypto) after the rtpmap.
    std::string PeerSdp(const std::string& profile, const std::string& extra)
    {
        // Extra goes in as it is, right before a=sendrecv, so each line in it has to bring its own
        // CRLF. Payload type 0 needs no rtpmap because its meaning is fixed by the RTP profile.
        return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=peer\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
               std::to_string(FRtp.Port()) + " " + profile + " 0 101\r\na=rtpmap:101 telephone-event/8000\r\n" +
               extra + "a=sendrecv\r\n";
    }
    // The same key goes into every line whatever its tag or suite, so a test can build the peer's
    // session from FPeerKey no matter which line the engine picks.
    std::string PeerLine(uint32_t tag, TSrtpSuite suite) { return BuildCryptoLine({tag, suite, FPeerKey}); }

    // An INVITE from the peer (the account's server) with Body; the call once it rings.
    ISipCallPtr Offered(const std::string& body, const std::string& callId = "srtp-in")
    {
        // Kept in a member because ReOffer edits this text later. Via branch, From tag and CSeq
        // are the same in each call of this method, so a second INVITE in one test is told apart
        // by the callId it passes.
        FInvite = "INVITE sip:alice@127.0.0.1:" + std::to_string(EnginePort()) +
                  " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(FPeer.Port()) +
                  ";branch=z9hG4bK1\r\nFrom: <sip:bob@127.0.0.1>;tag=b1\r\nTo: <sip:alice@127.0.0.1>\r\nCall-ID: " +
                  callId + "\r\nCSeq: 1 INVITE\r\nContact: <sip:bob@127.0.0.1:" + std::to_string(FPeer.Port()) +
                  ">\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n" + body;
        Deliver(FInvite);
        // The sink is read right after Deliver, without waiting. It gives the last call reported,
        // not necessarily this one: after a refused INVITE that is an earlier call, or null if
        // there was none.
        return FSink->LastInvite();
    }
    // The peer's re-INVITE within the dialog our 200 OK set up, with Body; our answer to it.
    std::string ReOffer(const std::string& ok, const std::string& body)
    {
        // The engine chose this tag in its 200 OK. Together with the unchanged From tag and
        // Call-ID it makes the new INVITE part of the existing dialog rather than a second call.
        const std::string tag = ParameterValue(HeaderValue(ok, "To"), "tag");
        std::string invite = FInvite;
        invite.replace(invite.find("To: <sip:alice@127.0.0.1>"), 25, "To: <sip:alice@127.0.0.1>;tag=" + tag);
        // A request within the dialog needs a higher CSeq, and a new branch to count as a new
        // transaction. FInvite itself stays unedited, so a second ReOffer in one test would send
        // CSeq 2 again.
        invite.replace(invite.find("CSeq: 1 INVITE"), 14, "CSeq: 2 INVITE");
        invite.replace(invite.find("branch=z9hG4bK1"), 15, "branch=z9hG4bK2");
        // Content-Length is the last header of FInvite, so cutting there removes the old length
        // and the old body in one go.
        invite = invite.substr(0, invite.find("Content-Length: ")) + "Content-Length: " + std::to_string(body.size()) +
                 "\r\n\r\n" + body;
        Deliver(invite);
        return FPeer.ReceiveSip();
    }
    // Answers Call and returns our 200 OK.
    std::string Answer(const ISipCallPtr& call)
    {
        FEngine->AnswerCall(call);
        // Skips the provisional answers that may still be queued ahead of the 200 OK. An empty
        // message means nothing more came; returning it ends the loop and lets the caller's checks
        // on the body fail.
        for (;;) {
            const std::string message = FPeer.ReceiveSip();
            if (message.empty() || message.starts_with("SIP/2.0 200"))
                return message;
        }
    }
    // Our INVITE; the peer's answer to it carries Body.
    ISipCallPtr Dial()
    {
        FCall = FEngine->MakeCall(FAccount, "bob", -1, -1);
        // The INVITE is taken off the socket here, so the next ReceiveSip of a test sees what the
        // engine sends after it.
        FInvite = FPeer.ReceiveSip();
        return FCall;
    }
    void AnswerOurInvite(const std::string& body)
    {
        // The qualification is needed: the Answer of this class, which takes a call, hides the
        // base one that builds a response.
        TEngineFixture::Deliver(TEngineFixture::Answer(FInvite, "200 OK", "b1", "Contact: <sip:bob@127.0.0.1:5062>\r\n", body));
    }

    static std::string Body(const std::string& message)
    {
        // Headers end at the first empty line. A message without one, such as the empty string of
        // a failed receive, has an empty body.
        const size_t end = message.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : message.substr(end + 4);
    }

    // Two ticks of the tone: the packet of the first goes out at the second. The datagram the
    // peer's RTP socket received.
    std::string SendTone(const ISipCallPtr& call)
    {
        int16_t frame[160];
        for (int tick = 0; tick < 2; ++tick) {
            // A fresh copy for each tick, so FTone remains the reference whatever the call does to
            // the buffer it is given.
            std::copy(FTone, FTone + 160, frame);
            call->SendAudioFrame(frame);
        }
        return FRtp.Receive().value_or(std::string());
    }
    bool HasToneBytes(const std::string& datagram) const
    {
        // Any 8 bytes of the encoded tone in a row would give it away.
        for (size_t at = 0; at + 8 <= FTonePayload.size(); at += 8)
            if (datagram.find(FTonePayload.substr(at, 8)) != std::string::npos)
                return true;
        return false;
    }
    // Datagram as the peer decrypts it with Session; empty when it does not pass.
    static std::string Unprotect(TSrtpSession& session, const std::string& datagram)
    {
        // UnprotectRtp works in place and shortens length by what SRTP added: 182 bytes with an
        // 80-bit tag come back as 172. The session also keeps the packet count of the stream, so
        // one session has to follow a stream from packet to packet.
        alignas(4) uint8_t bytes[2048];
        std::copy(datagram.begin(), datagram.end(), bytes);
        int length = int(datagram.size());
        if (!session.UnprotectRtp(bytes, length))
            return std::string();
        return std::string(reinterpret_cast<const char*>(bytes), size_t(length));
    }
    // A PCMU packet of the tone from the peer, protected with Session (none: plain).
    std::string PeerPacket(uint16_t sequence, TSrtpSession* session)
    {
        // A bare RTP header of 12 bytes: version 2, payload type 0, the sequence number in network
        // byte order, timestamp 0 and a fixed SSRC. The 256 bytes leave room for the tag that
        // ProtectRtp appends, 172 + 10 = 182 at most here.
        alignas(4) uint8_t bytes[256] = {0x80, 0x00, uint8_t(sequence >> 8), uint8_t(sequence), 0, 0, 0, 0,
                                         0x0b, 0x0b, 0x0b, 0x0b};
        std::copy(FTonePayload.begin(), FTonePayload.end(), bytes + 12);
        int length = 12 + 160;
        if (session)
            EXPECT_TRUE(session->ProtectRtp(bytes, length));
        return std::string(reinterpret_cast<const char*>(bytes), size_t(length));
    }
    static std::shared_ptr<TMediaStream> Stream(const ISipCallPtr& call)
    {
        // The count of dropped SRTP packets is read from the concrete stream class; a stream of
        // another type would give null.
        return std::dynamic_pointer_cast<TMediaStream>(call->GetMediaStream());
    }

    // The peer's media socket, apart from FPeer, which carries the SIP messages. PeerSdp announces
    // its port.
    TScriptedPeer FRtp;
    // GoogleTest builds a new fixture for each test, so each test has a key of its own.
    const TSrtpKey FPeerKey = NewSrtpKey();
    int16_t FTone[160]{};
    std::string FTonePayload;
    std::string FInvite;
    ISipCallPtr FCall;
};

TEST_F(Srtp, OfferWithKeysIsAnsweredWithOursAndMediaIsEncryptedBothWays)
{
    // Both lines are usable here, so this also checks that the first one wins.
    const ISipCallPtr call = Offered(PeerSdp("RTP/AVP", PeerLine(1, TSrtpSuite::AesCm128HmacSha1_80) +
                                                            PeerLine(2, TSrtpSuite::AesCm128HmacSha1_32)));
    ASSERT_NE(call, nullptr);
    // The log of what arrived never shows a key.
    EXPECT_EQ(FSink->LastLog().find(EncodeBase64(FPeerKey.data(), FPeerKey.size())), std::string::npos);
    EXPECT_NE(FSink->LastLog().find("inline:[key]"), std::string::npos);

    const std::string ok = Answer(call);
    const std::string body = Body(ok);
    EXPECT_NE(body.find("m=audio " + std::to_string(call->GetLocalRtpPort()) + " RTP/AVP 0 101\r\n"),
              std::string::npos) << body;
    const TSdpCrypto ours = ReadSdpCrypto(body);
    ASSERT_EQ(ours.Lines.size(), 1u) << body;
    EXPECT_EQ(ours.Lines[0].Tag, 1u);
    EXPECT_EQ(ours.Lines[0].Suite, TSrtpSuite::AesCm128HmacSha1_80);
    // Each side sends with a key it made itself; the tag and suite are what the answer repeats
    // from the offer, never the key.
    EXPECT_NE(ours.Lines[0].Key, FPeerKey);
    EXPECT_EQ(body.find("a=crypto:2"), std::string::npos);
    EXPECT_TRUE(call->GetMediaEncrypted());

    // Ours: no tone bytes on the wire; the peer reads the tone with the key we sent.
    const std::string sent = SendTone(call);
    // RTP header, PCMU payload and the 80-bit authentication tag: 12 + 160 + 10 = 182 bytes.
    ASSERT_EQ(sent.size(), 12u + 160u + 10u);
    EXPECT_FALSE(HasToneBytes(sent));
    // The first key is the one this side sends with, the second the one it reads with, so the
    // peer's session has them the other way round from the engine's.
    TSrtpSession peer(TSrtpSuite::AesCm128HmacSha1_80, FPeerKey, ours.Lines[0].Key);
    const std::string plain = Unprotect(peer, sent);
    ASSERT_EQ(plain.size(), 12u + 160u);
    EXPECT_EQ(plain.substr(12), FTonePayload);

    // Theirs: taken when it passes, dropped and counted when a byte was changed or it is plain.
    FRtp.SendTo(call->GetLocalRtpPort(), PeerPacket(1, &peer));
    EXPECT_TRUE(WaitUntil([&] { return call->GetMediaStream()->GetQuality().Received == 1; }));
    std::string tampered = PeerPacket(2, &peer);
    // Byte 40 lies 28 bytes into the encrypted payload. One flipped bit is enough for the
    // authentication tag not to match.
    tampered[40] ^= 0x20;
    FRtp.SendTo(call->GetLocalRtpPort(), tampered);
    FRtp.SendTo(call->GetLocalRtpPort(), PeerPacket(3, nullptr));
    EXPECT_TRUE(WaitUntil([&] { return Stream(call)->GetSrtpDropped() == 2; }));
    // A good packet after the two bad ones: the count goes from 1 to 2, so the dropped ones were
    // not counted as received and did not stop the stream.
    FRtp.SendTo(call->GetLocalRtpPort(), PeerPacket(4, &peer));
    EXPECT_TRUE(WaitUntil([&] { return call->GetMediaStream()->GetQuality().Received == 2; }));
}

TEST_F(Srtp, PeersNewKeyInAReInviteLeavesOurStreamCountingPastTheRollover)
{
    const ISipCallPtr call = Offered(PeerSdp("RTP/AVP", PeerLine(1, TSrtpSuite::AesCm128HmacSha1_80)));
    ASSERT_NE(call, nullptr);
    const std::string ok = Answer(call);
    const TSdpCrypto ours = ReadSdpCrypto(Body(ok));
    ASSERT_EQ(ours.Lines.size(), 1u);
    TSrtpSession peer(TSrtpSuite::AesCm128HmacSha1_80, FPeerKey, ours.Lines[0].Key);
    // Past the first rollover of our sequence numbers, the peer reading every packet.
    int16_t frame[160];
    // The first frame sends nothing yet, so this makes 65543 packets. That is more than the 65536
    // values of a 16-bit sequence number, so it wraps wherever it started. The rollover count
    // enters the SRTP computation but is not in the packet, so both ends must keep it themselves.
    for (int n = 0; n < 65536 + 8; ++n) {
        std::copy(FTone, FTone + 160, frame);
        call->SendAudioFrame(frame);
        if (n > 0)
            ASSERT_FALSE(Unprotect(peer, FRtp.Receive().value_or(std::string())).empty()) << n;
    }

    // The peer gives a new key of its own; ours stays, and so does our stream's count.
    const TSrtpKey newKey = NewSrtpKey();
    const std::string again = ReOffer(ok, PeerSdp("RTP/AVP", BuildCryptoLine({1, TSrtpSuite::AesCm128HmacSha1_80, newKey})));
    ASSERT_EQ(FirstLine(again), "SIP/2.0 200 OK");
    const TSdpCrypto stillOurs = ReadSdpCrypto(Body(again));
    ASSERT_EQ(stillOurs.Lines.size(), 1u);
    EXPECT_EQ(stillOurs.Lines[0].Key, ours.Lines[0].Key);
    // One tick is enough, since the last frame of the loop is still waiting to go out. Had the
    // re-INVITE restarted our sending session, its rollover count would be back at 0 and the
    // peer's old session could not authenticate this packet.
    std::copy(FTone, FTone + 160, frame);
    call->SendAudioFrame(frame);
    EXPECT_EQ(Unprotect(peer, FRtp.Receive().value_or(std::string())).substr(12), FTonePayload);

    // What the peer sends now is read with its new key only.
    TSrtpSession renewed(TSrtpSuite::AesCm128HmacSha1_80, newKey, ours.Lines[0].Key);
    FRtp.SendTo(call->GetLocalRtpPort(), PeerPacket(1, &renewed));
    EXPECT_TRUE(WaitUntil([&] { return call->GetMediaStream()->GetQuality().Received == 1; }));
    // The old session still holds FPeerKey, which the re-INVITE replaced, so this packet must end
    // among the dropped ones.
    FRtp.SendTo(call->GetLocalRtpPort(), PeerPacket(2, &peer));
    EXPECT_TRUE(WaitUntil([&] { return Stream(call)->GetSrtpDropped() == 1; }));
}

TEST_F(Srtp, SecureProfileAndTheFirstUsableLineAreEchoed)
{
    // An unknown suite and a bad key are passed over; the 32-bit suite is taken.
    const std::string key = EncodeBase64(FPeerKey.data(), FPeerKey.size());
    // The tag of the usable line is 5, not 3, so an answer that numbered the lines by position
    // would be noticed. Its lifetime and MKI (value 1, length 1) must not make it unusable.
    const ISipCallPtr call = Offered(PeerSdp("RTP/SAVP", "a=crypto:1 AES_256_CM_HMAC_SHA1_80 inline:" + key + "\r\n" +
                                                             "a=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:!!\r\n" +
                                                             "a=crypto:5 AES_CM_128_HMAC_SHA1_32 inline:" + key +
                                                             "|2^31|1:1\r\n"));
    ASSERT_NE(call, nullptr);
    const std::string body = Body(Answer(call));
    EXPECT_NE(body.find(" RTP/SAVP 0 101\r\n"), std::string::npos) << body;
    const TSdpCrypto ours = ReadSdpCrypto(body);
    ASSERT_EQ(ours.Lines.size(), 1u) << body;
    EXPECT_EQ(ours.Lines[0].Tag, 5u);
    EXPECT_EQ(ours.Lines[0].Suite, TSrtpSuite::AesCm128HmacSha1_32);
    // The peer's MKI is not taken over into our line, and our packets carry none: 12 + 160 + 4 =
    // 176 bytes, the last 4 being the 32-bit tag.
    EXPECT_EQ(ours.Lines[0].MkiLength, 0);

    const std::string sent = SendTone(call);
    EXPECT_EQ(sent.size(), 12u + 160u + 4u);
    TSrtpSession peer(TSrtpSuite::AesCm128HmacSha1_32, FPeerKey, ours.Lines[0].Key);
    EXPECT_EQ(Unprotect(peer, sent).substr(12), FTonePayload);
}

TEST_F(Srtp, MandatoryRefusesAnOfferWithoutUsableKeysWith488)
{
    FAccount->SetMediaEncryption(TMediaEncryption::Mandatory);
    const std::string unknownSuite = "a=crypto:1 AES_256_CM_HMAC_SHA1_80 inline:" +
                                     EncodeBase64(FPeerKey.data(), FPeerKey.size()) + "\r\n";
    // No keys at all, a secure profile whose one line has an unknown suite, and an INVITE without
    // any offer. The sizes differ, so each INVITE gets a Call-ID of its own.
    for (const std::string& body : {PeerSdp("RTP/AVP", ""), PeerSdp("RTP/SAVP", unknownSuite), std::string()}) {
        EXPECT_EQ(Offered(body, "plain-" + std::to_string(body.size())), nullptr);
        const std::string refusal = FPeer.ReceiveSip();
        EXPECT_EQ(FirstLine(refusal), "SIP/2.0 488 Not Acceptable Here") << body;
    }
    // Refused before anyone was told: no call is left in the engine and the sink saw no event.
    EXPECT_TRUE(FEngine->Calls().empty());
    EXPECT_TRUE(FSink->Events().empty());
}

TEST_F(Srtp, OffAnswersPlainAsAlwaysAndRefusesTheSecureProfile)
{
    FAccount->SetMediaEncryption(TMediaEncryption::Off);
    const ISipCallPtr call = Offered(PeerSdp("RTP/AVP", PeerLine(1, TSrtpSuite::AesCm128HmacSha1_80)));
    ASSERT_NE(call, nullptr);
    const std::string body = Body(Answer(call));
    EXPECT_EQ(body.find("a=crypto"), std::string::npos) << body;
    EXPECT_NE(body.find(" RTP/AVP 0 101\r\n"), std::string::npos) << body;
    EXPECT_FALSE(call->GetMediaEncrypted());
    const std::string sent = SendTone(call);
    EXPECT_EQ(sent.substr(12), FTonePayload);

    // Without SRTP the secure profile cannot be accepted, and answering it in the plain one would
    // not match the offer. The refused INVITE never reaches the sink, so Offered still returns the
    // first call.
    EXPECT_EQ(Offered(PeerSdp("RTP/SAVP", PeerLine(1, TSrtpSuite::AesCm128HmacSha1_80)), "savp"), call);
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "SIP/2.0 488 Not Acceptable Here");
}

TEST_F(Srtp, OurOffersFollowTheAccountsSetting)
{
    // Optional puts keys into the plain profile, so a peer that ignores them can still answer;
    // Mandatory names the secure profile and so leaves no plain way out. Default offers no keys on
    // this account, unlike on one over TLS.
    struct TCase {
        TMediaEncryption Mode;
        const char* Profile;
        bool Keys;
    } cases[] = {{TMediaEncryption::Default, "RTP/AVP", false},
                 {TMediaEncryption::Off, "RTP/AVP", false},
                 {TMediaEncryption::Optional, "RTP/AVP", true},
                 {TMediaEncryption::Mandatory, "RTP/SAVP", true}};
    for (const TCase& c : cases) {
        FAccount->SetMediaEncryption(c.Mode);
        const ISipCallPtr call = Dial();
        const std::string body = Body(FInvite);
        EXPECT_NE(body.find("m=audio " + std::to_string(call->GetLocalRtpPort()) + " " + c.Profile + " "),
                  std::string::npos) << body;
        const TSdpCrypto offered = ReadSdpCrypto(body);
        if (!c.Keys) {
            EXPECT_FALSE(offered.HasCryptoLines) << body;
        } else {
            ASSERT_EQ(offered.Lines.size(), 2u) << body;
            EXPECT_EQ(offered.Lines[0].Tag, 1u);
            EXPECT_EQ(offered.Lines[0].Suite, TSrtpSuite::AesCm128HmacSha1_80);
            EXPECT_EQ(offered.Lines[1].Tag, 2u);
            EXPECT_EQ(offered.Lines[1].Suite, TSrtpSuite::AesCm128HmacSha1_32);
            // Keys are made per line, so the peer's choice of a line also decides which key we
            // send with.
            EXPECT_NE(offered.Lines[0].Key, offered.Lines[1].Key);
            // The keys come before the packet time.
            EXPECT_LT(body.find("a=crypto:2"), body.find("a=ptime:20"));
        }
        FEngine->HangUp(call); // CANCEL
        // Removes the CANCEL and whatever else is queued; otherwise the next Dial would read it in
        // place of its INVITE.
        FPeer.Drain();
    }
}

TEST_F(Srtp, AnswerWithKeysSwitchesOurCallToSrtpWithTheChosenLine)
{
    FAccount->SetMediaEncryption(TMediaEncryption::Optional);
    const ISipCallPtr call = Dial();
    const TSdpCrypto offered = ReadSdpCrypto(Body(FInvite));
    ASSERT_EQ(offered.Lines.size(), 2u);
    // The peer picks our second line by its tag, so from here our packets must use the key of
    // Lines[1] and not that of Lines[0].
    AnswerOurInvite(PeerSdp("RTP/AVP", PeerLine(2, TSrtpSuite::AesCm128HmacSha1_32)));
    ASSERT_EQ(call->GetState(), csEstablished);
    EXPECT_TRUE(call->GetMediaEncrypted());
    const std::string sent = SendTone(call);
    EXPECT_FALSE(HasToneBytes(sent));
    TSrtpSession peer(TSrtpSuite::AesCm128HmacSha1_32, FPeerKey, offered.Lines[1].Key);
    EXPECT_EQ(Unprotect(peer, sent).substr(12), FTonePayload);
}

TEST_F(Srtp, OptionalTakesAPlainAnswer)
{
    FAccount->SetMediaEncryption(TMediaEncryption::Optional);
    const ISipCallPtr call = Dial();
    AnswerOurInvite(PeerSdp("RTP/AVP", ""));
    ASSERT_EQ(call->GetState(), csEstablished);
    EXPECT_FALSE(call->GetMediaEncrypted());
    EXPECT_EQ(SendTone(call).substr(12), FTonePayload);
}

TEST_F(Srtp, MandatoryEndsACallAnsweredWithoutKeys)
{
    FAccount->SetMediaEncryption(TMediaEncryption::Mandatory);
    const ISipCallPtr call = Dial();
    AnswerOurInvite(PeerSdp("RTP/AVP", ""));
    // A 200 OK has to be acknowledged even when its SDP is unacceptable, and an answered call can
    // no longer be cancelled, so the engine sends ACK first and then BYE.
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()).substr(0, 4), "ACK ");
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()).substr(0, 4), "BYE ");
    ASSERT_TRUE(FSink->WaitFor("Bye"));
    EXPECT_EQ(call->GetState(), csIdle);
    // The peer said 200; the 488 is the engine's own verdict on the answer, stored as if the call
    // had been refused with it.
    EXPECT_EQ(call->GetFailureCode(), "488");
    EXPECT_NE(call->GetFailureReason().find("SRTP"), std::string::npos) << call->GetFailureReason();
    EXPECT_FALSE(call->GetMediaActive());
    EXPECT_FALSE(FRtp.Receive(100).has_value()); // never a plain packet
    EXPECT_TRUE(WaitUntil([&] { return FEngine->Calls().empty(); }));
}

} // namespace
