/*
 * Protects and unprotects a call's media packets through libsrtp, with one library context per
 * direction. The constructor builds a policy from each key and creates both contexts or throws;
 * the protect calls then use the sending context, the unprotect calls the receiving one. When keys
 * are exchanged anew, the adopt methods swap contexts between two sessions, so that a direction
 * keeps its packet counters.
 */
#include "media/SrtpSession.h"
#include "base/Identifiers.h"
#include "base/SipError.h"
#include <algorithm>
#include <cstring>
#include <mutex>
#include <srtp2/srtp.h>
#include <string>
#include <utility>

namespace talvo {

namespace {

constexpr std::string_view kSuite80 = "AES_CM_128_HMAC_SHA1_80";
constexpr std::string_view kSuite32 = "AES_CM_128_HMAC_SHA1_32";

// If the lambda throws, the once_flag stays unset, so the next session tries the start again.
void InitLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (srtp_init() != srtp_err_status_ok)
            throw ESipError("SRTP library failed to start");
    });
}

void SetPolicy(srtp_policy_t& policy, TSrtpSuite suite, unsigned char* key, srtp_ssrc_type_t ssrc)
{
    // Zeroing leaves the optional pointers null, including the link to a further policy, which
    // srtp_create would follow.
    std::memset(&policy, 0, sizeof policy);
    if (suite == TSrtpSuite::AesCm128HmacSha1_32)
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtp);
    else
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    // SRTCP is always authenticated with the full 80 bits.
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    policy.ssrc.type = ssrc;
    // Only the pointer is stored: the key bytes must stay in place until srtp_create has run.
    policy.key = key;
    // The RTP replay window in packets: with 1000 as the highest index seen, 873 can still pass
    // and 872 is too old.
    policy.window_size = 128;
}

} // namespace

std::string_view SrtpSuiteName(TSrtpSuite suite)
{
    return suite == TSrtpSuite::AesCm128HmacSha1_32 ? kSuite32 : kSuite80;
}

std::optional<TSrtpSuite> SrtpSuiteFromName(std::string_view name)
{
    if (name == kSuite80)
        return TSrtpSuite::AesCm128HmacSha1_80;
    if (name == kSuite32)
        return TSrtpSuite::AesCm128HmacSha1_32;
    return std::nullopt;
}

TSrtpKey NewSrtpKey()
{
    TSrtpKey key;
    RandomBytes(key.data(), key.size());
    return key;
}

TSrtpSession::TSrtpSession(TSrtpSuite suite, const TSrtpKey& sendKey, const TSrtpKey& receiveKey,
                           uint32_t receiveMki, int receiveMkiLength)
    : FSuite(suite), FReceiveMki(receiveMkiLength > 0 ? 1 : 0)
{
    InitLibrary();
    // The library copies the keys into its own contexts; these copies go with this frame.
    TSrtpKey send = sendKey;
    TSrtpKey receive = receiveKey;
    srtp_policy_t outbound;
    srtp_policy_t inbound;
    SetPolicy(outbound, suite, send.data(), ssrc_any_outbound);
    SetPolicy(inbound, suite, receive.data(), ssrc_any_inbound);
    unsigned char mki[4] = {};
    srtp_master_key_t master{receive.data(), mki, 0};
    srtp_master_key_t* masters[] = {&master};
    if (receiveMkiLength > 0) {
        master.mki_size = static_cast<unsigned>(std::min(receiveMkiLength, 4));
        // Most significant byte first: an MKI of 1 with length 4 becomes 00 00 00 01.
        for (unsigned i = 0; i < master.mki_size; ++i)
            mki[i] = static_cast<unsigned char>(receiveMki >> (8 * (master.mki_size - 1 - i)));
        // The library reads the key list only when the single key is null.
        inbound.key = nullptr;
        inbound.keys = masters;
        inbound.num_master_keys = 1;
    }
    srtp_err_status_t status = srtp_create(&FSend, &outbound);
    if (status == srtp_err_status_ok)
        status = srtp_create(&FReceive, &inbound);
    explicit_bzero(send.data(), send.size());
    explicit_bzero(receive.data(), receive.size());
    if (status != srtp_err_status_ok) {
        // A constructor that throws never reaches the destructor, so the sending context is freed
        // here.
        if (FSend)
            srtp_dealloc(FSend);
        throw ESipError("SRTP session refused (" + std::to_string(int(status)) + ")");
    }
}

TSrtpSession::~TSrtpSession()
{
    // Deallocation wipes the session keys.
    srtp_dealloc(FSend);
    srtp_dealloc(FReceive);
}

void TSrtpSession::AdoptSending(TSrtpSession& older)
{
    // A swap keeps one owner per context: the older session gets this one's context and frees it
    // when destroyed.
    std::swap(FSend, older.FSend);
}

void TSrtpSession::AdoptReceiving(TSrtpSession& older)
{
    std::swap(FReceive, older.FReceive);
    // The flag travels with its context, because it must match whether that context was set up
    // with an MKI.
    std::swap(FReceiveMki, older.FReceiveMki);
}

bool TSrtpSession::ProtectRtp(uint8_t* packet, int& length)
{
    return srtp_protect(FSend, packet, &length) == srtp_err_status_ok;
}

bool TSrtpSession::UnprotectRtp(uint8_t* packet, int& length)
{
    return srtp_unprotect_mki(FReceive, packet, &length, FReceiveMki) == srtp_err_status_ok;
}

bool TSrtpSession::ProtectRtcp(uint8_t* packet, int& length)
{
    return srtp_protect_rtcp(FSend, packet, &length) == srtp_err_status_ok;
}

bool TSrtpSession::UnprotectRtcp(uint8_t* packet, int& length)
{
    return srtp_unprotect_rtcp_mki(FReceive, packet, &length, FReceiveMki) == srtp_err_status_ok;
}

} // namespace talvo
