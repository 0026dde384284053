/*
 * Opens the Speex shared library with dlopen and fills a table of function pointers through which
 * callers reach the codec. Load hands the raw handle to an object before looking anything up, so
 * the same destructor closes it after a failed lookup and after normal use. Default keeps one
 * result for the whole process.
 */
#include "media/SpeexLibrary.h"

#include <dlfcn.h>

namespace talvo {

namespace {

template <typename TFunction>
bool Resolve(void* handle, const char* name, TFunction& function)
{
    function = reinterpret_cast<TFunction>(dlsym(handle, name));
    return function != nullptr;
}

} // namespace

TSpeexLibrary::TSpeexLibrary(void* handle)
    : FHandle(handle)
{
}

TSpeexLibrary::~TSpeexLibrary()
{
    dlclose(FHandle);
}

std::shared_ptr<const TSpeexLibrary> TSpeexLibrary::Load(const std::string& fileName)
{
    // RTLD_NOW makes an unresolved function fail here rather than at a later call into the codec.
    void* handle = dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return nullptr;
    std::shared_ptr<TSpeexLibrary> library(new TSpeexLibrary(handle));
    TSpeexLibrary& l = *library;
    // The chain stops at the first missing name and leaves the later pointers null, so a partly
    // filled table must not be returned.
    const bool complete = Resolve(handle, "speex_bits_read_from", l.FBitsReadFrom)
        && Resolve(handle, "speex_decoder_init", l.FDecoderInit)
        && Resolve(handle, "speex_decode", l.FDecode)
        && Resolve(handle, "speex_bits_reset", l.FBitsReset)
        && Resolve(handle, "speex_encode", l.FEncode)
        && Resolve(handle, "speex_bits_nbytes", l.FBitsNbytes)
        && Resolve(handle, "speex_bits_write", l.FBitsWrite)
        && Resolve(handle, "speex_bits_init", l.FBitsInit)
        && Resolve(handle, "speex_encoder_init", l.FEncoderInit)
        && Resolve(handle, "speex_lib_get_mode", l.FLibGetMode)
        && Resolve(handle, "speex_encoder_ctl", l.FEncoderCtl)
        && Resolve(handle, "speex_decoder_ctl", l.FDecoderCtl)
        && Resolve(handle, "speex_bits_destroy", l.FBitsDestroy)
        && Resolve(handle, "speex_encoder_destroy", l.FEncoderDestroy)
        && Resolve(handle, "speex_decoder_destroy", l.FDecoderDestroy);
    if (!complete)
        return nullptr; // the destructor closes the handle
    return library;
}

std::shared_ptr<const TSpeexLibrary> TSpeexLibrary::Default()
{
    // A null result is kept as well: a failed first load is not tried again.
    static const std::shared_ptr<const TSpeexLibrary> library = Load(kDefaultFileName);
    return library;
}

} // namespace talvo
