#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo {

// The parsed form of one received datagram: a flat record of exactly the values the rest of
// the system reads. Parsing makes one pass over every line (headers and body alike), testing
// each against a fixed list of prefixes, and never fails: whatever is absent stays empty.
// Created and owned by whoever received the datagram; never shared between threads.
class TSipMessage {
public:
    explicit TSipMessage(std::string_view text);

    int PayloadCount() const { return static_cast<int>(FPayloads.size()); }
    int Payload(int index) const { return FPayloads.at(static_cast<size_t>(index)); }
    int RecordRouteCount() const { return FRecordRoutes ? static_cast<int>(FRecordRoutes->size()) : 0; }
    std::string RecordRoute(int index) const;

    std::vector<int32_t> FPayloads;                       // m=audio payload types without 101
    std::optional<std::vector<std::string>> FRecordRoutes; // absent without a Record-Route line
    std::string FSignal;
    std::string FBody;
    std::string FCallId;
    std::string FText;
    std::string FViaHost;
    std::string FRequestUri;
    std::string FRequestUser;
    std::string FToUri;
    std::string FFromUri;
    std::string FViaPort;
    std::string FRPort;
    std::string FNonce;
    std::string FStatusCode;
    std::string FRealm;
    std::string FOpaque;
    std::string FQop;
    std::string FCSeqMethod;
    std::string FFrom;
    std::string FTo;
    std::string FVias;
    std::string FContactUri;
    std::string FCSeq;
    std::string FFromTag;
    std::string FToTag;
    std::string FMediaAddress;
    std::string FMediaPort;
    std::string FContactHost;
    std::string FContactPort;
    std::string FToUser;
    std::string FToHostPort;
    std::string FToHost;
    std::string FFromHost;
    std::string FFromUser;
    std::string FFromHostPort;
    std::string FRecordRouteLines;

    // What a phone needs beyond the values above to talk with other phones: the SDP payload
    // mappings (dynamic types are only meaningful through them), the SDP direction attribute
    // ("sendonly", ...; empty without one) and the URI of a Refer-To header.
    struct TRtpMap {
        int Type;
        std::string Encoding; // lower case with its clock rate: "speex/8000"
    };
    std::vector<TRtpMap> FRtpMaps;
    std::string FSdpDirection;
    std::string FReferToUri;

    // Where the datagram came from (set by whoever received it; empty for a built text):
    // answers go back there, whatever the message says of itself.
    std::string FSourceHost;
    int FSourcePort = 0;

    // The encoding the SDP maps Type to; empty when it has no rtpmap line.
    std::string RtpMapOf(int type) const;

private:
    // One pass over the text collects views of the values; the fields are then built from them.
    struct TScan;
    explicit TSipMessage(const TScan* scan);
};

} // namespace talvo
