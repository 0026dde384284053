#pragma once
#include "media/IMediaStream.h"

#include <QString>

namespace talvo {

// How the window tells a call's quality: the line button's tooltip while the call goes on, the
// event log's line when it ends, and whether the line is marked as poor (an estimated MOS under
// 3.5). Pure functions of the figures the call's media stream gives.
class TCallQualityText {
public:
    // "Ligne 2 — opus — perte 1.2 % — gigue 3 ms — aller-retour 41 ms — MOS 4.1"; the round
    // trip reads "?" until RTCP measured it, and the figures are left out while nothing came.
    static QString Tooltip(int line, const QString& codec, const TStreamQuality& quality);
    // The event log's line at the end of a call that carried audio, ending with whether that
    // audio was encrypted; empty otherwise.
    static QString EndOfCall(int line, const QString& number, const TStreamQuality& quality, bool encrypted);
    static bool Poor(const TStreamQuality& quality);
};

} // namespace talvo
