#include "media/Speaker.h"

namespace talvo {

TSpeaker::TSpeaker(int deviceId) : FThread(std::make_unique<TSpeakerThread>(deviceId)) {}

TSpeaker::~TSpeaker() = default;

void TSpeaker::Play(const void* data, int length)
{
    FThread->Play(data, length);
}

bool TSpeaker::CanPlay()
{
    return FThread->CanPlay();
}

} // namespace talvo
