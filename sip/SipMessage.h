#pragma once
#include "sip/TransportKind.h"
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
    // mappings of dynamic types (96 to 127: only they are meaningful through an rtpmap line),
    // the SDP direction attribute ("sendonly", ...; empty without one) and the URI of a
    // Refer-To header.
    //
    // An encoding name with its clock rate ("speex/8000") as the line writes it, held in place
    // so that reading an rtpmap line allocates nothing; it compares without regard to ASCII case,
    // as encoding names do. Names longer than the room kept (no audio encoding is) equal nothing.
    class TRtpEncoding {
    public:
        static constexpr size_t KRoom = 22;
        // Left unset: only the maps a message holds are ever read.
        TRtpEncoding() = default;
        explicit TRtpEncoding(std::string_view name);
        // As written, cut to the room kept.
        std::string_view View() const { return {FText, FSize < KRoom ? FSize : KRoom}; }
        // Lower case, as the engine compares it.
        std::string Lower() const;
        friend bool operator==(const TRtpEncoding& encoding, std::string_view name);

    private:
        char FText[KRoom];
        uint8_t FSize; // the name's length, capped at 255: above KRoom it fits nowhere
    };
    struct TRtpMap {
        int Type;
        TRtpEncoding Encoding;
    };
    // The dynamic mappings in the order of their lines, up to one per dynamic type; lines past
    // that many are left out. Iterated like a container of TRtpMap.
    class TRtpMaps {
    public:
        static constexpr size_t KCapacity = 32;
        TRtpMaps() = default;
        // Only the maps held are copied.
        TRtpMaps(const TRtpMaps& other);
        TRtpMaps& operator=(const TRtpMaps& other);
        const TRtpMap* begin() const { return FMaps; }
        const TRtpMap* end() const { return FMaps + FCount; }
        size_t size() const { return FCount; }
        bool empty() const { return FCount == 0; }
        void Add(int type, std::string_view encoding);

    private:
        TRtpMap FMaps[KCapacity];
        uint8_t FCount = 0;
    };
    TRtpMaps FRtpMaps;
    std::string FSdpDirection;
    // The SDP asks for RTCP on the RTP port ("a=rtcp-mux").
    bool FRtcpMux = false;
    std::string FReferToUri;

    // Where the datagram came from (set by whoever received it; empty for a built text):
    // answers go back there, whatever the message says of itself.
    std::string FSourceHost;
    int FSourcePort = 0;
    // What it came by, and for a stream the connection (0 for a datagram): answers go back
    // on it.
    TSipTransport FSourceTransport = TSipTransport::Udp;
    int FSourceConnection = 0;

    // The encoding the SDP maps a dynamic Type to, in lower case; empty when it has no rtpmap
    // line (the first line for a type counts) or Type is not dynamic.
    std::string RtpMapOf(int type) const;
    // The Contact URI as the target of a request: FContactUri, with the transport parameter
    // the contact gave when it is TCP or TLS (";transport=tcp"), so that a proxy reaches it by
    // the same transport. Any other parameter is left out, as in FContactUri.
    std::string ContactTarget() const;
    // True when Type is mapped to Encoding ("speex/8000", any case); allocates nothing.
    bool RtpMapIs(int type, std::string_view encoding) const;

private:
    // One pass over the text collects views of the values; the fields are then built from them.
    struct TScan;
    explicit TSipMessage(const TScan* scan);
};

} // namespace talvo
