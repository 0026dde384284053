/*
 * Turns a key into a sound number, and a number into a view of bytes built into the program.
 */
#include "sound/EmbeddedSounds.h"

#include "EmbeddedSoundData.h"

namespace talvo {

std::span<const uint8_t> EmbeddedSound(int resource) {
    if (resource < 1 || resource > kRingToneResource)
        return {};
    // Numbers start at 1: '#' is 12 and reads entry 11.
    const TEmbeddedSoundData& sound = kEmbeddedSoundData[resource - 1];
    return {sound.FBytes, sound.FSize};
}

int KeyToneResource(char key) {
    if (key >= '1' && key <= '9')
        return key - '0';
    switch (key) {
    case '0': return 10;
    case '*': return 11;
    case '#': return 12;
    default: return 0;
    }
}

} // namespace talvo
