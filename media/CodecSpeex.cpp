/*
 * Encodes and decodes fixed-size Speex frames through the entry points of a shared library object.
 * The constructor acquires two bit buffers and two codec states, and Release gives them back. Each
 * direction converts between 16-bit samples and the library's floats in a local array, and its
 * state carries over from frame to frame, so one object serves one stream.
 */
#include "media/CodecSpeex.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/AudioFrame.h"
#include "media/SpeexLibrary.h"

namespace talvo {

namespace {

int16_t RoundToSample(float value)
{
    // A corrupt stream can drive the synthesis filter anywhere, NaN included.
    if (std::isnan(value))
        return 0;
    // The limits are tested before rounding because a cast from an out-of-range long would not
    // clip. Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
    if (value >= 32767.0f)
        return 32767;
    if (value <= -32768.0f)
        return -32768;
    return static_cast<int16_t>(std::lround(value));
}

} // namespace

TCodecSpeex::TCodecSpeex()
    : TCodecSpeex(TSpeexLibrary::Default())
{
}

TCodecSpeex::TCodecSpeex(std::shared_ptr<const TSpeexLibrary> library)
    : FLibrary(std::move(library))
{
    if (!FLibrary)
        throw std::runtime_error("Speex library not available");
    const TSpeexLibrary& lib = *FLibrary;
    // Fetched before anything is acquired, so a throw here needs no cleanup.
    const SpeexMode* mode = lib.FLibGetMode(SPEEX_MODEID_NB);
    if (mode == nullptr)
        throw std::runtime_error("Speex narrow band mode not available");

    lib.FBitsInit(&FEncoderBits);
    lib.FBitsInit(&FDecoderBits);
    FEncoder = lib.FEncoderInit(mode);
    FDecoder = lib.FDecoderInit(mode);
    if (FEncoder == nullptr || FDecoder == nullptr) {
        // The destructor does not run for an object whose constructor throws, so the buffers and
        // whichever state was created are freed by hand.
        Release();
        throw std::runtime_error("Speex codec could not be created");
    }

    int samplingRate = 8000;
    int quality = 10;
    int frameSize = 0; // read as the library expects, but frames are 160 samples
    lib.FEncoderCtl(FEncoder, SPEEX_SET_SAMPLING_RATE, &samplingRate);
    lib.FEncoderCtl(FEncoder, SPEEX_SET_QUALITY, &quality);
    lib.FEncoderCtl(FEncoder, SPEEX_GET_FRAME_SIZE, &frameSize);
    lib.FDecoderCtl(FDecoder, SPEEX_GET_FRAME_SIZE, &frameSize);
    int enhancement = 0;
    lib.FDecoderCtl(FDecoder, SPEEX_SET_ENH, &enhancement);
}

TCodecSpeex::~TCodecSpeex()
{
    Release();
}

// Leaves the pointers set, so it must run once per object: from the failing constructor or from
// the destructor. Both bit buffers must have been initialized by then.
void TCodecSpeex::Release()
{
    const TSpeexLibrary& lib = *FLibrary;
    lib.FBitsDestroy(&FEncoderBits);
    lib.FBitsDestroy(&FDecoderBits);
    if (FEncoder != nullptr)
        lib.FEncoderDestroy(FEncoder);
    if (FDecoder != nullptr)
        lib.FDecoderDestroy(FDecoder);
}

int TCodecSpeex::GetFrameSamples()
{
    return kFrameSamples;
}

int TCodecSpeex::GetPayloadType()
{
    return kPayloadType;
}

int TCodecSpeex::Decode(const uint8_t* payload, int16_t* pcm, int payloadLength)
{
    const TSpeexLibrary& lib = *FLibrary;
    float samples[kFrameSamples];
    bool decoded = false;
    // Without payload the decoder is not called and its state stays as it was; samples is then
    // unset and must not be read.
    if (payloadLength > 0) {
        lib.FBitsReadFrom(&FDecoderBits, reinterpret_cast<const char*>(payload), payloadLength);
        decoded = lib.FDecode(FDecoder, &FDecoderBits, samples) == 0;
    }
    if (decoded)
        std::transform(samples, samples + kFrameSamples, pcm, RoundToSample);
    else
        std::fill_n(pcm, kFrameSamples, int16_t{0});
    return kFrameBytes;
}

int TCodecSpeex::Encode(const int16_t* pcm, uint8_t* payload)
{
    const TSpeexLibrary& lib = *FLibrary;
    float samples[kFrameSamples];
    // The encoder may overwrite its input, so it works on this copy and the caller's frame stays
    // intact.
    std::copy_n(pcm, kFrameSamples, samples);
    // Without the reset, the bits of earlier frames would be sent again ahead of this one.
    lib.FBitsReset(&FEncoderBits);
    lib.FEncode(FEncoder, samples, &FEncoderBits);
    const int bytes = std::min(lib.FBitsNbytes(&FEncoderBits), kMaxPayload);
    return lib.FBitsWrite(&FEncoderBits, reinterpret_cast<char*>(payload), bytes);
}

} // namespace talvo
