/*
 * Turns the command line and an optional config file into the option fields that the rest of the
 * program reads. Load drives it: it parses the arguments into a scratch object to find the config
 * file, lets ReadConfig apply that file, then parses the arguments again on top. ReadConfig
 * rewrites each line as one "--name=value" argument and hands it to Parse, so both sources share
 * the same syntax and checks. Fields keep their values from one Parse call to the next, so the
 * order of these calls decides which source wins. Problems travel back as text, where an empty
 * string means success, and the first one stops the reading.
 */
#include "cli/CliOptions.h"

#include "media/CodecRegistry.h"
#include "sip/Decimal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace talvo {

namespace {

// Digits only (at most five), at most 65535; -1 otherwise.
int ParsePort(const std::string& text)
{
    // Five digits still allow numbers up to 99999, so the range needs its own test: "70000" parses
    // here and becomes -1 on the next line.
    const int value = ParseDecimal(text, TSign::Rejected, 5).value_or(-1);
    return value <= 65535 ? value : -1;
}

// Why a --server value is unusable, or an empty string. The engine takes what stands before
// the first colon as the host and what follows as the port, falling back to 5060 when that is
// no number: a typing error would send everything to a port nobody meant.
std::string ServerProblem(const std::string& value)
{
    // Without a colon, substr(0, npos) takes the whole text as the host. "pbx:5070" gives host
    // "pbx" and port "5070", while "::1" gives an empty host and is refused.
    const size_t colon = value.find(':');
    const std::string host = value.substr(0, colon);
    if (host.empty())
        return "--server needs a host: HOST or HOST:PORT";
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and count
    // as control characters. The "@" catches a user typed before the host, as in "bob@pbx".
    for (const char c : host)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == '@' || c == '/')
            return "--server needs a host name or address, not \"" + host + "\"";
    // Below 1 covers both the -1 of a bad number and port 0, which --port accepts as "any free
    // port" but which cannot be a destination.
    if (colon != std::string::npos && ParsePort(value.substr(colon + 1)) < 1)
        return "--server needs a port from 1 to 65535 after the colon";
    return {};
}

// A device number of the lists that "devices" prints, or -1 for the default; -2 otherwise.
int ParseDevice(const std::string& text)
{
    // Tested first because the parser below rejects signs, so "-1" would otherwise come out as the
    // error value -2.
    if (text == "-1")
        return -1;
    return ParseDecimal(text, TSign::Rejected, 4).value_or(-2);
}

// Text that starts like a number ("-2", "3x") is a mistyped number, not a device's name.
bool LooksNumeric(const std::string& text)
{
    // A device whose name begins with a digit, say "3D Audio", is therefore read as a bad number;
    // a later part of the name, such as "Audio", still finds it.
    return !text.empty() && (text[0] == '-' || (text[0] >= '0' && text[0] <= '9'));
}

// Carriage returns count as blanks, so a config file with CR LF line ends reads the same as one
// without.
std::string TrimBlanks(const std::string& text)
{
    const size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos)
        return {};
    // The second search cannot fail, since a non-blank character was found above. For "  ab "
    // begin is 2 and the last match is 3, so the length is 3 + 1 - 2 = 2.
    return text.substr(begin, text.find_last_not_of(" \t\r") + 1 - begin);
}

} // namespace

// The defaults quoted in this text are typed by hand, for instance 5075 and rfc2833, and have to
// be changed together with the field initialisers in the header.
const char* TCliOptions::Usage()
{
    return "usage: talvo-cli [options]   (commands on standard input, events on standard output)\n"
           "  --port N              SIP port (default 5075; 0: any free port)\n"
           "  --server HOST[:PORT]  the account's server; every request and answer goes there\n"
           "                        (without it, calls from phones that call this one directly\n"
           "                        are still answered)\n"
           "  --user U              the account's user name (default talvo)\n"
           "  --password P          the account's password\n"
           "  --proxy HOST          outbound proxy\n"
           "  --stun HOST           STUN server\n"
           "  --register            register once started\n"
           "  --dtmf inband|rfc2833|info   how digits are sent (default rfc2833)\n"
           "  --codecs LIST         codec order of our offers, first choice first, from pcmu,\n"
           "                        pcma, gsm, speex, g722, opus (default pcmu,pcma,gsm,speex;\n"
           "                        a call offered g722 or opus first takes it all the same)\n"
           "  --auto-answer         answer incoming calls at once\n"
           "  --aec on|off          echo cancellation and noise suppression of calls (default\n"
           "                        on with sound devices, off with files; off for a\n"
           "                        headset). --no-aec is --aec off\n"
           "  --audio pulse|portaudio|file  sound devices, or files (default: the sound server\n"
           "                        when one answers, else portaudio when a device exists, else\n"
           "                        silence; --mic or --speaker imply file)\n"
           "  --mic FILE.wav        what calls capture, looped (default: silence)\n"
           "  --speaker FILE.wav    where what calls play is written, as they play (default:\n"
           "                        nowhere); an existing file is kept unless --overwrite\n"
           "  --overwrite           let --speaker replace an existing file\n"
           "  --mic-device N|NAME   capture device of calls: its number in the list that the\n"
           "                        devices command prints, or (part of) its name; default\n"
           "                        -1: the default device. Likewise:\n"
           "  --speaker-device N|NAME  playback device of calls\n"
           "  --ring-device N|NAME  playback device that rings\n"
           "  --no-ring             do not ring on incoming calls\n"
           "  --server-only         refuse (403) every request that does not come from --server\n"
           "  --srtp off|optional|mandatory  encrypted media (SRTP, keys in the SDP). Without\n"
           "                        it: offers with keys are answered with SRTP, ours are plain;\n"
           "                        off: plain only; optional: our offers carry keys too;\n"
           "                        mandatory: RTP/SAVP only, plain offers refused (488)\n"
           "  --transport udp|tcp|tls  how the account reaches --server (default udp). tcp and\n"
           "                        tls keep one connection to it (TLS to port 5061 unless\n"
           "                        --server names one); tls checks the server's certificate\n"
           "                        and its name, and makes our offers carry SRTP keys\n"
           "  --ca-file FILE        PEM file of the authorities trusted for the server's\n"
           "                        certificate (default: the system's)\n"
           "  --refuse-transfer     decline (603) a far end's transfer of our call, instead of\n"
           "                        calling the address it names\n"
           "  --log                 print every received SIP message as log lines\n"
           "  --config FILE         read options from FILE first, one \"option value\" a line\n"
           "                        (\"server pbx.example.org\", \"register\"); the file must be\n"
           "                        readable by its owner only. Default:\n"
           "                        $XDG_CONFIG_HOME/talvo/cli.conf, when it exists\n"
           "  --help                this text\n"
           "Type help on standard input for the commands.\n";
}

// Adds to what the object already holds rather than resetting it. A flag can only be switched on,
// so a flag set by the config file cannot be taken back by an argument, whereas an option with a
// value is replaced by its last occurrence.
std::string TCliOptions::Parse(const std::vector<std::string>& args)
{
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool hasValue = false;
        // Only the first "=" splits, so "--password=a=b" keeps "a=b" as its value. The value is
        // copied out before the name is cut short.
        if (const size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            hasValue = true;
        }

        // Flags.
        bool* flag = name == "--register"      ? &FRegister
                     : name == "--auto-answer" ? &FAutoAnswer
                     : name == "--log"         ? &FLog
                     : name == "--no-ring"     ? &FNoRing
                     : name == "--overwrite"   ? &FOverwrite
                     : name == "--server-only" ? &FServerOnly
                     : name == "--refuse-transfer" ? &FRefuseTransfer
                     : name == "--help" || name == "-h" ? &FHelp
                                                        : nullptr;
        // Handled apart from the flag table because it stores 0 in a three-way number, not true in
        // a bool. It shares that field with --aec, so whichever of the two comes last wins.
        if (name == "--no-aec") {
            if (hasValue)
                return "option " + name + " takes no value";
            FEchoCancellation = 0;
            continue;
        }
        if (flag) {
            if (hasValue)
                return "option " + name + " takes no value";
            *flag = true;
            continue;
        }

        // Each name here needs its own branch in the chain below, except the three device options,
        // which share the final else. A name added only here would land in that else and change
        // the ring device.
        static const char* const kWithValue[] = {"--port", "--server", "--user", "--password", "--proxy",
                                                 "--stun", "--dtmf",   "--codecs", "--aec", "--audio", "--mic",     "--speaker",
                                                 "--mic-device", "--speaker-device", "--ring-device",
                                                 "--config", "--srtp", "--transport", "--ca-file"};
        bool known = false;
        for (const char* option : kWithValue)
            known = known || name == option;
        // Refused before a value is fetched, so a mistyped last option is reported as unknown
        // rather than as lacking a value.
        if (!known)
            return "unknown option " + name;
        if (!hasValue) {
            if (i + 1 >= args.size())
                return "option " + name + " needs a value";
            // The next argument is taken whatever it looks like: "--user --register" sets the user
            // name to "--register". Advancing i keeps the loop from reading the value as an
            // option.
            value = args[++i];
        }

        if (name == "--port") {
            FPort = ParsePort(value);
            if (FPort < 0)
                return "--port needs a number from 0 to 65535";
        } else if (name == "--server") {
            if (std::string problem = ServerProblem(value); !problem.empty())
                return problem;
            FServer = value;
        } else if (name == "--user") {
            FUser = value;
        } else if (name == "--password") {
            FPassword = value;
        } else if (name == "--proxy") {
            FProxy = value;
        } else if (name == "--stun") {
            FStun = value;
        } else if (name == "--dtmf") {
            if (value == "inband")
                FDtmf = dtmfInBand;
            else if (value == "rfc2833")
                FDtmf = dtmfRFC2833;
            else if (value == "info")
                FDtmf = dtmfSipInfo;
            else
                return "--dtmf is inband, rfc2833 or info";
        } else if (name == "--codecs") {
            std::string problem;
            // Parsed into a local first, so a bad list leaves the earlier codec order in place.
            std::vector<int> codecs = ParseCodecOrder(value, problem);
            if (!problem.empty())
                return "--codecs: " + problem;
            FCodecs = std::move(codecs);
        } else if (name == "--aec") {
            if (value == "on")
                FEchoCancellation = 1;
            else if (value == "off")
                FEchoCancellation = 0;
            else
                return "--aec is on or off";
        } else if (name == "--audio") {
            if (value == "pulse")
                FAudio = audioPulse;
            else if (value == "portaudio")
                FAudio = audioPortAudio;
            else if (value == "file")
                FAudio = audioFile;
            else
                return "--audio is pulse, portaudio or file";
        } else if (name == "--srtp") {
            const std::optional<TMediaEncryption> mode = ParseMediaEncryption(value);
            if (!mode)
                return "--srtp is off, optional or mandatory";
            FSrtp = *mode;
        } else if (name == "--transport") {
            const std::optional<TSipTransport> transport = ParseSipTransport(value);
            if (!transport)
                return "--transport is udp, tcp or tls";
            FTransport = *transport;
        } else if (name == "--ca-file") {
            // An empty FCaFile means the system's authorities, so an empty value would silently
            // pass for an option not given.
            if (value.empty())
                return "--ca-file needs a file name";
            FCaFile = value;
        } else if (name == "--mic") {
            FMic = value;
        } else if (name == "--speaker") {
            FSpeaker = value;
        } else if (name == "--config") {
            // Empty is how Load recognises that no file was named, so it cannot be accepted as a
            // value. Parse only notes the name; Load does the reading.
            if (value.empty())
                return "--config needs a file name";
            FConfig = value;
        } else {
            int& device = name == "--mic-device" ? FMicDevice : name == "--speaker-device" ? FSpeakerDevice : FRingDevice;
            std::string& deviceName = name == "--mic-device"       ? FMicDeviceName
                                      : name == "--speaker-device" ? FSpeakerDeviceName
                                                                   : FRingDeviceName;
            // Number and name are both reset, so a repeated option replaces either form:
            // "--mic-device USB --mic-device 2" ends with number 2 and no name. A leftover name
            // would win, because the phone prefers it when it starts.
            device = -1;
            deviceName.clear();
            if (LooksNumeric(value)) {
                device = ParseDevice(value);
                if (device < -1)
                    return name + " needs a device number (see devices), -1, or a part of a device's name";
            } else if (TrimBlanks(value).empty()) {
                return name + " needs a device number (see devices), -1, or a part of a device's name";
            } else {
                deviceName = TrimBlanks(value);
            }
        }
    }
    // Checks between options wait until the loop is done, so the order of the arguments does not
    // matter. They test the fields, not just this call's arguments: "mic a.wav" from the config
    // file conflicts with a typed "--audio pulse".
    if ((FAudio == audioPortAudio || FAudio == audioPulse) && (!FMic.empty() || !FSpeaker.empty()))
        return "--mic and --speaker work with --audio file, not with sound devices";
    // The ring device is left out of this test, so --ring-device is accepted together with --audio
    // file.
    if (FAudio == audioFile &&
        (FMicDevice != -1 || FSpeakerDevice != -1 || !FMicDeviceName.empty() || !FSpeakerDeviceName.empty()))
        return "--mic-device and --speaker-device choose sound devices, not files";
    if (FTransport != TSipTransport::Udp && FServer.empty())
        return "--transport " + std::string(SipTransportName(FTransport)) + " needs --server: it is how the phone reaches it";
    if (FServerOnly && FServer.empty())
        return "--server-only needs --server: the server is the only sender taken";
    return {};
}

std::string TCliOptions::DefaultConfigPath()
{
    // A relative or empty value is passed over and HOME is tried instead, so the result never
    // depends on the working directory.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/')
        return std::string(config) + "/talvo/cli.conf";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/')
        return std::string(home) + "/.config/talvo/cli.conf";
    return {};
}

// Checks the file's kind, owner and mode before reading it, then applies it line by line. When a
// line is wrong, the lines before it have already changed the fields, so the object is not to be
// used after an error.
std::string TCliOptions::ReadConfig(const std::string& fileName)
{
    struct stat info {};
    if (stat(fileName.c_str(), &info) != 0)
        return "config file " + fileName + ": " + std::strerror(errno);
    // Comes before the open below, since opening a FIFO for reading would wait for a writer.
    if (!S_ISREG(info.st_mode))
        return "config file " + fileName + " is not a regular file";
    // It may hold the password: a file that others can read or change is refused outright
    // rather than used with a warning that scrolls away.
    if (info.st_uid != geteuid())
        return "config file " + fileName + " belongs to another user; it must be yours alone";
    // 077 selects the rights of group and others: mode 0640 leaves 040 and is refused, 0600 leaves
    // 0 and passes.
    if ((info.st_mode & 077) != 0) {
        // The mask leaves at most four octal digits, which fit here with the terminating zero.
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        return "config file " + fileName + " is open to others (mode " + mode + "); make it yours alone: chmod 600 " +
               fileName;
    }
    std::ifstream in(fileName);
    if (!in)
        return "config file " + fileName + ": " + std::strerror(errno);

    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Counted before blank lines and comments are skipped, so the number in a message matches
        // the one an editor shows.
        ++number;
        const std::string where = fileName + ":" + std::to_string(number) + ": ";
        line = TrimBlanks(line);
        // A "#" counts only as the first character after trimming; further on it belongs to the
        // value, so a password may contain one.
        if (line.empty() || line[0] == '#')
            continue;
        const size_t blank = line.find_first_of(" \t");
        std::string name = line.substr(0, blank);
        if (name.rfind("--", 0) != 0)
            name = "--" + name;
        if (name == "--config")
            return where + "a config file cannot name another one";
        // "name=value" keeps a value that starts like an option from being read as one, and
        // lets a flag given a value be told that it takes none.
        if (blank != std::string::npos)
            name += "=" + TrimBlanks(line.substr(blank));
        // One argument per line: "server pbx:5070" arrives as "--server=pbx:5070", and blanks
        // inside a value survive.
        if (std::string problem = Parse({name}); !problem.empty())
            return where + problem;
    }
    return {};
}

// The file is applied between the two readings: with "port 5070" in it and "--port 0" typed, FPort
// goes from 5075 to 5070 and ends at 0.
std::string TCliOptions::Load(const std::vector<std::string>& args, const std::string& defaultConfig)
{
    // The arguments are read twice: first to learn --config, then over the file's values so
    // that what is typed wins.
    TCliOptions probe;
    // A separate object keeps this first reading from touching the real fields. It also reports a
    // mistyped argument before any file is opened.
    if (std::string problem = probe.Parse(args); !problem.empty())
        return problem;
    // Help is given whatever the config file holds.
    if (probe.FHelp)
        return Parse(args);
    std::string config = probe.FConfig;
    // A missing default file is simply passed over, whereas a missing file named with --config
    // reaches ReadConfig and is an error.
    if (config.empty() && !defaultConfig.empty() && access(defaultConfig.c_str(), F_OK) == 0)
        config = defaultConfig;
    if (!config.empty()) {
        if (std::string problem = ReadConfig(config); !problem.empty())
            return problem;
    }
    // Can fail even though the probe succeeded, because the checks between options now see the
    // file's values as well.
    if (std::string problem = Parse(args); !problem.empty())
        return problem;
    // Records the file really used, including the default one, which Parse knows nothing about; it
    // stays empty when none was read.
    FConfig = config;
    // Tested here rather than in Parse because --overwrite may come later, or from the other
    // source, so only the final fields can decide.
    if (!FSpeaker.empty() && !FOverwrite && access(FSpeaker.c_str(), F_OK) == 0)
        return "--speaker " + FSpeaker + " exists; give --overwrite to replace it, or another file name";
    return {};
}

} // namespace talvo
