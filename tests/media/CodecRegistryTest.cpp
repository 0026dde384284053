/*
 * Checks how payload types map to codec factories, and how codec preferences are read from and
 * written as text. The process-wide registry is only queried; tests that register something build
 * a registry of their own, so they can't disturb each other. Two orders are kept apart: registered
 * types come back in registration order, while the default list has its own order and leaves out
 * what isn't registered. A type that can't be created gives a null codec, not an exception.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "media/CodecG711.h"
#include "media/CodecRegistry.h"
#include "media/SpeexLibrary.h"

namespace talvo {
namespace {

using TTypes = std::vector<int>;

TEST(CodecRegistry, ProcessWideRegistryHasEveryCodecInOrder)
{
    // This stops the test early, because without the library type 110 would be missing from both
    // lists below and the failures would hide the cause.
    ASSERT_NE(TSpeexLibrary::Default(), nullptr) << "libspeex1 is a dependency of the build";
    EXPECT_EQ(TCodecRegistry::Instance().RegisteredPayloadTypes(), (TTypes{8, 0, 3, 110, 9, 111}));
    EXPECT_EQ(DefaultPayloadList(), (TTypes{0, 8, 3, 110})) << "the wideband codecs are not offered by default";
}

TEST(CodecRegistry, CreatesAFreshCodecOfEachRegisteredType)
{
    for (int type : {0, 8, 3, 110}) {
        ASSERT_TRUE(IsCodecRegistered(type)) << type;
        IAudioCodecPtr first = CreateCodec(type);
        IAudioCodecPtr second = CreateCodec(type);
        ASSERT_NE(first, nullptr) << type;
        ASSERT_NE(second, nullptr) << type;
        // The pointers are compared, so a registry handing out one shared codec would fail here.
        // Codecs can carry state from frame to frame, which two calls must not mix.
        EXPECT_NE(first, second) << "each call owns its codec";
        EXPECT_EQ(first->GetPayloadType(), type);
        EXPECT_EQ(first->GetFrameSamples(), 160);
        EXPECT_EQ(first->GetSampleRate(), 8000);
        EXPECT_EQ(first->GetClockRate(), 8000);
    }
}

TEST(CodecRegistry, WidebandCodecsDeclareTheirRatesAndSdpNames)
{
    struct TCase {
        int Type;
        int SampleRate;
        int ClockRate;
        int FrameSamples;
        const char* RtpMap;
    };
    // Both frames last 20 ms: 320 samples at 16000 Hz and 960 at 48000 Hz. G.722 samples at 16000
    // Hz but its RTP clock is fixed at 8000, so timestamps must follow the clock rate and not the
    // sample rate.
    for (const TCase& c : {TCase{9, 16000, 8000, 320, "G722/8000"}, TCase{111, 48000, 48000, 960, "opus/48000/2"}}) {
        IAudioCodecPtr codec = CreateCodec(c.Type);
        ASSERT_NE(codec, nullptr) << c.Type;
        EXPECT_EQ(codec->GetPayloadType(), c.Type);
        EXPECT_EQ(codec->GetSampleRate(), c.SampleRate) << c.Type;
        EXPECT_EQ(codec->GetClockRate(), c.ClockRate) << c.Type;
        EXPECT_EQ(codec->GetFrameSamples(), c.FrameSamples) << c.Type;
        EXPECT_EQ(codec->GetRtpMap(), c.RtpMap) << c.Type;
    }
}

TEST(CodecRegistry, UnknownTypesGiveNothing)
{
    // The list includes a negative number, the direct neighbour of the last built-in type (112),
    // the top of RTP's seven-bit range (127) and a number beyond it.
    for (int type : {-1, 1, 2, 18, 101, 112, 127, 1000}) {
        EXPECT_FALSE(IsCodecRegistered(type)) << type;
        EXPECT_EQ(CreateCodec(type), nullptr) << type;
    }
}

TEST(CodecRegistry, WithoutSpeexLibraryTypeIsLeftOut)
{
    TCodecRegistry registry;
    // Loading a library that isn't there gives null, and registration then skips type 110 while
    // the others keep their order.
    registry.RegisterBuiltinCodecs(TSpeexLibrary::Load("libspeex-not-installed.so.1"));
    EXPECT_EQ(registry.RegisteredPayloadTypes(), (TTypes{8, 0, 3, 9, 111}));
    EXPECT_EQ(registry.DefaultPayloadList(), (TTypes{0, 8, 3}));
    EXPECT_FALSE(registry.IsCodecRegistered(110));
    EXPECT_EQ(registry.CreateCodec(110), nullptr);
}

TEST(CodecRegistry, RegisteringAgainReplacesTheFactoryInPlace)
{
    TCodecRegistry registry;
    registry.RegisterBuiltinCodecs(nullptr);
    int calls = 0;
    // The factory put under type 0 makes an A-law codec, which reports type 8. That mismatch shows
    // which factory ran, and the counter shows that it ran once.
    registry.RegisterCodec([&calls] { ++calls; return std::make_shared<TCodecPCMA>(); }, 0);
    IAudioCodecPtr codec = registry.CreateCodec(0);
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(codec->GetPayloadType(), 8) << "made by the replacing factory";
    EXPECT_EQ(registry.RegisteredPayloadTypes(), (TTypes{8, 0, 3, 9, 111}));

    // A new type goes to the end, whereas the replaced type 0 above kept its second place.
    registry.RegisterCodec([] { return std::make_shared<TCodecPCMA>(); }, 96);
    EXPECT_EQ(registry.RegisteredPayloadTypes(), (TTypes{8, 0, 3, 9, 111, 96}));
    EXPECT_EQ(registry.DefaultPayloadList(), (TTypes{0, 8, 3})) << "only the default types count";
}

TEST(CodecRegistry, FailingFactoryGivesNothing)
{
    TCodecRegistry registry;
    // The type stays registered although its factory throws; the exception is turned into a null
    // codec, so callers have to check the result even after IsCodecRegistered said yes.
    registry.RegisterCodec([]() -> IAudioCodecPtr { throw std::runtime_error("no codec"); }, 110);
    EXPECT_TRUE(registry.IsCodecRegistered(110));
    EXPECT_EQ(registry.CreateCodec(110), nullptr);
}

TEST(CodecRegistry, EmptyRegistryFiltersEverythingOut)
{
    TCodecRegistry registry;
    EXPECT_TRUE(registry.DefaultPayloadList().empty());
    EXPECT_EQ(registry.CreateCodec(0), nullptr);
}

TEST(CodecOrder, NamesRoundTripAndUnknownOrRepeatedNamesAreRefused)
{
    std::string error;
    // Commas and spaces both separate names, and upper or lower case makes no difference. The
    // order of the names is kept.
    EXPECT_EQ(ParseCodecOrder("opus, G722,pcmu pcma", error), (TTypes{111, 9, 0, 8}));
    EXPECT_EQ(error, "");
    EXPECT_EQ(CodecOrderText({111, 9, 0, 8, 3, 110}), "opus,g722,pcmu,pcma,gsm,speex");
    EXPECT_EQ(ParseCodecOrder(CodecOrderText({3, 110, 9}), error), (TTypes{3, 110, 9}));
    EXPECT_EQ(CodecOrderText({0, 42}), "pcmu") << "an unknown type has no name";
    // An unknown name, a repeated one, an empty text and one of separators alone each give an
    // empty list together with an error text.
    for (const char* bad : {"ilbc", "pcmu,,pcmu", "", " , "}) {
        EXPECT_TRUE(ParseCodecOrder(bad, error).empty()) << bad;
        EXPECT_NE(error, "") << bad;
    }
}

} // namespace
} // namespace talvo
