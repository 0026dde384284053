#pragma once
#include <cstdint>
#include <vector>

struct SpeexResamplerState_;

namespace talvo {

// Converts a continuous stream of 16-bit mono samples from one rate to another, piece by
// piece, keeping the filter's state between pieces so that the joins are inaudible. Used
// where a sound device cannot run at the rate the audio path needs. One thread at a time.
class TStreamResampler {
public:
    // Raises ESipError when the rates cannot be converted.
    TStreamResampler(int inRate, int outRate);
    ~TStreamResampler();
    TStreamResampler(const TStreamResampler&) = delete;
    TStreamResampler& operator=(const TStreamResampler&) = delete;

    // Converts Count samples and appends what the filter gives for them to Out: on average
    // Count x OutRate / InRate samples, delayed by the filter's few milliseconds.
    void Process(const int16_t* samples, int count, std::vector<int16_t>& out);

private:
    SpeexResamplerState_* FState;
};

} // namespace talvo
