#pragma once
#include <memory>
#include <string>

#include <speex/speex.h>

namespace talvo {

// The Speex codec library, opened at run time so that Talvo builds, starts and calls
// without it: when it is absent, Speex is simply not offered. Only the header's types and
// constants are used at build time; every call goes through the pointers below, which
// are all set when Load succeeds. Immutable after loading, so shareable between threads;
// the library is closed when the last holder lets go.
class TSpeexLibrary {
public:
    static constexpr const char* kDefaultFileName = "libspeex.so.1";

    // Opens the library and resolves every function; nullptr when the file cannot be
    // opened or lacks any of them.
    static std::shared_ptr<const TSpeexLibrary> Load(const std::string& fileName);
    // The process-wide library, opened from kDefaultFileName on first use (thread-safe).
    static std::shared_ptr<const TSpeexLibrary> Default();

    ~TSpeexLibrary();
    TSpeexLibrary(const TSpeexLibrary&) = delete;
    TSpeexLibrary& operator=(const TSpeexLibrary&) = delete;

    // decltype of the declarations only: naming them this way links nothing.
    decltype(&::speex_bits_init) FBitsInit = nullptr;
    decltype(&::speex_bits_reset) FBitsReset = nullptr;
    decltype(&::speex_bits_read_from) FBitsReadFrom = nullptr;
    decltype(&::speex_bits_nbytes) FBitsNbytes = nullptr;
    decltype(&::speex_bits_write) FBitsWrite = nullptr;
    decltype(&::speex_bits_destroy) FBitsDestroy = nullptr;
    decltype(&::speex_lib_get_mode) FLibGetMode = nullptr;
    decltype(&::speex_encoder_init) FEncoderInit = nullptr;
    decltype(&::speex_encoder_ctl) FEncoderCtl = nullptr;
    decltype(&::speex_encode) FEncode = nullptr;
    decltype(&::speex_encoder_destroy) FEncoderDestroy = nullptr;
    decltype(&::speex_decoder_init) FDecoderInit = nullptr;
    decltype(&::speex_decoder_ctl) FDecoderCtl = nullptr;
    decltype(&::speex_decode) FDecode = nullptr;
    decltype(&::speex_decoder_destroy) FDecoderDestroy = nullptr;

private:
    explicit TSpeexLibrary(void* handle);

    void* FHandle;
};

} // namespace talvo
