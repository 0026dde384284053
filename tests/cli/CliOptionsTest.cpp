/*
 * Exercises TCliOptions, which turns command-line words and a config file into the settings of the
 * phone. Parse handles words alone. Load adds the config file beneath them and also looks at the
 * disk, so tests of file modes, of missing files and of the speaker file go through it. Both
 * report a refusal as a message, which the tests compare whole or search for a telling piece.
 * Command lines that must be accepted mostly pass through Parsed, while tests that need real files
 * keep them in a TConfigDir that vanishes with the test.
 */
#include "cli/CliOptions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace talvo;

namespace {

// Parses words that are expected to be accepted and hands back the result by value, so each call
// starts from fresh defaults and nothing carries over from an earlier one.
TCliOptions Parsed(const std::vector<std::string>& args)
{
    TCliOptions options;
    const std::string problem = options.Parse(args);
    // This is EXPECT because the ASSERT macros return without a value and cannot be used in a
    // function that returns one. After a failure the caller's own checks therefore still run, on
    // whatever Parse had set by then.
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
    // Echo cancellation was not asked for here; the answer follows from the audio kind, on for
    // sound devices and off for files.
    EXPECT_TRUE(options.EchoCancellation()) << "sound devices";
    EXPECT_EQ(options.AccountUser(), "talvo");
}

TEST(CliOptions, EveryOptionIsReadWithItsValueAfterABlankOrAnEqualsSign)
{
    // Both spellings are mixed on purpose: a value may be the next word or follow "=" in the same
    // word. The values differ from the defaults, for example port 0 against 5075, so an option
    // that was silently ignored would show.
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
    // 65535 is the highest port taken; 65536 is among the refused command lines further down.
    EXPECT_EQ(Parsed({"--port", "65535"}).FPort, 65535);
    EXPECT_TRUE(Parsed({"--help"}).FHelp);
    EXPECT_FALSE(Parsed({"--aec", "off"}).EchoCancellation());
    EXPECT_FALSE(Parsed({"--no-aec"}).EchoCancellation());
    EXPECT_TRUE(Parsed({"--no-aec", "--aec=on"}).EchoCancellation());
    // Files have no echo to cancel unless asked.
    EXPECT_FALSE(Parsed({"--mic", "in.wav"}).EchoCancellation());
    // An explicit --aec beats the choice that file audio would make by itself.
    EXPECT_TRUE(Parsed({"--audio", "file", "--aec", "on"}).EchoCancellation());
}

TEST(CliOptions, ServerIsAHostWithAnOptionalPort)
{
    // FServer keeps the text as typed, port included. Ports 1 and 65535 are the two ends of the
    // accepted range; 0 and 65536 are refused below.
    for (const char* server : {"pbx", "pbx.example.org:5070", "127.0.0.1:1", "127.0.0.1:65535", "10.0.0.1"})
        EXPECT_EQ(Parsed({"--server", server}).FServer, server);
}

TEST(CliOptions, SoundDevicesAreChosenByNumberOrDefault)
{
    // Device 0 is a real device number, which is why "not chosen" has to be -1 and not 0.
    const TCliOptions devices =
        Parsed({"--audio", "pulse", "--mic-device", "2", "--speaker-device=0", "--ring-device", "3", "--no-ring"});
    EXPECT_EQ(devices.FAudio, TCliOptions::audioPulse);
    EXPECT_EQ(devices.FMicDevice, 2);
    EXPECT_EQ(devices.FSpeakerDevice, 0);
    EXPECT_EQ(devices.FRingDevice, 3);
    EXPECT_TRUE(devices.FNoRing);
    EXPECT_FALSE(devices.FileAudio());

    // -1 may also be typed: it undoes the earlier 4 and returns to the default device. It is the
    // only negative number with a meaning here, as -2 and -3 are refused below.
    const TCliOptions defaults = Parsed({"--ring-device", "4", "--ring-device", "-1"});
    EXPECT_EQ(defaults.FMicDevice, -1);
    EXPECT_EQ(defaults.FSpeakerDevice, -1);
    EXPECT_EQ(defaults.FRingDevice, -1);
    EXPECT_FALSE(defaults.FNoRing);
    // A file on either side means file audio, which never rings.
    EXPECT_TRUE(Parsed({"--speaker", "out.wav"}).FileAudio());
}

TEST(CliOptions, ServerOnlyGoesWithAServer)
{
    EXPECT_TRUE(Parsed({"--server", "pbx", "--server-only"}).FServerOnly);
    EXPECT_FALSE(Parsed({"--server", "pbx"}).FServerOnly);
}

TEST(CliOptions, TransportAndAuthorityFileOfTheServer)
{
    EXPECT_EQ(Parsed({"--server", "pbx"}).FTransport, TSipTransport::Udp);
    // The transport name is given in capitals here and in small letters below, so its case must
    // not matter.
    const TCliOptions tls = Parsed({"--server", "pbx", "--transport", "TLS", "--ca-file=/etc/pbx-ca.pem"});
    EXPECT_EQ(tls.FTransport, TSipTransport::Tls);
    EXPECT_EQ(tls.FCaFile, "/etc/pbx-ca.pem");
    EXPECT_EQ(Parsed({"--server", "pbx", "--transport=tcp"}).FTransport, TSipTransport::Tcp);
    // Without a server there is nothing to reach, and UDP is what direct calls use.
    EXPECT_EQ(Parsed({"--transport", "udp"}).FTransport, TSipTransport::Udp);
}

TEST(CliOptions, BadCommandLinesAreRefusedWithTheReason)
{
    // Each row pairs one command line with a piece of the message it must give. Some rows are
    // wrong in form, such as "0000080", refused although 80 would be a valid port. Others hold
    // options that are fine alone but clash: sound files with a device backend, device choices
    // with file audio, or TLS without a server.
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
        {{"--aec", "yes"}, "--aec is on or off"},
        {{"--no-aec=1"}, "takes no value"},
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
        {{"--server-only"}, "--server-only needs --server"},
        {{"--server", "pbx", "--transport", "sctp"}, "--transport is udp, tcp or tls"},
        {{"--transport", "tls"}, "--transport tls needs --server"},
        {{"--server", "pbx", "--ca-file", ""}, "--ca-file needs a file name"},
        {{"--register=yes"}, "takes no value"},
        {{"--verbose"}, "unknown option --verbose"},
        {{"server"}, "unknown option server"},
    };
    for (const auto& c : cases) {
        TCliOptions options;
        const std::string problem = options.Parse(c.FArgs);
        // This also catches a bad line that was accepted: there would be no message to search, so
        // find gives npos and the check fails.
        EXPECT_NE(problem.find(c.FReason), std::string::npos)
            << ::testing::PrintToString(c.FArgs) << " gave \"" << problem << "\"";
    }
}

TEST(CliOptions, DevicesMayBeNamedByAPartOfTheirName)
{
    // Text that is not a number is kept as a name, blanks and case included. The number beside it
    // stays at -1.
    const TCliOptions named = Parsed({"--mic-device", "USB Head", "--speaker-device=Built-in", "--ring-device", "hdmi"});
    EXPECT_EQ(named.FMicDeviceName, "USB Head");
    EXPECT_EQ(named.FSpeakerDeviceName, "Built-in");
    EXPECT_EQ(named.FRingDeviceName, "hdmi");
    EXPECT_EQ(named.FMicDevice, -1);
    // The last one counts, number or name.
    const TCliOptions renumbered = Parsed({"--mic-device", "USB", "--mic-device", "2"});
    // The later number has to clear the earlier name, or both would be set and it would be unclear
    // which one chooses the device.
    EXPECT_EQ(renumbered.FMicDeviceName, "");
    EXPECT_EQ(renumbered.FMicDevice, 2);
}

namespace {

// A config file in a directory of its own, removed with it.
class TConfigDir {
public:
    TConfigDir()
    {
        // mkdtemp writes the unique name over the six X's, so this must be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/talvo-cli-conf-XXXXXX";
        // FDir takes a copy, since the array ends with the constructor.
        FDir = mkdtemp(pattern);
    }
    ~TConfigDir() { std::filesystem::remove_all(FDir); }

    // Writes the file, replacing one of the same name, and returns its full path. The mode should
    // include owner write if the same name will be written again, as the loop over bad files does.
    std::string Write(const std::string& name, const std::string& text, std::filesystem::perms mode)
    {
        const std::string path = FDir + "/" + name;
        // The stream is a temporary, so the text is flushed and the file closed at the end of this
        // statement, before the mode changes and before anything reads it.
        std::ofstream(path) << text;
        // Set explicitly because the mode of a newly created file depends on the umask, and the
        // tests need exact modes.
        std::filesystem::permissions(path, mode);
        return path;
    }

    std::string FDir;
};

// Mode 0600. Adding group_read gives the 0640, and adding others_read the 0604, that the refusal
// messages below quote.
constexpr auto kUserOnly = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

} // namespace

TEST(CliOptions, ConfigFileGivesOptionsThatTheCommandLineOverrides)
{
    TConfigDir dir;
    // The text covers what a config line may look like: a comment, an empty line, blanks around
    // name and value, a value with blanks inside, and a name with or without its dashes.
    const std::string file = dir.Write("cli.conf",
                                       "# the daily account\n"
                                       "server 127.0.0.1:5070\n"
                                       "\n"
                                       "  user   alice  \n"
                                       "password a secret with blanks\n"
                                       "--register\n"
                                       "port 5090\n",
                                       kUserOnly);
    // The first run names the file with --config, the second leaves it to the default path. Both
    // must give the same settings, with the typed port 0 beating the file's 5090.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--config", file, "--port", "0"}, std::vector<std::string>{"--port=0"}}) {
        TCliOptions options;
        // The second run finds it as the default file.
        ASSERT_EQ(options.Load(args, file), "");
        EXPECT_EQ(options.FServer, "127.0.0.1:5070");
        EXPECT_EQ(options.AccountUser(), "alice");
        EXPECT_EQ(options.FPassword, "a secret with blanks");
        EXPECT_TRUE(options.FRegister);
        EXPECT_EQ(options.FPort, 0); // typed wins over the file
        EXPECT_EQ(options.FConfig, file);
    }
    // No default file: nothing is read, and nothing is wrong.
    TCliOptions plain;
    // Only a default file may be absent; one named with --config must exist, as the next test
    // shows.
    EXPECT_EQ(plain.Load({"--user", "bob"}, dir.FDir + "/absent.conf"), "");
    EXPECT_EQ(plain.AccountUser(), "bob");
    EXPECT_EQ(plain.FConfig, "");
}

TEST(CliOptions, ConfigFilesThatOthersCanReadOrThatSayWrongThingsAreRefused)
{
    TConfigDir dir;
    using std::filesystem::perms;
    // Errors inside a file carry its name and a line number counted from 1: "verbose" on the
    // second line is reported as cli.conf:2, with the dashes added.
    const struct {
        const char* FText;
        perms FMode;
        std::string FReason; // a piece of the message
    } cases[] = {
        {"password x\n", kUserOnly | perms::group_read, "is open to others (mode 0640); make it yours alone: chmod 600"},
        {"password x\n", kUserOnly | perms::others_read, "(mode 0604)"},
        {"server pbx\nverbose\n", kUserOnly, "cli.conf:2: unknown option --verbose"},
        {"port\n", kUserOnly, "cli.conf:1: option --port needs a value"},
        {"register yes\n", kUserOnly, "cli.conf:1: option --register takes no value"},
        {"config /etc/other.conf\n", kUserOnly, "cli.conf:1: a config file cannot name another one"},
    };
    for (const auto& c : cases) {
        const std::string file = dir.Write("cli.conf", c.FText, c.FMode);
        TCliOptions options;
        const std::string problem = options.Load({"--config", file}, "");
        EXPECT_NE(problem.find(c.FReason), std::string::npos) << c.FText << " gave \"" << problem << "\"";
        // The same file found as the default is refused just as well, but never stands
        // between the user and --help.
        TCliOptions byDefault;
        // The message must be identical however the file was found.
        EXPECT_EQ(byDefault.Load({}, file), problem);
        TCliOptions help;
        EXPECT_EQ(help.Load({"--help"}, file), "");
        EXPECT_TRUE(help.FHelp);
    }
    TCliOptions missing;
    EXPECT_EQ(missing.Load({"--config", dir.FDir + "/none.conf"}, ""),
              "config file " + dir.FDir + "/none.conf: No such file or directory");
    TCliOptions directory;
    EXPECT_EQ(directory.Load({"--config", dir.FDir}, ""), "config file " + dir.FDir + " is not a regular file");
}

TEST(CliOptions, DefaultConfigIsInTheUsersConfigDirectory)
{
    const char* savedConfig = std::getenv("XDG_CONFIG_HOME");
    // The value is copied before setenv runs, because changing the environment may invalidate the
    // pointer that getenv returned.
    const std::string saved = savedConfig ? savedConfig : "";
    setenv("XDG_CONFIG_HOME", "/home/ann/.cfg", 1);
    EXPECT_EQ(TCliOptions::DefaultConfigPath(), "/home/ann/.cfg/talvo/cli.conf");
    setenv("XDG_CONFIG_HOME", "", 1); // unset or empty: the home's .config
    const char* home = std::getenv("HOME");
    // Without an absolute HOME there is no expected path to compare with, so this check is left
    // out.
    if (home && home[0] == '/')
        EXPECT_EQ(TCliOptions::DefaultConfigPath(), std::string(home) + "/.config/talvo/cli.conf");
    // The pointer now only tells "was unset" from "was set but empty", which the copy alone
    // cannot. The environment belongs to the whole process, so later tests would see a value left
    // behind. The checks above are EXPECT, so a failed one still gets here.
    if (savedConfig)
        setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

TEST(CliOptions, AnExistingSpeakerFileIsKeptUnlessOverwriteIsGiven)
{
    TConfigDir dir;
    // Only the file's presence matters for the refusal.
    const std::string existing = dir.Write("heard.wav", "RIFF", kUserOnly);
    TCliOptions kept;
    EXPECT_EQ(kept.Load({"--speaker", existing}, ""),
              "--speaker " + existing + " exists; give --overwrite to replace it, or another file name");
    TCliOptions replaced;
    EXPECT_EQ(replaced.Load({"--speaker", existing, "--overwrite"}, ""), "");
    EXPECT_TRUE(replaced.FOverwrite);
    TCliOptions fresh;
    EXPECT_EQ(fresh.Load({"--speaker", dir.FDir + "/new.wav"}, ""), "");
    // Even the Load that was given --overwrite left the file in place.
    EXPECT_EQ(std::filesystem::exists(existing), true); // Load only looks
}
