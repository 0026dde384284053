// The send tick and the receive path run on their own threads while the application's thread
// changes the call's media under them. Run under ThreadSanitizer, this is the race check of
// the call's locks.
#include "RtpTestSupport.h"
#include "tests/StatePrinters.h"

#include "media/CodecRegistry.h"
#include "media/ISipConference.h"
#include "media/ISipRecorder.h"

#include <gtest/gtest.h>

#include <thread>

using namespace talvo;
using namespace talvo::rtptest;
using enum TCallState;

namespace {

// Counts the mixing calls of both directions. The counters are atomic because the media paths
// raise them on their own threads while the test's thread reads them at the end.
class TCountingConference : public ISipConference {
public:
    void MixOutgoing(IMediaStream&, int16_t* frame) override
    {
        // Writing into the frame matters: if another thread touched the same buffer without a
        // lock, ThreadSanitizer would see two conflicting accesses.
        frame[0] = 1;
        ++Outgoing;
    }
    void MixIncoming(IMediaStream&, int16_t* frame) override
    {
        frame[0] = 1;
        ++Incoming;
    }
    std::atomic<int> Outgoing{0};
    std::atomic<int> Incoming{0};
};

// One counter serves both directions, since the test asks only whether the recorder was reached at
// all.
class TCountingRecorder : public ISipRecorder {
public:
    void AddOutgoing(const int16_t*) override { ++Frames; }
    void AddIncoming(const int16_t*) override { ++Frames; }
    void Clear() override {}
    void SaveToStream(std::ostream&) override {}
    void SaveToFile(const std::string&) override {}
    std::atomic<int> Frames{0};
};

} // namespace

TEST(CallMediaThreads, MediaChangesWhileBothPathsRun)
{
    auto sink = std::make_shared<TRecordingSink>();
    auto call = std::make_shared<TCall>(TestAccount(), sink, "");
    // The call talks to itself: its packets come back from 127.0.0.1 to its own RTP thread.
    call->SetRemoteRtpAddress("127.0.0.1");
    call->SetRemoteRtpPort(call->GetLocalRtpPort());
    call->SetCodec(CreateCodec(0));
    call->SetSilenceThreshold(500);
    call->SetSilenceTimeout(100);
    call->SetState(csEstablished);
    auto speaker = std::make_shared<TRecordingSpeaker>();
    call->SetSpeaker(speaker);

    std::atomic<bool> stop{false};
    std::thread microphone([&] {
        int i = 0;
        while (!stop) {
            // The last argument moves on by 160 samples a frame (0, 160, 320), so the tone
            // continues across frames. 697 and 1209 Hz are the DTMF pair for the digit 1.
            TFrame frame = ToneFrame(697, 1209, 6000, 160 * i++);
            // An exception leaving a thread's function would end the whole process through
            // std::terminate, so it has to be caught inside the loop.
            try {
                call->SendAudioFrame(frame.data());
            } catch (...) {
                // An unusable address raises; the capture thread drops that frame.
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    auto conference = std::make_shared<TCountingConference>();
    auto recorder = std::make_shared<TCountingRecorder>();
    const int codecs[] = {0, 8, 3};
    // The settings change with different periods, so their combinations vary from round to round.
    // Round 0 runs without conference, recorder or speaker and with both devices disabled; round 1
    // has all of them on.
    for (int round = 0; round < 60; ++round) {
        call->SetCodec(CreateCodec(codecs[round % 3]));
        call->SetConference(round % 2 ? conference : nullptr);
        call->SetRecorder(round % 3 ? recorder : nullptr);
        call->SetSpeaker(round % 5 ? speaker : nullptr);
        call->SetMicrophoneEnabled(round % 4 != 0);
        call->SetSpeakerEnabled(round % 6 != 0);
        call->SetOnHold(round % 7 == 3);
        if (round % 20 == 1)
            call->QueueDtmf("1#");
        if (round % 10 == 0)
            call->PlayWav(std::make_shared<TMemoryWav>(TBytes(1600, 1)));
        if (round % 9 == 0)
            call->SetReceivedDtmf("");
        // Rounds 5, 16, 27, 38 and 49 set the unusable address, and the following round restores
        // the loopback one.
        call->SetRemoteRtpAddress(round % 11 == 5 ? "0.0.0.0" : "127.0.0.1");
        (void)call->GetReceivedDtmf();
        (void)call->GetLastSoundTime();
        (void)call->GetInTelephoneEvent();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The thread refers to this function's locals, so it must be joined before they go out of
    // scope.
    stop = true;
    microphone.join();

    call->SetSpeaker(speaker);
    call->SetRemoteRtpAddress("127.0.0.1");
    // Thread timing decides how many frames get through, so the checks ask for some traffic and
    // not for exact counts.
    EXPECT_GT(speaker->Frames().size(), 0u);
    EXPECT_GT(conference->Outgoing.load() + conference->Incoming.load(), 0);
    EXPECT_GT(recorder->Frames.load(), 0);
    // The digits are read from the sink because the loop above sets the call's own received digits
    // to empty.
    EXPECT_NE(sink->Digits(), "");
}
