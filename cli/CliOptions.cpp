#include "cli/CliOptions.h"

#include "sip/Decimal.h"

namespace talvo {

namespace {

// Digits only (at most five), at most 65535; -1 otherwise.
int ParsePort(const std::string& text)
{
    const int value = ParseDecimal(text, TSign::Rejected, 5).value_or(-1);
    return value <= 65535 ? value : -1;
}

} // namespace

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
           "  --auto-answer         answer incoming calls at once\n"
           "  --audio portaudio|file       sound devices, or files (default: portaudio when a\n"
           "                        device exists, else file; --mic or --speaker imply file)\n"
           "  --mic FILE.wav        what calls capture, looped (default: silence)\n"
           "  --speaker FILE.wav    where what calls play is written (default: nowhere)\n"
           "  --log                 print every received SIP message as log lines\n"
           "  --help                this text\n"
           "Type help on standard input for the commands.\n";
}

std::string TCliOptions::Parse(const std::vector<std::string>& args)
{
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool hasValue = false;
        if (const size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            hasValue = true;
        }

        // Flags.
        bool* flag = name == "--register"      ? &FRegister
                     : name == "--auto-answer" ? &FAutoAnswer
                     : name == "--log"         ? &FLog
                     : name == "--help" || name == "-h" ? &FHelp
                                                        : nullptr;
        if (flag) {
            if (hasValue)
                return "option " + name + " takes no value";
            *flag = true;
            continue;
        }

        static const char* const kWithValue[] = {"--port", "--server", "--user", "--password", "--proxy",
                                                 "--stun", "--dtmf",   "--audio", "--mic",     "--speaker"};
        bool known = false;
        for (const char* option : kWithValue)
            known = known || name == option;
        if (!known)
            return "unknown option " + name;
        if (!hasValue) {
            if (i + 1 >= args.size())
                return "option " + name + " needs a value";
            value = args[++i];
        }

        if (name == "--port") {
            FPort = ParsePort(value);
            if (FPort < 0)
                return "--port needs a number from 0 to 65535";
        } else if (name == "--server") {
            if (value.empty())
                return "--server needs a host";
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
        } else if (name == "--audio") {
            if (value == "portaudio")
                FAudio = audioPortAudio;
            else if (value == "file")
                FAudio = audioFile;
            else
                return "--audio is portaudio or file";
        } else if (name == "--mic") {
            FMic = value;
        } else if (name == "--speaker") {
            FSpeaker = value;
        }
    }
    if (FAudio == audioPortAudio && (!FMic.empty() || !FSpeaker.empty()))
        return "--mic and --speaker work with --audio file, not with sound devices";
    return {};
}

} // namespace talvo
