// G.722 and Opus in the session descriptions: which codec an offer gets with the default order
// and with a user's own, the lines our offers and answers carry for them, and an Opus offer
// under the peer's own payload number answered and sent under that number.
#include "ScriptedPeer.h"

#include "media/CodecRegistry.h"
#include "media/IAudioCodec.h"
#include "sip/Call.h"
#include "sip/CallRequests.h"

#include <gtest/gtest.h>

using namespace talvo;
using namespace talvo::test;

namespace {

TEST(WidebandNegotiation, DefaultOrderTakesAWidebandCodecOnlyWhenTheOfferPutsItFirst)
{
    struct TCase {
        std::vector<int> Codecs; // empty: the default order
        std::vector<int32_t> Offer;
        int Expected;
    };
    const TCase cases[] = {
        {{}, {111, 0, 8}, 111},
        {{}, {9, 0}, 9},
        {{}, {96, 9, 0}, 9},       // a type we do not know does not count as first
        {{}, {0, 111, 9}, 0},      // listed after one of ours: our order, as before
        {{}, {8, 9}, 8},
        {{}, {9, 111}, 9},
        {{}, {18, 111}, 111},
        // A user's own order is followed as given, wideband codecs or not.
        {{111, 9, 0}, {0, 9}, 9},
        {{111, 9, 0}, {0, 8}, 0},
        {{0, 8}, {111, 0}, 0},
        {{0, 8}, {111, 9}, -1},
    };
    for (const TCase& c : cases) {
        TSipEngine engine(0);
        if (!c.Codecs.empty())
            engine.SetCodecs(c.Codecs);
        EXPECT_EQ(engine.NegotiatePayload(c.Offer), c.Expected)
            << "codecs " << ::testing::PrintToString(c.Codecs) << " offer " << ::testing::PrintToString(c.Offer);
    }
}

class WidebandSdp : public TEngineFixture {
protected:
    std::string Invite(const std::string& callId, const std::string& mediaLines)
    {
        const std::string body = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=peer\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n" +
                                 mediaLines;
        return "INVITE sip:alice@127.0.0.1:" + std::to_string(EnginePort()) +
               " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(FVia.Port()) +
               ";branch=z9hG4bK1\r\nFrom: \"Bob\" <sip:bob@127.0.0.1>;tag=b1\r\nTo: <sip:alice@127.0.0.1>\r\n"
               "Call-ID: " +
               callId + "\r\nCSeq: 1 INVITE\r\nContact: <sip:bob@127.0.0.1:" + std::to_string(FVia.Port()) +
               ">\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body;
    }
    // The SDP of our answer to an offer of MediaLines, and the call it made.
    std::string AnswerTo(const std::string& mediaLines, ISipCallPtr& call)
    {
        Deliver(Invite("wb-1", mediaLines));
        call = FSink->LastInvite();
        if (!call)
            return {};
        call->SetState(TCallState::csRinging);
        FEngine->AnswerCall(call);
        // The 100 and 180 came first, then our 200 with the answer, where the INVITE came from
        // (or at its Via address, which the engine used to answer).
        for (TScriptedPeer* peer : {&FPeer, &FVia})
            for (std::string message = peer->ReceiveSip(500); !message.empty(); message = peer->ReceiveSip(500))
                if (message.rfind("SIP/2.0 200", 0) == 0)
                    return message.substr(message.find("\r\n\r\n") + 4);
        return {};
    }

    TScriptedPeer FVia;
};

TEST_F(WidebandSdp, OpusOfferedFirstUnderThePeersNumberIsAnsweredAndSentUnderIt)
{
    ISipCallPtr call;
    const std::string answer = AnswerTo("m=audio 41000 RTP/AVP 96 0 101\r\n"
                                        "a=rtpmap:96 opus/48000/2\r\n"
                                        "a=fmtp:96 useinbandfec=1\r\n"
                                        "a=rtpmap:101 telephone-event/8000\r\n",
                                        call);
    ASSERT_NE(call, nullptr);
    ASSERT_NE(call->GetCodec(), nullptr);
    EXPECT_EQ(call->GetCodec()->GetPayloadType(), 111);
    EXPECT_EQ(call->GetCodec()->GetWirePayloadType(), 96);
    EXPECT_NE(answer.find("m=audio " + std::to_string(call->GetLocalRtpPort()) + " RTP/AVP 96 101\r\n"),
              std::string::npos)
        << answer;
    EXPECT_NE(answer.find("a=rtpmap:96 opus/48000/2\r\na=fmtp:96 useinbandfec=1\r\n"), std::string::npos) << answer;
}

TEST_F(WidebandSdp, G722OfferedFirstIsAnsweredWithItsRtpMap)
{
    ISipCallPtr call;
    const std::string answer = AnswerTo("m=audio 41000 RTP/AVP 9 8 101\r\n"
                                        "a=rtpmap:9 G722/8000\r\n"
                                        "a=rtpmap:101 telephone-event/8000\r\n",
                                        call);
    ASSERT_NE(call, nullptr);
    ASSERT_NE(call->GetCodec(), nullptr);
    EXPECT_EQ(call->GetCodec()->GetPayloadType(), 9);
    EXPECT_EQ(call->GetCodec()->GetSampleRate(), 16000);
    EXPECT_NE(answer.find("RTP/AVP 9 101\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("a=rtpmap:9 G722/8000\r\n"), std::string::npos) << answer;
}

TEST_F(WidebandSdp, NarrowbandOfferIsAnsweredExactlyAsBefore)
{
    ISipCallPtr call;
    const std::string answer = AnswerTo("m=audio 41000 RTP/AVP 8 0 9 101\r\n"
                                        "a=rtpmap:101 telephone-event/8000\r\n",
                                        call);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->GetCodec()->GetPayloadType(), 0);
    EXPECT_NE(answer.find("RTP/AVP 0 101\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("rtpmap:0"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("G722"), std::string::npos) << answer;
}

TEST_F(WidebandSdp, OfferListingTheWidebandCodecsGivesTheirLines)
{
    auto call = std::make_shared<TCall>(FAccount, nullptr, "wb-offer");
    const std::string offer = BuildSdpOffer(*call, "111 9 0 8");
    EXPECT_NE(offer.find("RTP/AVP 111 9 0 8 101\r\n"), std::string::npos) << offer;
    EXPECT_NE(offer.find("a=rtpmap:111 opus/48000/2\r\na=fmtp:111 useinbandfec=1\r\na=rtpmap:9 G722/8000\r\n"),
              std::string::npos)
        << offer;
    const std::string narrow = BuildSdpOffer(*call, "0 8 3 110");
    EXPECT_EQ(narrow.find("opus"), std::string::npos);
    EXPECT_EQ(narrow.find("G722"), std::string::npos);
}

} // namespace
