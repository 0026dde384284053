#include "cli/CliOptions.h"

#include <gtest/gtest.h>

using namespace talvo;

namespace {

TCliOptions Parsed(const std::vector<std::string>& args)
{
    TCliOptions options;
    const std::string problem = options.Parse(args);
    EXPECT_EQ(problem, "") << "for " << ::testing::PrintToString(args);
    return options;
}

} // namespace

TEST(CliOptions, DefaultsAreThoseOfAPhoneOnPort5075SendingRfc2833)
{
    const TCliOptions options = Parsed({});
    EXPECT_EQ(options.FPort, 5075);
    EXPECT_EQ(options.FDtmf, dtmfRFC2833);
    EXPECT_EQ(options.FAudio, TCliOptions::audioDefault);
    EXPECT_FALSE(options.FRegister);
    EXPECT_FALSE(options.FAutoAnswer);
    EXPECT_FALSE(options.FLog);
    EXPECT_EQ(options.AccountUser(), "talvo");
}

TEST(CliOptions, EveryOptionIsReadWithItsValueAfterABlankOrAnEqualsSign)
{
    const TCliOptions options =
        Parsed({"--port", "0", "--server=127.0.0.1:5070", "--user", "alice", "--password=a=b c", "--proxy", "px",
                "--stun", "st", "--register", "--dtmf", "info", "--auto-answer", "--audio=file", "--mic", "in.wav",
                "--speaker", "out.wav", "--log"});
    EXPECT_EQ(options.FPort, 0);
    EXPECT_EQ(options.FServer, "127.0.0.1:5070");
    EXPECT_EQ(options.AccountUser(), "alice");
    EXPECT_EQ(options.FPassword, "a=b c"); // only the first "=" separates
    EXPECT_EQ(options.FProxy, "px");
    EXPECT_EQ(options.FStun, "st");
    EXPECT_TRUE(options.FRegister);
    EXPECT_EQ(options.FDtmf, dtmfSipInfo);
    EXPECT_TRUE(options.FAutoAnswer);
    EXPECT_EQ(options.FAudio, TCliOptions::audioFile);
    EXPECT_EQ(options.FMic, "in.wav");
    EXPECT_EQ(options.FSpeaker, "out.wav");
    EXPECT_TRUE(options.FLog);

    EXPECT_EQ(Parsed({"--dtmf", "inband"}).FDtmf, dtmfInBand);
    EXPECT_EQ(Parsed({"--dtmf", "info", "--dtmf", "rfc2833"}).FDtmf, dtmfRFC2833); // the last one counts
    EXPECT_EQ(Parsed({"--port", "65535"}).FPort, 65535);
    EXPECT_TRUE(Parsed({"--help"}).FHelp);
}

TEST(CliOptions, ServerIsAHostWithAnOptionalPort)
{
    for (const char* server : {"pbx", "pbx.example.org:5070", "127.0.0.1:1", "127.0.0.1:65535", "10.0.0.1"})
        EXPECT_EQ(Parsed({"--server", server}).FServer, server);
}

TEST(CliOptions, SoundDevicesAreChosenByNumberOrDefault)
{
    const TCliOptions devices =
        Parsed({"--audio", "pulse", "--mic-device", "2", "--speaker-device=0", "--ring-device", "3", "--no-ring"});
    EXPECT_EQ(devices.FAudio, TCliOptions::audioPulse);
    EXPECT_EQ(devices.FMicDevice, 2);
    EXPECT_EQ(devices.FSpeakerDevice, 0);
    EXPECT_EQ(devices.FRingDevice, 3);
    EXPECT_TRUE(devices.FNoRing);
    EXPECT_FALSE(devices.FileAudio());

    const TCliOptions defaults = Parsed({"--ring-device", "4", "--ring-device", "-1"});
    EXPECT_EQ(defaults.FMicDevice, -1);
    EXPECT_EQ(defaults.FSpeakerDevice, -1);
    EXPECT_EQ(defaults.FRingDevice, -1);
    EXPECT_FALSE(defaults.FNoRing);
    // A file on either side means file audio, which never rings.
    EXPECT_TRUE(Parsed({"--speaker", "out.wav"}).FileAudio());
}

TEST(CliOptions, BadCommandLinesAreRefusedWithTheReason)
{
    const struct {
        std::vector<std::string> FArgs;
        const char* FReason; // a piece of the message
    } cases[] = {
        {{"--port"}, "needs a value"},
        {{"--port", "65536"}, "--port"},
        {{"--port", "-1"}, "--port"},
        {{"--port", "50x"}, "--port"},
        {{"--port", ""}, "--port"},
        {{"--port", "0000080"}, "--port"},
        {{"--server", ""}, "--server needs a host"},
        {{"--server", ":"}, "--server needs a host"},
        {{"--server", ":5060"}, "--server needs a host"},
        {{"--server=pbx:notaport"}, "--server needs a port from 1 to 65535"},
        {{"--server", "pbx:"}, "--server needs a port"},
        {{"--server", "pbx:65536"}, "--server needs a port"},
        {{"--server", "pbx:0"}, "--server needs a port"},
        {{"--server", "pbx:-5"}, "--server needs a port"},
        {{"--server", "pbx:5060:5061"}, "--server needs a port"},
        {{"--server", "bob@pbx"}, "--server needs a host name"},
        {{"--server", "pbx example"}, "--server needs a host name"},
        {{"--dtmf", "morse"}, "--dtmf"},
        {{"--audio", "alsa"}, "--audio"},
        {{"--audio", "portaudio", "--mic", "x.wav"}, "--mic"},
        {{"--audio", "pulse", "--speaker", "x.wav"}, "--mic and --speaker"},
        {{"--audio", "file", "--mic-device", "1"}, "--mic-device and --speaker-device"},
        {{"--ring-device", "-2"}, "--ring-device needs a device number"},
        {{"--mic-device", "1x"}, "--mic-device needs a device number"},
        {{"--mic-device", "-3"}, "--mic-device needs a device number"},
        {{"--ring-device", "  "}, "--ring-device needs a device number"},
        {{"--audio", "file", "--speaker-device", "USB"}, "--mic-device and --speaker-device"},
        {{"--speaker-device", ""}, "--speaker-device needs a device number"},
        {{"--no-ring=yes"}, "takes no value"},
        {{"--register=yes"}, "takes no value"},
        {{"--verbose"}, "unknown option --verbose"},
        {{"server"}, "unknown option server"},
    };
    for (const auto& c : cases) {
        TCliOptions options;
        const std::string problem = options.Parse(c.FArgs);
        EXPECT_NE(problem.find(c.FReason), std::string::npos)
            << ::testing::PrintToString(c.FArgs) << " gave \"" << problem << "\"";
    }
}
