/*
 * Forwards playback, pumping and queries to the TSpeakerThread it owns; destroying the speaker
 * destroys that object, whose destructor joins the playback thread.
 */
#include "media/Speaker.h"

namespace talvo {

TSpeaker::TSpeaker(int deviceId, int sampleRate) : FThread(std::make_unique<TSpeakerThread>(deviceId, sampleRate)) {}

TSpeaker::~TSpeaker() = default;

void TSpeaker::Play(const void* data, int length)
{
    FThread->Play(data, length);
}

int TSpeaker::GetSampleRate()
{
    return FThread->GetSampleRate();
}

void TSpeaker::Pump()
{
    FThread->Pump();
}

void TSpeaker::ReleasePump()
{
    FThread->ReleasePump();
}

bool TSpeaker::CanPlay()
{
    return FThread->CanPlay();
}

} // namespace talvo
