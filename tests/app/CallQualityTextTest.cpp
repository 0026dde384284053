// The window's words for a call's quality: the line button's tooltip, the event log's line at
// the end of a call, which calls are marked as poor, and the padlock's tooltip.
#include "app/CallQualityText.h"

#include <QtTest>

using namespace talvo;

namespace {

// Builds stream figures by hand and compares the French texts made from them, character for
// character, including separators and rounding. Tooltip and EndOfCall are run from tables, and the
// tooltip's rows also check Poor, so the words and the flag are tested on the same figures. A
// round trip of -1 stands for one not yet known, and a received count of 0 for a call without
// audio. Padlock depends on the transport alone and is checked directly.
TStreamQuality Quality(uint64_t received, double loss, double jitter, double rtt, double mos)
{
    TStreamQuality q;
    q.Received = received;
    q.LossPercent = loss;
    q.JitterMs = jitter;
    q.RttMs = rtt;
    q.Mos = mos;
    return q;
}

} // namespace

// Both types are used as table columns, which QTest accepts only for types known to Qt's metatype
// system.
Q_DECLARE_METATYPE(talvo::TStreamQuality)
Q_DECLARE_METATYPE(talvo::TSipTransport)

class CallQualityTextTest : public QObject {
    Q_OBJECT
private slots:
    void Tooltip_data()
    {
        QTest::addColumn<QString>("codec");
        QTest::addColumn<TStreamQuality>("quality");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("poor");
        // An empty codec means there is no call, so the line's name stands alone.
        QTest::newRow("no call") << "" << TStreamQuality{} << "Ligne 2" << false;
        // With nothing received the figures would mean nothing, so they are left out. The MOS of 0
        // must not mark the call as poor either.
        QTest::newRow("nothing received yet") << "opus" << Quality(0, 0, 0, -1, 0) << "Ligne 2 — opus" << false;
        // Loss and MOS are shown with one decimal and jitter with none: 3.4 gives 3 and 4.38 gives
        // 4.4. The unknown round trip of -1 is shown as a question mark, never as a negative time.
        QTest::newRow("round trip not known")
            << "g722" << Quality(500, 0.2, 3.4, -1, 4.38)
            << "Ligne 2 — g722 — perte 0.2 % — gigue 3 ms — aller-retour ? ms — MOS 4.4" << false;
        QTest::newRow("poor call")
            << "pcmu" << Quality(900, 8, 20, 180, 2.6)
            << "Ligne 2 — pcmu — perte 8.0 % — gigue 20 ms — aller-retour 180 ms — MOS 2.6 — qualité médiocre" << true;
        // The figures here sit on the good side of the limit, so a MOS of exactly 3.5 is not yet
        // poor; changing the comparison to include it would break this row.
        QTest::newRow("just at the limit is not poor")
            << "pcmu" << Quality(900, 1, 1, 10, 3.5) << "Ligne 2 — pcmu — perte 1.0 % — gigue 1 ms — aller-retour 10 ms — MOS 3.5"
            << false;
    }
    void Tooltip()
    {
        QFETCH(QString, codec);
        QFETCH(TStreamQuality, quality);
        QFETCH(QString, expected);
        QFETCH(bool, poor);
        QCOMPARE(TCallQualityText::Tooltip(2, codec, quality), expected);
        QCOMPARE(TCallQualityText::Poor(quality), poor);
    }

    void EndOfCall_data()
    {
        QTest::addColumn<int>("line");
        QTest::addColumn<TStreamQuality>("quality");
        QTest::addColumn<TSipTransport>("transport");
        QTest::addColumn<bool>("encrypted");
        QTest::addColumn<QString>("expected");
        // An empty text tells the caller that there is nothing to log. The received count decides
        // this, whatever the transport and encryption say.
        QTest::newRow("no audio, no line") << 1 << Quality(0, 0, 0, -1, 0) << TSipTransport::Tls << true << QString();
        // The two literals are joined by the compiler into one expected text. The poor mark comes
        // after the figures and before the transport.
        QTest::newRow("poor plain call over UDP")
            << 3 << Quality(250, 5, 12, 40, 2.9) << TSipTransport::Udp << false
            << "Fin d'appel ligne 3 (0612) : perte 5.0 % — gigue 12 ms — aller-retour 40 ms — MOS 2.9"
               " — qualité médiocre — UDP, non chiffré";
        // Transport and media encryption are separate inputs, so SRTP is reported even when the
        // signalling travels in the clear.
        QTest::newRow("SRTP over UDP")
            << 2 << Quality(250, 0, 3, 20, 4.3) << TSipTransport::Udp << true
            << "Fin d'appel ligne 2 (0612) : perte 0.0 % — gigue 3 ms — aller-retour 20 ms — MOS 4.3 — UDP, chiffré SRTP";
        QTest::newRow("SRTP over TLS")
            << 2 << Quality(250, 0, 3, 20, 4.3) << TSipTransport::Tls << true
            << "Fin d'appel ligne 2 (0612) : perte 0.0 % — gigue 3 ms — aller-retour 20 ms — MOS 4.3 — TLS, chiffré SRTP";
        QTest::newRow("plain media over TCP")
            << 2 << Quality(250, 0, 3, 20, 4.3) << TSipTransport::Tcp << false
            << "Fin d'appel ligne 2 (0612) : perte 0.0 % — gigue 3 ms — aller-retour 20 ms — MOS 4.3 — TCP, non chiffré";
    }
    void EndOfCall()
    {
        QFETCH(int, line);
        QFETCH(TStreamQuality, quality);
        QFETCH(TSipTransport, transport);
        QFETCH(bool, encrypted);
        QFETCH(QString, expected);
        QCOMPARE(TCallQualityText::EndOfCall(line, "0612", quality, transport, encrypted), expected);
    }

    // Only TLS protects the keys in the signalling, so only TLS is named beside SRTP.
    void Padlock()
    {
        QCOMPARE(TCallQualityText::Padlock(TSipTransport::Tls), QStringLiteral("Appel chiffré (TLS et SRTP)"));
        QCOMPARE(TCallQualityText::Padlock(TSipTransport::Tcp), QStringLiteral("Appel chiffré (SRTP)"));
        QCOMPARE(TCallQualityText::Padlock(TSipTransport::Udp), QStringLiteral("Appel chiffré (SRTP)"));
    }
};


QTEST_MAIN(CallQualityTextTest)
#include "CallQualityTextTest.moc"
