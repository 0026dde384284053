#pragma once
#include "client/VorAreraz.h"
#include "sip/MediaEncryption.h"
#include "sip/TransportKind.h"

#include <string>
#include <vector>

namespace talvo {

// The command line of talvo-cli. Options take their value as the next argument or after
// "=" ("--port 0", "--port=0"); a repeated option keeps its last value.
class TCliOptions {
public:
    enum TAudio { audioDefault, audioPulse, audioPortAudio, audioFile };

    int FPort = 5075;          // SIP port; 0: any free port
    std::string FServer;       // HOST[:PORT]; empty: no account
    std::string FUser;         // empty: "talvo"
    std::string FPassword;
    std::string FProxy;
    std::string FStun;
    bool FRegister = false;    // register once started
    TDtmfMethod FDtmf = dtmfRFC2833;
    std::vector<int> FCodecs;  // --codecs: payload types, first choice first; empty: the default order
    bool FAutoAnswer = false;
    // --aec on|off (1, 0), --no-aec: echo cancellation and noise suppression of calls; -1 when
    // not given (see EchoCancellation).
    int FEchoCancellation = -1;
    TAudio FAudio = audioDefault;
    std::string FMic;          // WAV captured in a loop; empty: silence
    std::string FSpeaker;      // WAV receiving what is played; empty: discarded
    int FMicDevice = -1;       // capture device of calls; -1: the default
    int FSpeakerDevice = -1;   // playback device of calls; -1: the default
    int FRingDevice = -1;      // playback device that rings; -1: the default
    // A device given by (part of) its name instead of a number; the phone looks it up when
    // it starts, and the number above is then unused.
    std::string FMicDeviceName;
    std::string FSpeakerDeviceName;
    std::string FRingDeviceName;
    bool FOverwrite = false;   // --speaker may replace an existing file
    std::string FConfig;       // --config FILE; empty: the default file, when it exists
    bool FNoRing = false;      // never ring (else ring while an incoming call waits)
    bool FServerOnly = false;  // requests from anywhere but the server are refused
    TMediaEncryption FSrtp = TMediaEncryption::Default; // --srtp off|optional|mandatory
    TSipTransport FTransport = TSipTransport::Udp; // --transport udp|tcp|tls: how the account reaches --server
    std::string FCaFile;       // --ca-file: authorities trusted for the server's TLS certificate; empty: the system's
    bool FRefuseTransfer = false; // a far end's REFER is declined instead of followed
    bool FLog = false;         // print every received SIP message
    bool FHelp = false;

    // Reads the arguments that follow the program name. Returns an empty string, or one
    // line saying what is wrong; the options then hold what was read before it.
    std::string Parse(const std::vector<std::string>& args);

    // What the program reads at start: the config file (--config FILE, else DefaultConfig
    // when that file exists), then the arguments, which override it; then checks that a
    // --speaker file is not replaced unless --overwrite says so. Returns what Parse returns.
    std::string Load(const std::vector<std::string>& args, const std::string& defaultConfig);

    // Reads a config file: one "option value" a line with the long options' names ("server
    // pbx.example.org", "register"); blank lines and lines starting with "#" are skipped. The
    // file must belong to the user and be closed to everyone else, since it may hold the
    // password. Returns an empty string or what is wrong, naming the file (and the line).
    std::string ReadConfig(const std::string& fileName);

    // $XDG_CONFIG_HOME/talvo/cli.conf, or ~/.config/talvo/cli.conf; empty without either.
    static std::string DefaultConfigPath();

    // Whether calls capture from and play to files rather than sound devices: --audio file,
    // or --mic or --speaker without --audio.
    bool FileAudio() const
    {
        return FAudio == audioFile || (FAudio == audioDefault && (!FMic.empty() || !FSpeaker.empty()));
    }

    // Whether calls cancel echo: as --aec says; without it, on with sound devices (a laptop or
    // desk speakers echo; a headset user turns it off) and off with files, where no room
    // carries the speaker to the microphone and a test tone must go out as it is.
    bool EchoCancellation() const { return FEchoCancellation < 0 ? !FileAudio() : FEchoCancellation != 0; }

    // The user name of the account: FUser, or "talvo" when none was given.
    std::string AccountUser() const { return FUser.empty() ? "talvo" : FUser; }

    // The option summary printed by --help and after a bad option.
    static const char* Usage();
};

} // namespace talvo
