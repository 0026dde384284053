#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct gsm_state;

namespace talvo {

// Decodes the 65-byte blocks of a GSM WAV file (two 20 ms frames each) a piece at a time,
// keeping the codec's state between pieces, so that a file decoded block by block sounds as
// one decoded whole. One thread uses it.
class TGsmWavDecoder {
public:
    TGsmWavDecoder();
    ~TGsmWavDecoder();
    TGsmWavDecoder(const TGsmWavDecoder&) = delete;
    TGsmWavDecoder& operator=(const TGsmWavDecoder&) = delete;

    // Appends the 320 samples of each whole block of Blocks to Out (a shorter last piece is
    // left out). False once a block was refused: decoding stops there, keeping what came before.
    bool Decode(std::span<const uint8_t> blocks, std::vector<int16_t>& out);
    // Starts again as a fresh decoder.
    void Reset();

private:
    struct TDeleter {
        void operator()(gsm_state* state) const;
    };
    std::unique_ptr<gsm_state, TDeleter> FCodec;
};

} // namespace talvo
