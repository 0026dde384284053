#pragma once
#include "media/IMediaStream.h"
#include "sip/TransportKind.h"

#include <QString>

namespace talvo {

// How the window tells a call's quality: the line button's tooltip while the call goes on, the
// event log's line when it ends, whether the line is marked as poor (an estimated MOS under
// 3.5), and what protects an encrypted call. Pure functions of what the call gives.
class TCallQualityText {
public:
    // "Ligne 2 — opus — perte 1.2 % — gigue 3 ms — aller-retour 41 ms — MOS 4.1"; the round
    // trip reads "?" until RTCP measured it, and the figures are left out while nothing came.
    static QString Tooltip(int line, const QString& codec, const TStreamQuality& quality);
    // The event log's line at the end of a call that carried audio, ending with what carried
    // its signalling and whether that audio was encrypted ("— TLS, chiffré SRTP"); empty
    // otherwise.
    static QString EndOfCall(int line, const QString& number, const TStreamQuality& quality, TSipTransport transport,
                             bool encrypted);
    // The padlock's tooltip for a call whose audio is encrypted: TLS is named too when it
    // carries the signalling (and so the keys).
    static QString Padlock(TSipTransport transport);
    static bool Poor(const TStreamQuality& quality);
};

} // namespace talvo
