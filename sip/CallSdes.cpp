/*
 * Settles which SRTP keys a call's media runs with, from the crypto lines of SDP offers and
 * answers. What was agreed lives in the call's TCallSdes, which the functions here share. When the
 * peer offers, TakeCryptoOffer must run first, since AnswerProfile and AnswerCryptoLines only
 * repeat the answer it stored. When we offer, OfferCryptoLines makes the keys and TakeCryptoAnswer
 * later matches the reply against them. Both Take functions end in RunSrtp or RunPlain, unless
 * they refuse or no keys were ever offered.
 */
#include "sip/CallSdes.h"
#include "base/SipError.h"
#include "sip/ISipAccount.h"
#include "sip/ISipCall.h"
#include "sip/SipMessage.h"
#include <memory>

namespace talvo {

namespace {

constexpr const char* kPlainProfile = "RTP/AVP";
constexpr const char* kSecureProfile = "RTP/SAVP";

// A call without an account counts as Default. Default that stays Default here still accepts a
// peer's keys, but offers its own only while SRTP is already running.
TMediaEncryption Mode(ISipCall& call)
{
    const auto account = call.GetAccount();
    const TMediaEncryption mode = account ? account->GetMediaEncryption() : TMediaEncryption::Default;
    // Over TLS nobody on the way reads the signalling, so keys may travel in it: unless told
    // otherwise, our offers carry them there.
    if (mode == TMediaEncryption::Default && call.GetTransport() == TSipTransport::Tls)
        return TMediaEncryption::Optional;
    return mode;
}

// The tag is left out on purpose: a peer may renumber a line in a later offer without changing the
// key, and that must not restart the session.
bool SameKey(const std::optional<TCryptoLine>& running, const TCryptoLine& line)
{
    return running && running->Suite == line.Suite && running->Key == line.Key && running->Mki == line.Mki &&
           running->MkiLength == line.MkiLength;
}

// Media runs with these keys from now on; a repeated pair leaves the running session (and its
// replay and rollover state) alone.
bool RunSrtp(ISipCall& call, const TCryptoLine& sending, const TCryptoLine& receiving)
{
    TCallSdes& sdes = call.GetSdes();
    const bool running = call.GetMediaEncrypted();
    const bool keepSending = running && SameKey(sdes.Sending, sending);
    const bool keepReceiving = running && SameKey(sdes.Receiving, receiving);
    if (keepSending && keepReceiving)
        return true;
    try {
        call.SetSrtp(std::make_unique<TSrtpSession>(sending.Suite, sending.Key, receiving.Key, receiving.Mki,
                                                    receiving.MkiLength),
                     keepSending, keepReceiving);
    } catch (const ESipError&) {
        return false;
    }
    // Recorded only once the session is in place, so keys that raise ESipError leave the record of
    // the running pair as it was.
    sdes.Sending = sending;
    sdes.Receiving = receiving;
    return true;
}

void RunPlain(ISipCall& call)
{
    TCallSdes& sdes = call.GetSdes();
    sdes.Sending.reset();
    sdes.Receiving.reset();
    call.SetSrtp(nullptr);
}

// The last case keeps a Default call encrypted: once Sending is set, a later offer of ours carries
// keys again.
bool OffersKeys(ISipCall& call)
{
    const TMediaEncryption mode = Mode(call);
    return mode == TMediaEncryption::Optional || mode == TMediaEncryption::Mandatory ||
           (mode != TMediaEncryption::Off && call.GetSdes().Sending.has_value());
}

} // namespace

std::string OfferProfile(ISipCall& call)
{
    const bool secure = Mode(call) == TMediaEncryption::Mandatory || (OffersKeys(call) && call.GetSdes().SecureProfile);
    return secure ? kSecureProfile : kPlainProfile;
}

std::string OfferCryptoLines(ISipCall& call)
{
    if (!OffersKeys(call))
        return std::string();
    TCallSdes& sdes = call.GetSdes();
    // Made once per call, so a repeated INVITE or a re-INVITE shows the same tags and keys, and an
    // answer can be matched to them.
    if (sdes.Offered.empty()) {
        sdes.Offered.push_back({1, TSrtpSuite::AesCm128HmacSha1_80, NewSrtpKey()});
        sdes.Offered.push_back({2, TSrtpSuite::AesCm128HmacSha1_32, NewSrtpKey()});
    }
    std::string lines;
    for (const TCryptoLine& line : sdes.Offered)
        lines += BuildCryptoLine(line);
    return lines;
}

std::string AnswerProfile(ISipCall& call)
{
    const TCallSdes& sdes = call.GetSdes();
    return sdes.Answer && sdes.SecureProfile ? kSecureProfile : kPlainProfile;
}

std::string AnswerCryptoLines(ISipCall& call)
{
    const TCallSdes& sdes = call.GetSdes();
    return sdes.Answer ? BuildCryptoLine(*sdes.Answer) : std::string();
}

bool TakeCryptoOffer(ISipCall& call, const TSipMessage& offer)
{
    const TMediaEncryption mode = Mode(call);
    const TSdpCrypto crypto = ReadSdpCrypto(offer.FBody);
    TCallSdes& sdes = call.GetSdes();
    if (mode == TMediaEncryption::Off || crypto.Lines.empty()) {
        // Plain RTP, which a peer that asks for RTP/SAVP, or an account that insists, refuses.
        if (crypto.SecureProfile || mode == TMediaEncryption::Mandatory)
            return false;
        sdes.Answer.reset();
        sdes.SecureProfile = false;
        RunPlain(call);
        return true;
    }
    const TCryptoLine& chosen = crypto.Lines.front();
    // Our key stays while the peer keeps offering the same suite.
    if (!sdes.Answer || sdes.Answer->Suite != chosen.Suite)
        sdes.Answer = TCryptoLine{chosen.Tag, chosen.Suite, NewSrtpKey()};
    // The answer must echo the tag of this offer even when the key is kept: the same suite first
    // offered as tag 1 and now as tag 3 is answered with 3.
    sdes.Answer->Tag = chosen.Tag;
    sdes.SecureProfile = crypto.SecureProfile;
    return RunSrtp(call, *sdes.Answer, chosen);
}

bool TakeCryptoAnswer(ISipCall& call, const TSipMessage& answer)
{
    TCallSdes& sdes = call.GetSdes();
    if (sdes.Offered.empty())
        return true; // we offered no keys: whatever the answer says, media stays as it is
    const TSdpCrypto crypto = ReadSdpCrypto(answer.FBody);
    // Tag and suite must both agree: tag 2 with the 80 suite matches nothing, because we offered
    // that suite as tag 1.
    for (const TCryptoLine& line : crypto.Lines)
        for (const TCryptoLine& ours : sdes.Offered)
            if (line.Tag == ours.Tag && line.Suite == ours.Suite)
                return RunSrtp(call, ours, line);
    if (Mode(call) == TMediaEncryption::Mandatory)
        return false;
    RunPlain(call);
    return true;
}

} // namespace talvo
