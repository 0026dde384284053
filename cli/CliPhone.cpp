#include "cli/CliPhone.h"

#include "cli/DialTarget.h"

#include "client/IWaveDeviceList.h"
#include "media/ISipRecorder.h"
#include "base/SipError.h"
#include "base/WaitableEvent.h"
#include "sip/Decimal.h"
#include "sound/EmbeddedSounds.h"
#include "media/AudioBackend.h"
#include "media/CallQuality.h"
#include "media/CodecRegistry.h"
#include "media/EchoCanceller.h"
#include "media/IAudioCodec.h"
#include "media/IMediaStream.h"
#include "media/Microphone.h"
#include "media/Speaker.h"
#include "sound/WavHeader.h"
#include "sound/WavStream.h"

#include <algorithm>
#include <cstdio>
#include <cctype>
#include <map>

namespace talvo {

using enum TCallState;

namespace {

// The engine's timers (registration refresh and time-outs, the set-up limit of calls) need
// no finer grain.
constexpr auto kTimerPeriod = std::chrono::seconds(1);

// How long a call given back by a transfer must stay so before the transfer counts as failed.
constexpr auto kTransferSettle = std::chrono::milliseconds(100);

// The longest "wait" a script may ask for: a day.
constexpr long kMaxWaitMs = 24L * 60 * 60 * 1000;

// A line end left by a CR LF sender counts as a blank too.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string Trim(const std::string& text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && IsBlank(text[begin]))
        ++begin;
    while (end > begin && IsBlank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

std::vector<std::string> SplitWords(const std::string& text)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && IsBlank(text[i]))
            ++i;
        const size_t start = i;
        while (i < text.size() && !IsBlank(text[i]))
            ++i;
        if (i > start)
            words.push_back(text.substr(start, i - start));
    }
    return words;
}

// Text after the first Count words of Text, without the blanks around it.
std::string AfterWords(const std::string& text, int count)
{
    size_t i = 0;
    for (int w = 0; w < count; ++w) {
        while (i < text.size() && IsBlank(text[i]))
            ++i;
        while (i < text.size() && !IsBlank(text[i]))
            ++i;
    }
    return Trim(text.substr(i));
}

// A value that sits between other fields of an event line: a blank in it would split it.
std::string FieldValue(const std::string& value)
{
    std::string out;
    for (const char c : value) {
        if (c == ' ')
            out += "%20";
        else
            out += c;
    }
    return out;
}

// Digits, '*' and '#': the keys every way of sending DTMF carries.
bool IsDtmfKey(char c) { return (c >= '0' && c <= '9') || c == '*' || c == '#'; }

// Silence after each in-band key tone (whose own tail is 50 ms of silence): a receiver swallows
// a digit heard within 120 ms of the previous report, so two equal keys need this gap to count twice.
constexpr size_t kKeyGapBytes = 150 * 8 * 2;

// The key tones of Digits (all keys) one after another, as one sound to play into a call.
IWavFilePtr KeyToneSequence(const std::string& digits)
{
    std::vector<uint8_t> pcm;
    for (const char digit : digits) {
        const auto sound = EmbeddedSound(KeyToneResource(digit));
        const TWavHeader header = ReadWavHeader(sound);
        const auto samples = sound.subspan(header.FDataOffset, header.FDataSize);
        pcm.insert(pcm.end(), samples.begin(), samples.end());
        pcm.insert(pcm.end(), kKeyGapBytes, uint8_t{0});
    }
    return std::make_shared<TWavStream>(std::span<const uint8_t>(pcm));
}

// A decimal number of at most nine digits, without sign, or -1.
long ParseCount(const std::string& text)
{
    return ParseDecimal(text, TSign::Rejected, 9).value_or(-1);
}

// The meaning of a final status, as RFC 3261 and its companions name it. The component keeps
// the code of a failed call but not the phrase that came with it, so the phone gives the
// standard one; a code it does not know gets its class.
std::string ReasonPhrase(const std::string& code)
{
    static const std::map<std::string, const char*> phrases = {
        {"300", "Multiple Choices"}, {"301", "Moved Permanently"}, {"302", "Moved Temporarily"},
        {"305", "Use Proxy"}, {"380", "Alternative Service"}, {"400", "Bad Request"},
        {"401", "Unauthorized"}, {"402", "Payment Required"}, {"403", "Forbidden"}, {"404", "Not Found"},
        {"405", "Method Not Allowed"}, {"406", "Not Acceptable"}, {"407", "Proxy Authentication Required"},
        {"408", "Request Timeout"}, {"410", "Gone"}, {"413", "Request Entity Too Large"},
        {"414", "Request-URI Too Long"}, {"415", "Unsupported Media Type"}, {"416", "Unsupported URI Scheme"},
        {"420", "Bad Extension"}, {"421", "Extension Required"}, {"423", "Interval Too Brief"},
        {"480", "Temporarily Unavailable"}, {"481", "Call/Transaction Does Not Exist"},
        {"482", "Loop Detected"}, {"483", "Too Many Hops"}, {"484", "Address Incomplete"},
        {"485", "Ambiguous"}, {"486", "Busy Here"}, {"487", "Request Terminated"},
        {"488", "Not Acceptable Here"}, {"491", "Request Pending"}, {"493", "Undecipherable"},
        {"500", "Server Internal Error"}, {"501", "Not Implemented"}, {"502", "Bad Gateway"},
        {"503", "Service Unavailable"}, {"504", "Server Time-out"}, {"505", "Version Not Supported"},
        {"513", "Message Too Large"}, {"600", "Busy Everywhere"}, {"603", "Decline"},
        {"604", "Does Not Exist Anywhere"}, {"606", "Not Acceptable"},
    };
    if (const auto it = phrases.find(code); it != phrases.end())
        return it->second;
    if (code.size() == 3) {
        switch (code[0]) {
        case '3': return "Redirection";
        case '4': return "Request Failure";
        case '5': return "Server Failure";
        case '6': return "Global Failure";
        default: break;
        }
    }
    return {};
}

const char* StateName(const ISipCallPtr& call)
{
    if (!call)
        return "idle";
    switch (call->GetState()) {
    case csInviteSent:
    case csInviteAuthSent:
        return "calling";
    case csRinging:
        return call->GetIncoming() ? "incoming" : "ringing";
    case csEstablished:
        return "talking";
    case csHeld:
        return "held";
    case csReferSent:
    case csReferAuthSent:
        return "transferring";
    case csIdle:
        break;
    }
    return "ended";
}

} // namespace

const std::vector<TCliPhone::TCommand>& TCliPhone::Commands()
{
    static const std::vector<TCommand> commands = {
        {"register", "register", 0, 0, &TCliPhone::CmdRegister,
         "Registers the account with its server, so that calls to it reach this phone; "
         "\"registered\" or an error follows.",
         "register"},
        {"unregister", "unregister", 0, 0, &TCliPhone::CmdUnregister,
         "Removes the registration; \"unregistered\" follows.", "unregister"},
        {"dial", "dial NUMBER", 1, -1, &TCliPhone::CmdDial,
         "Calls a number, a name or an address on the current line (or the first free one), "
         "holding the call in progress; blanks, dots and hyphens in numbers are ignored, and without "
         "--server a full address is called directly.",
         "dial 06 12 34 56 78   or   dial sip:bob@127.0.0.1:5062"},
        {"answer", "answer [N]", 0, 1, &TCliPhone::CmdAnswer,
         "Answers the ringing call (line N, else the current line when it rings, else the first "
         "that rings), holding the call in progress.",
         "answer 2"},
        {"reject", "reject [N]", 0, 1, &TCliPhone::CmdReject,
         "Refuses the ringing call (line N, else as answer chooses) with 486 Busy here.", "reject"},
        {"hangup", "hangup [N]", 0, 1, &TCliPhone::CmdHangup,
         "Ends the call on line N or the current line, whatever its state.", "hangup 1"},
        {"hold", "hold [N]", 0, 1, &TCliPhone::CmdHold, "Puts the call in progress on hold.", "hold"},
        {"resume", "resume [N]", 0, 1, &TCliPhone::CmdResume,
         "Takes the held call off hold, holding the call in progress on any other line.", "resume 1"},
        {"transfer", "transfer TARGET", 1, -1, &TCliPhone::CmdTransfer,
         "Asks the far end of the current call to call TARGET instead (a ringing call is "
         "redirected); \"transfer line=N status=S\" lines follow as the far end reports its call "
         "(180, 200, or a failure with its reason), then \"transfer line=N done\" or \"failed\".",
         "transfer 201"},
        {"dtmf", "dtmf DIGITS", 1, 1, &TCliPhone::CmdDtmf,
         "Sends key presses (0-9, * and #) into the current call, as --dtmf says.", "dtmf 1234#"},
        {"play", "play FILE", 1, -1, &TCliPhone::CmdPlay,
         "Plays a WAV file into the current call instead of the microphone; \"wav-stopped\" "
         "follows at its end.",
         "play /usr/share/sounds/alsa/Front_Center.wav"},
        {"say", "say TEXT", 1, -1, &TCliPhone::CmdSay,
         "Speaks TEXT into the current call with the speech synthesiser.", "say your order is ready"},
        {"record", "record", 0, 0, &TCliPhone::CmdRecord,
         "Records both sides of the current call until it ends; save writes it.", "record"},
        {"save", "save FILE", 1, -1, &TCliPhone::CmdSave,
         "Writes the current line's last recording to a GSM WAV file.", "save /tmp/call.wav"},
        {"message", "message TARGET TEXT", 2, -1, &TCliPhone::CmdMessage,
         "Sends an instant message through the account's server (without --server, straight to a full "
         "address).",
         "message bob see you at five"},
        {"mute", "mute", 0, 0, &TCliPhone::CmdMute,
         "Stops sending the microphone in the current call (the far end hears low noise).", "mute"},
        {"unmute", "unmute", 0, 0, &TCliPhone::CmdUnmute, "Sends the microphone again.", "unmute"},
        {"stats", "stats [N]", 0, 1, &TCliPhone::CmdStats,
         "Shows the call's codec and reception: packets received and lost, jitter, round trip (from "
         "RTCP; -1 until known), the far end's reported loss and an estimated MOS (below 3.5: poor).",
         "stats 1"},
        {"line", "line N", 1, 1, &TCliPhone::CmdLine,
         "Makes line N (1 to 6) the current line, which the commands without N act on, and shows it.",
         "line 2"},
        {"lines", "lines", 0, 0, &TCliPhone::CmdLines, "Shows the six lines and which one is current.", "lines"},
        {"devices", "devices", 0, 0, &TCliPhone::CmdDevices,
         "Lists the capture (in) and playback (out) devices with their numbers.", "devices"},
        {"device", "device mic|speaker|ring N|NAME", 2, -1, &TCliPhone::CmdDevice,
         "Chooses a device by number or part of its name, for new calls and for the current call.",
         "device speaker USB"},
        {"wait", "wait MS", 1, 1, nullptr,
         "Lets events come for MS milliseconds before the next command (for scripts); prints nothing.",
         "wait 2000"},
        {"help", "help [COMMAND]", 0, 1, &TCliPhone::CmdHelp,
         "Lists the commands, or explains one with an example.", "help dial"},
        {"quit", "quit", 0, 0, nullptr,
         "Hangs up every line, unregisters and ends talvo-cli (as the end of input and Ctrl-C do).", "quit"},
    };
    return commands;
}

TCliPhone::TCliPhone(TCliOptions options, TOutput output, std::function<void()> wakeUp)
    : FOptions(std::move(options)), FOutput(std::move(output)), FWakeUp(wakeUp), FClient(std::move(wakeUp)),
      FNextTimers(TClock::now() + kTimerPeriod)
{
    FClient.OnInvite = [this](const ISipCallPtr& call) { HandleInvite(call); };
    FClient.OnRingback = [this](const ISipCallPtr& call) { HandleRingback(call); };
    FClient.OnInviteOk = [this](const ISipCallPtr& call) { HandleInviteOk(call); };
    FClient.OnBye = [this](const ISipCallPtr& call) { HandleBye(call); };
    FClient.OnDtmf = [this](const ISipCallPtr& call, const std::string& digit) { HandleDtmf(call, digit); };
    FClient.OnSilence = [this](const ISipCallPtr& call) { HandleSilence(call); };
    FClient.OnWavStopped = [this](const ISipCallPtr& call) { HandleWavStopped(call); };
    FClient.OnRegistrationOk = [this](const ISipAccountPtr& account) { HandleRegistrationOk(account); };
    FClient.OnRegistrationBye = [this](const ISipAccountPtr& account) { HandleRegistrationBye(account); };
    FClient.OnHeldByPeer = [this](const ISipCallPtr& call) { HandleHeldByPeer(call); };
    FClient.OnBeingTransferred = [this](const ISipCallPtr& call, const ISipCallPtr& newCall) {
        HandleBeingTransferred(call, newCall);
    };
    FClient.OnTransferProgress = [this](const ISipCallPtr& call, int status, const std::string& reason) {
        HandleTransferProgress(call, status, reason);
    };
    FClient.OnMessage = [this](const std::string& from, const std::string& text) { HandleMessage(from, text); };
    FClient.OnMessageFailed = [this](const std::string& to, int code, const std::string& reason) {
        std::string shown = reason;
        for (char& c : shown)
            if (c == '\r' || c == '\n')
                c = ' ';
        Emit("message-failed to=" + FieldValue(to) + " code=" + std::to_string(code) +
             (shown.empty() ? std::string() : " reason=" + shown));
    };
    if (FOptions.FLog)
        FClient.OnLog = [this](const std::string& text) { HandleLog(text); };
}

TCliPhone::~TCliPhone()
{
    FRing.reset();
    try {
        FClient.SetActive(false);
    } catch (...) {
        // The engine goes whatever it reports on the way.
    }
}

// ---- Output ----

void TCliPhone::Emit(const std::string& line)
{
    std::string clean = line;
    for (char& c : clean) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '\t')
            c = ' ';
        else if (u < 0x20 || u == 0x7f)
            c = '?';
    }
    if (FOutput)
        FOutput(clean);
}

void TCliPhone::Fail(const std::string& text) { Emit("error " + text); }

void TCliPhone::Usage(const std::string& name, const std::string& problem)
{
    for (const TCommand& command : Commands())
        if (name == command.FName)
            Fail(problem + "; usage: " + command.FUsage);
}

void TCliPhone::ReportError(const std::string& text)
{
    {
        std::lock_guard<std::mutex> guard(FErrorsLock);
        FErrors.push_back(text);
    }
    if (FWakeUp)
        FWakeUp();
}

// ---- Life ----

bool TCliPhone::Start()
{
    // A device that is not there is said now, not when the first call opens it.
    const struct {
        bool FCapture;
        int FNumber;
        const std::string& FName;
        int& FChosen;
    } devices[] = {{true, FOptions.FMicDevice, FOptions.FMicDeviceName, FMicDevice},
                   {false, FOptions.FSpeakerDevice, FOptions.FSpeakerDeviceName, FSpeakerDevice},
                   {false, FOptions.FRingDevice, FOptions.FRingDeviceName, FRingDevice}};
    for (const auto& device : devices) {
        device.FChosen = FindDevice(device.FCapture, device.FName.empty() ? std::to_string(device.FNumber) : device.FName);
        if (device.FChosen < -1)
            return false;
    }

    FClient.LocalPort = FOptions.FPort;
    FClient.DtmfMethod = FOptions.FDtmf;
    SetEchoCancellationEnabled(FOptions.EchoCancellation());
    FClient.AcceptTransfers = !FOptions.FRefuseTransfer;
    try {
        FClient.SetActive(true);
        if (!FOptions.FCodecs.empty())
            FClient.Engine()->SetCodecs(FOptions.FCodecs);
        if (!FOptions.FServer.empty()) {
            FAccount = FClient.AddAccount(FOptions.FServer, FOptions.AccountUser(), FOptions.FPassword,
                                          FOptions.FProxy, FOptions.FStun);
            FAccount->SetServerOnly(FOptions.FServerOnly);
            FAccount->SetTransport(FOptions.FTransport);
            FAccount->SetCaFile(FOptions.FCaFile);
        } else {
            // Without a server the phone can still be called directly: an account of its own
            // host answers, and the calls' messages go straight to the caller.
            FAccount = FClient.AddAccount("127.0.0.1", FOptions.AccountUser(), FOptions.FPassword, "", "");
            FAccount->SetDirect(true);
        }
        FAccount->SetMediaEncryption(FOptions.FSrtp);
    } catch (const std::exception& e) {
        Fail(e.what());
        try {
            FClient.SetActive(false);
        } catch (...) {
        }
        return false;
    }
    Emit("ready port=" + std::to_string(LocalPort()));
    if (FOptions.FRegister)
        CmdRegister({}, {});
    return true;
}

int TCliPhone::LocalPort()
{
    const ISipEnginePtr engine = FClient.Engine();
    return engine ? engine->GetLocalPort() : 0;
}

void TCliPhone::DeliverEvents()
{
    FClient.DeliverEvents();
    std::deque<std::string> errors;
    {
        std::lock_guard<std::mutex> guard(FErrorsLock);
        errors.swap(FErrors);
    }
    for (const std::string& error : errors)
        Fail(error);
    CheckRegistration();
    CheckTransfers();
    RunTimers();
    UpdateRing();
}

void TCliPhone::CheckTransfers()
{
    // The engine tells the outcome of our REFER by the call's state only. On success it passes
    // through "established" on its way to hanging up, so a call given back counts as failed
    // once it has stayed so for a moment, and not while its end is under way.
    const auto now = TClock::now();
    for (int i = 0; i < kLineCount; ++i) {
        TLine& line = FLines[i];
        if (!line.FTransferring || !line.FCall)
            continue;
        const TCallState state = line.FCall->GetState();
        const bool ending = line.FCall->GetEndedEvent().IsSet();
        if (state == csReferSent || state == csReferAuthSent || ending || state != csEstablished) {
            line.FTransferBack = {};
            continue; // pending, or ending: HandleBye tells it
        }
        if (line.FTransferBack == TClock::time_point{}) {
            line.FTransferBack = now; // the host's loop comes back within its timer slice
            continue;
        }
        if (now - line.FTransferBack < kTransferSettle)
            continue;
        line.FTransferring = false;
        line.FTransferBack = {};
        Emit("transfer line=" + std::to_string(i + 1) + " failed");
    }
}

void TCliPhone::UpdateRing()
{
    const auto waiting = [](const ISipCallPtr& call) {
        return call && call->GetIncoming() && call->GetState() == csRinging;
    };
    if (FRing && !(waiting(FRingingCall) && LineOf(FRingingCall) >= 0)) {
        FRing.reset();
        FRingingCall.reset();
    }
    // Files stand for a headset only: a ring would end up in the --speaker recording.
    if (FRing || FOptions.FNoRing || FOptions.FileAudio())
        return;
    // Another call still waiting rings on; the newest one, as a new call would start it.
    for (int i = kLineCount - 1; i >= 0; --i) {
        if (!waiting(FLines[i].FCall))
            continue;
        try {
            FRing = std::make_unique<TRingThread>(kRingToneResource, FRingDevice);
            FRingingCall = FLines[i].FCall;
        } catch (const std::exception& e) {
            Fail(std::string("cannot ring: ") + e.what());
        }
        return;
    }
}

void TCliPhone::Pump(int ms)
{
    const auto deadline = TClock::now() + std::chrono::milliseconds(std::max(ms, 0));
    for (;;) {
        DeliverEvents();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
        if (left <= 0)
            break;
        FClient.WaitAndDeliver(static_cast<int>(std::min<long long>(left, 100)));
    }
}

void TCliPhone::RunTimers()
{
    const auto now = TClock::now();
    if (now < FNextTimers)
        return;
    FNextTimers = now + kTimerPeriod;
    if (const ISipEnginePtr engine = FClient.Engine()) {
        try {
            engine->CheckTimers();
        } catch (const std::exception& e) {
            Fail(e.what());
        }
    }
}

void TCliPhone::Shutdown(int patienceMs)
{
    if (!FClient.Active())
        return;
    for (TLine& line : FLines) {
        const ISipCallPtr call = line.FCall;
        if (!call)
            continue;
        try {
            if (call->GetIncoming() && call->GetState() == csRinging)
                FClient.RejectCall(call);
            else
                FClient.HangUp(call);
        } catch (const std::exception& e) {
            Fail(e.what());
        }
    }
    if (FAccount && (FRegistration == regRegistering || FRegistration == regRegistered)) {
        try {
            FClient.Unregister(FAccount);
            FRegistration = regUnregistering;
        } catch (const std::exception& e) {
            Fail(e.what());
        }
    }

    // The answers come within milliseconds from a live peer; one that is gone is not waited for long.
    const auto deadline = TClock::now() + std::chrono::milliseconds(std::max(patienceMs, 0));
    while ((AnyCall() || FRegistration == regUnregistering) && TClock::now() < deadline) {
        FClient.WaitAndDeliver(50);
        DeliverEvents();
    }

    FRing.reset();
    FRingingCall.reset();
    try {
        FClient.SetActive(false);
    } catch (const std::exception& e) {
        Fail(e.what());
    }
    // The ends of calls the deactivation took down.
    FClient.DeliverEvents();
    for (TLine& line : FLines)
        line = TLine{};
    FAccount.reset();
    FDirectAccounts.clear();
    FRegistration = regIdle;
}

// ---- Lines ----

int TCliPhone::LineOf(const ISipCallPtr& call) const
{
    if (!call)
        return -1;
    for (int i = 0; i < kLineCount; ++i)
        if (FLines[i].FCall == call)
            return i;
    return -1;
}

int TCliPhone::FreeLine() const
{
    for (int i = 0; i < kLineCount; ++i)
        if (!FLines[i].FCall)
            return i;
    return -1;
}

void TCliPhone::TakeLine(int index, const ISipCallPtr& call)
{
    // A recording stays with its line, so that it can be saved after its call.
    FLines[index].FCall = call;
    FLines[index].FAnswered = false;
    FLines[index].FTransferring = false;
    FLines[index].FTransferBack = {};
}

bool TCliPhone::AnyCall() const
{
    return std::any_of(FLines.begin(), FLines.end(), [](const TLine& line) { return line.FCall != nullptr; });
}

std::string TCliPhone::LineStatus(int index) const
{
    const ISipCallPtr& call = FLines[index].FCall;
    std::string text = "line " + std::to_string(index + 1) + " state=" + StateName(call);
    if (call)
        text += " number=" + FieldValue(call->GetRemoteNumber());
    if (call && call->GetHeldByPeer())
        text += " held-by-peer";
    if (const ISipRecorderPtr& recorder = FLines[index].FRecorder)
        text += call && call->GetRecorder() == recorder ? " recording" : " recorded";
    if (index == FCurrent)
        text += " current";
    return text;
}

ISipCallPtr TCliPhone::CurrentCall(std::initializer_list<TCallState> states, const std::string& problem)
{
    const ISipCallPtr& call = FLines[FCurrent].FCall;
    if (call) {
        const TCallState state = call->GetState();
        for (const TCallState wanted : states)
            if (state == wanted)
                return call;
    }
    Fail(problem + " on line " + std::to_string(CurrentLine()) + " (" + StateName(call) + ")");
    return nullptr;
}

bool TCliPhone::NeedAccount()
{
    if (FAccount && !FAccount->GetDirect())
        return true;
    Fail("no account: start talvo-cli with --server HOST");
    return false;
}

// ---- Events ----

void TCliPhone::HandleInvite(const ISipCallPtr& call)
{
    const int index = FreeLine();
    if (index < 0) {
        Fail("all lines are busy: refused the call from " + FieldValue(call->GetRemoteNumber()));
        FClient.RejectCall(call);
        return;
    }
    TakeLine(index, call);
    if (!FLines[FCurrent].FCall)
        FCurrent = index;
    // Its media starts once answered, on these devices.
    call->SetMicrophoneDevice(FMicDevice);
    call->SetSpeakerDevice(FSpeakerDevice);
    Emit("incoming line=" + std::to_string(index + 1) + " from=" + FieldValue(call->GetRemoteNumber()));
    // A new call starts the ring again, on its own behalf.
    FRing.reset();
    FRingingCall.reset();
    if (FOptions.FAutoAnswer) {
        try {
            HoldOthers(index);
            FClient.AnswerCall(call);
        } catch (const std::exception& e) {
            Fail(e.what());
        }
    }
}

void TCliPhone::HandleRingback(const ISipCallPtr& call)
{
    if (const int index = LineOf(call); index >= 0)
        Emit("ringing line=" + std::to_string(index + 1));
}

void TCliPhone::HandleInviteOk(const ISipCallPtr& call)
{
    const int index = LineOf(call);
    if (index < 0 || FLines[index].FAnswered)
        return;
    FLines[index].FAnswered = true;
    // The transport is named only when it is not UDP, so that what parsers of this line
    // know stays as it was.
    const TSipTransport transport = call->GetTransport();
    Emit("answered line=" + std::to_string(index + 1) + (call->GetMediaEncrypted() ? " srtp=1" : "") +
         (transport != TSipTransport::Udp ? " transport=" + std::string(SipTransportName(transport)) : ""));
}

namespace {

std::string Fixed(double value, int decimals)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// The quality fields of a call's media, for stats and the end line; empty when nothing came.
std::string QualityFields(const ISipCallPtr& call, bool always)
{
    const IMediaStreamPtr media = call->GetMediaStream();
    if (!media)
        return {};
    const TStreamQuality q = media->GetQuality();
    if (q.Received == 0 && !always)
        return {};
    return " received=" + std::to_string(q.Received) + " lost=" + std::to_string(q.Lost) + " loss=" +
           Fixed(q.LossPercent, 1) + " jitter=" + Fixed(q.JitterMs, 1) + " rtt=" +
           (q.RttMs < 0 ? std::string("-1") : Fixed(q.RttMs, 1)) + " peer-loss=" +
           (q.PeerLossPercent < 0 ? std::string("-1") : Fixed(q.PeerLossPercent, 1)) + " mos=" + Fixed(q.Mos, 2) +
           (q.Received > 0 && q.Mos < TCallQuality::kPoorMos ? " poor" : "");
}

} // namespace

void TCliPhone::HandleBye(const ISipCallPtr& call)
{
    const int index = LineOf(call);
    if (index < 0)
        return;
    const std::string line = std::to_string(index + 1);
    // A call that ends while our REFER is pending was taken over by the transfer target (the
    // engine ends it on the final NOTIFY, the far end may hang up first).
    if (FLines[index].FTransferring)
        Emit("transfer line=" + line + " done");
    TakeLine(index, nullptr);
    // The engine keeps the status of whatever ended the call, the 200 to a BYE included;
    // only a failure is worth a code.
    std::string code = call->GetFailureCode();
    if (!code.empty() && code[0] == '2')
        code.clear();
    std::string text = "ended line=" + line + " code=" + FieldValue(code) + " duration=" + std::to_string(call->GetDuration()) +
                       QualityFields(call, false) + (call->GetMediaEncrypted() ? " srtp=1" : "");
    // Last, as free text: the phrase the network gave, or else the usual meaning of the code.
    std::string reason = code.empty() ? std::string() : call->GetFailureReason();
    if (reason.empty())
        reason = ReasonPhrase(code);
    if (!reason.empty())
        text += " reason=" + reason;
    Emit(text);
}

void TCliPhone::HandleBeingTransferred(const ISipCallPtr& call, const ISipCallPtr& newCall)
{
    const int from = LineOf(call);
    const int index = FreeLine();
    if (index < 0) {
        // Nowhere to show it: the new call is given up, and the far end hears it failed.
        Fail("all lines are busy: gave up the transfer to " + FieldValue(newCall->GetRemoteNumber()));
        try {
            FClient.HangUp(newCall);
        } catch (const std::exception& e) {
            Fail(e.what());
        }
        return;
    }
    TakeLine(index, newCall);
    // The new call is the one to talk on; the old one ends once it is answered.
    if (from < 0 || from == FCurrent)
        FCurrent = index;
    Emit("transferred line=" + (from < 0 ? std::string("0") : std::to_string(from + 1)) +
         " to=" + FieldValue(newCall->GetRemoteNumber()) + " new-line=" + std::to_string(index + 1));
}

void TCliPhone::HandleTransferProgress(const ISipCallPtr& call, int status, const std::string& reason)
{
    const int index = LineOf(call);
    if (index < 0)
        return;
    std::string text = "transfer line=" + std::to_string(index + 1) + " status=" + std::to_string(status);
    // Last, as free text, as the ended line gives it: only a failure needs its reason.
    if (status >= 300) {
        const std::string phrase = reason.empty() ? ReasonPhrase(std::to_string(status)) : reason;
        if (!phrase.empty())
            text += " reason=" + phrase;
    }
    Emit(text);
}

void TCliPhone::HandleDtmf(const ISipCallPtr& call, const std::string& digit)
{
    if (const int index = LineOf(call); index >= 0)
        Emit("dtmf line=" + std::to_string(index + 1) + " digit=" + FieldValue(digit));
}

void TCliPhone::HandleSilence(const ISipCallPtr& call)
{
    if (const int index = LineOf(call); index >= 0)
        Emit("silence line=" + std::to_string(index + 1));
}

void TCliPhone::HandleWavStopped(const ISipCallPtr& call)
{
    const int index = LineOf(call);
    if (index < 0)
        return;
    Emit("wav-stopped line=" + std::to_string(index + 1));
}

void TCliPhone::HandleRegistrationOk(const ISipAccountPtr& account)
{
    if (!account || account != FAccount)
        return;
    FRegistration = regRegistered;
    Emit("registered");
}

void TCliPhone::HandleRegistrationBye(const ISipAccountPtr& account)
{
    if (!account || account != FAccount)
        return;
    switch (FRegistration) {
    case regRegistering:
        Fail(RegistrationFailure());
        break;
    case regRegistered:
    case regUnregistering:
        Emit("unregistered");
        break;
    case regIdle:
        return;
    }
    FRegistration = regIdle;
}

void TCliPhone::CheckRegistration()
{
    // Some endings raise no event: credentials refused after a challenge, an unregistration
    // refused outright. The account falling back to idle tells them.
    if (!FAccount || FRegistration == regIdle)
        return;
    TRegistrationState state;
    {
        std::lock_guard<ISipAccount> guard(*FAccount);
        state = FAccount->GetState();
    }
    if (state != TRegistrationState::rsIdle)
        return;
    if (FRegistration == regRegistering)
        Fail(RegistrationFailure());
    else
        Emit("unregistered");
    FRegistration = regIdle;
}

std::string TCliPhone::RegistrationFailure()
{
    std::string answer;
    std::string server;
    {
        std::lock_guard<ISipAccount> guard(*FAccount);
        answer = FAccount->GetLastRegisterAnswer();
        server = FAccount->GetServerAddress() + ":" + std::to_string(FAccount->GetPort());
    }
    return "registration failed: " + (answer.empty() ? "no answer from " + server : answer);
}

void TCliPhone::HandleHeldByPeer(const ISipCallPtr& call)
{
    if (const int index = LineOf(call); index >= 0)
        Emit(std::string(call->GetHeldByPeer() ? "held-by-peer" : "resumed-by-peer") +
             " line=" + std::to_string(index + 1));
}

void TCliPhone::HandleMessage(const std::string& from, const std::string& text)
{
    // The text is the last field and may hold blanks; a line break in it would start a line
    // of its own, so it is shown as a blank.
    std::string shown = text;
    while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r'))
        shown.pop_back();
    for (char& c : shown)
        if (c == '\r' || c == '\n')
            c = ' ';
    Emit("message from=" + FieldValue(from) + " text=" + shown);
}

void TCliPhone::HandleLog(const std::string& text)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        Emit(line.empty() ? "log" : "log " + line);
        start = end + 1;
    }
}

// ---- Commands ----

TCliPhone::TCommandResult TCliPhone::Execute(const std::string& text)
{
    const std::vector<std::string> words = SplitWords(text);
    if (words.empty() || words[0][0] == '#')
        return {};
    std::string name = words[0];
    std::transform(name.begin(), name.end(), name.begin(), [](char c) { return char(std::tolower(uint8_t(c))); });
    const auto& commands = Commands();
    const auto it = std::find_if(commands.begin(), commands.end(), [&](const TCommand& c) { return name == c.FName; });
    if (it == commands.end()) {
        Fail("unknown command \"" + words[0].substr(0, 40) + "\"; type help for the commands");
        return {};
    }
    const TCommand& command = *it;
    const std::vector<std::string> args(words.begin() + 1, words.end());
    const int count = static_cast<int>(args.size());
    if (count < command.FMinWords) {
        const std::string usage = command.FUsage;
        Usage(name, name + " needs" + usage.substr(usage.find(' ')));
        return {};
    }
    if (command.FMaxWords >= 0 && count > command.FMaxWords) {
        Usage(name, name + " takes " + (command.FMaxWords == 0 ? std::string("nothing") : "one word") + " after it");
        return {};
    }

    if (name == "quit")
        return {true, 0};
    if (name == "wait") {
        const long ms = ParseCount(args[0]);
        if (ms < 0 || ms > kMaxWaitMs) {
            Usage(name, "MS is a number of milliseconds up to a day");
            return {};
        }
        return {false, static_cast<int>(ms)};
    }
    try {
        (this->*command.FHandler)(args, AfterWords(text, 1));
    } catch (const std::exception& e) {
        Fail(e.what());
    }
    // An answer or a refusal stops the ring at once, not at the next event.
    UpdateRing();
    return {};
}

void TCliPhone::CmdRegister(const std::vector<std::string>&, const std::string&)
{
    if (!NeedAccount())
        return;
    FClient.Register(FAccount);
    FRegistration = regRegistering;
    Emit("registering");
}

void TCliPhone::CmdUnregister(const std::vector<std::string>&, const std::string&)
{
    if (!NeedAccount())
        return;
    if (FRegistration != regRegistered && FRegistration != regRegistering) {
        Fail("not registered");
        return;
    }
    FClient.Unregister(FAccount);
    FRegistration = regUnregistering;
    Ok("unregister");
}

ISipAccountPtr TCliPhone::DirectAccount(const std::string& host, int port)
{
    const std::string server = host + ":" + std::to_string(port);
    ISipAccountPtr& account = FDirectAccounts[server];
    if (!account) {
        // An account whose "server" is the called phone: the INVITE goes there, and once
        // answered every request follows the peer's contact.
        account = FClient.AddAccount(server, FOptions.AccountUser(), FOptions.FPassword, "", "");
        account->SetDirect(true);
        account->SetMediaEncryption(FOptions.FSrtp);
    }
    return account;
}

void TCliPhone::CmdDial(const std::vector<std::string>&, const std::string& rest)
{
    TDialTarget target;
    if (std::string problem; !target.Parse(rest, problem)) {
        Usage("dial", problem);
        return;
    }
    ISipAccountPtr account = FAccount;
    if (!FAccount || FAccount->GetDirect()) {
        if (target.FHost.empty()) {
            Fail("no account: start talvo-cli with --server HOST, or dial a full address (sip:USER@HOST:PORT)");
            return;
        }
        account = DirectAccount(target.FHost, target.FPort > 0 ? target.FPort : 5060);
    }
    // The current line, or the first free one: the user means a new call either way.
    int index = FCurrent;
    if (FLines[index].FCall) {
        index = FreeLine();
        if (index < 0) {
            Fail("all six lines are busy: hang one up first");
            return;
        }
    }
    HoldOthers(index);
    // -1: the default devices, which are the --mic and --speaker files with file audio.
    const ISipCallPtr call = FClient.MakeCall(account, target.Address(), FMicDevice, FSpeakerDevice);
    FCurrent = index;
    TakeLine(index, call);
    Ok("dial line=" + std::to_string(index + 1) + " number=" + FieldValue(target.Address()));
}

int TCliPhone::RingingLine() const
{
    const auto rings = [this](int i) {
        const ISipCallPtr& call = FLines[i].FCall;
        return call && call->GetIncoming() && call->GetState() == csRinging;
    };
    if (rings(FCurrent))
        return FCurrent;
    for (int i = 0; i < kLineCount; ++i)
        if (rings(i))
            return i;
    return -1;
}

void TCliPhone::HoldOthers(int except)
{
    for (int i = 0; i < kLineCount; ++i) {
        const ISipCallPtr call = FLines[i].FCall;
        if (i == except || !call || call->GetState() != csEstablished)
            continue;
        FClient.HoldCall(call);
        Ok("hold line=" + std::to_string(i + 1));
    }
}

void TCliPhone::CmdAnswer(const std::vector<std::string>& words, const std::string&)
{
    if (words.empty() && RingingLine() >= 0)
        FCurrent = RingingLine();
    else if (!ChooseLine(words, "answer"))
        return;
    const ISipCallPtr call = CurrentCall({csRinging}, "no call to answer");
    if (!call)
        return;
    if (!call->GetIncoming()) {
        Fail("the call on line " + std::to_string(CurrentLine()) + " is ours: the other side answers it");
        return;
    }
    HoldOthers(FCurrent);
    FClient.AnswerCall(call);
    // A caller who gave up meanwhile: the call is gone rather than answered.
    if (!FLines[FCurrent].FAnswered && FLines[FCurrent].FCall == call)
        Fail("the call on line " + std::to_string(CurrentLine()) + " could not be answered");
}

void TCliPhone::CmdReject(const std::vector<std::string>& words, const std::string&)
{
    if (words.empty() && RingingLine() >= 0)
        FCurrent = RingingLine();
    else if (!ChooseLine(words, "reject"))
        return;
    if (const ISipCallPtr call = CurrentCall({csRinging}, "no call to reject"); call && call->GetIncoming())
        FClient.RejectCall(call);
    else if (call)
        Fail("the call on line " + std::to_string(CurrentLine()) + " is ours: use hangup");
}

void TCliPhone::CmdHangup(const std::vector<std::string>& words, const std::string&)
{
    if (!ChooseLine(words, "hangup"))
        return;
    const ISipCallPtr call = CurrentCall(
        {csInviteSent, csInviteAuthSent, csRinging, csEstablished, csHeld, csReferSent, csReferAuthSent},
        "no call to hang up");
    if (!call)
        return;
    const int line = CurrentLine();
    // An incoming call still ringing has nothing to hang up: it is refused.
    if (call->GetIncoming() && call->GetState() == csRinging)
        FClient.RejectCall(call);
    else
        FClient.HangUp(call);
    Ok("hangup line=" + std::to_string(line));
}

void TCliPhone::CmdHold(const std::vector<std::string>& words, const std::string&)
{
    if (!ChooseLine(words, "hold"))
        return;
    if (const ISipCallPtr call = CurrentCall({csEstablished}, "no call in progress to hold")) {
        FClient.HoldCall(call);
        Ok("hold line=" + std::to_string(CurrentLine()));
    }
}

void TCliPhone::CmdResume(const std::vector<std::string>& words, const std::string&)
{
    if (!ChooseLine(words, "resume"))
        return;
    if (const ISipCallPtr call = CurrentCall({csHeld}, "no held call to resume")) {
        HoldOthers(FCurrent);
        FClient.ResumeCall(call);
        Ok("resume line=" + std::to_string(CurrentLine()));
    }
}

void TCliPhone::CmdTransfer(const std::vector<std::string>&, const std::string& rest)
{
    TDialTarget parsed;
    if (std::string problem; !parsed.Parse(rest, problem)) {
        Usage("transfer", problem);
        return;
    }
    const ISipCallPtr call = CurrentCall({csRinging, csEstablished, csHeld}, "no call to transfer");
    if (!call)
        return;
    if (call->GetState() == csRinging && !call->GetIncoming()) {
        Fail("the call on line " + std::to_string(CurrentLine()) + " is not answered yet");
        return;
    }
    const std::string target = SameServerTarget(call, parsed, rest);
    if (target.empty())
        return;
    const bool refer = call->GetState() != csRinging;
    const int line = CurrentLine();
    FClient.TransferCall(call, target);
    Ok("transfer line=" + std::to_string(line) + " to=" + FieldValue(target));
    // A ringing call is redirected and gone at once; a REFER's outcome comes later.
    if (refer && LineOf(call) >= 0)
        FLines[line - 1].FTransferring = true;
}

void TCliPhone::CmdDtmf(const std::vector<std::string>& words, const std::string&)
{
    const std::string& digits = words[0];
    if (!std::all_of(digits.begin(), digits.end(), IsDtmfKey)) {
        Usage("dtmf", "DIGITS are 0-9, * and #");
        return;
    }
    const ISipCallPtr call = CurrentCall({csEstablished, csHeld}, "no call in progress to send digits to");
    if (!call)
        return;
    if (FOptions.FDtmf == dtmfInBand && digits.size() > 1) {
        // The component plays the first key only; a sequence goes as one sound, its keys
        // spaced so that each is heard.
        call->PlayWav(KeyToneSequence(digits));
    } else {
        FClient.SendDtmf(call, digits);
    }
    Ok("dtmf line=" + std::to_string(CurrentLine()) + " digits=" + digits);
}

void TCliPhone::CmdPlay(const std::vector<std::string>&, const std::string& rest)
{
    if (const ISipCallPtr call = CurrentCall({csEstablished, csHeld}, "no call in progress to play into")) {
        FClient.PlayWavFile(call, rest);
        Ok("play line=" + std::to_string(CurrentLine()) + " file=" + FieldValue(rest));
    }
}

void TCliPhone::CmdSay(const std::vector<std::string>&, const std::string& rest)
{
    if (const ISipCallPtr call = CurrentCall({csEstablished, csHeld}, "no call in progress to speak into")) {
        FClient.SpeakText(call, rest, 0);
        Ok("say line=" + std::to_string(CurrentLine()));
    }
}

void TCliPhone::CmdRecord(const std::vector<std::string>&, const std::string&)
{
    const ISipCallPtr call = CurrentCall({csInviteSent, csInviteAuthSent, csRinging, csEstablished, csHeld},
                                         "no call to record");
    if (!call)
        return;
    const ISipRecorderPtr recorder = FClient.CreateRecorder();
    call->SetRecorder(recorder);
    FLines[FCurrent].FRecorder = recorder;
    Ok("record line=" + std::to_string(CurrentLine()));
}

void TCliPhone::CmdSave(const std::vector<std::string>&, const std::string& rest)
{
    const ISipRecorderPtr recorder = FLines[FCurrent].FRecorder;
    if (!recorder) {
        Fail("nothing recorded on line " + std::to_string(CurrentLine()) + ": use record during a call");
        return;
    }
    recorder->SaveToFile(rest);
    Emit("saved " + rest);
}

void TCliPhone::CmdMessage(const std::vector<std::string>& words, const std::string& rest)
{
    TDialTarget parsed;
    if (std::string problem; !parsed.Parse(words[0], problem)) {
        Usage("message", problem);
        return;
    }
    // Without a server, a full address is written to directly, as dial calls it.
    const bool direct = FAccount && FAccount->GetDirect() && !parsed.FHost.empty();
    if (!direct && !NeedAccount())
        return;
    const ISipAccountPtr account =
        direct ? DirectAccount(parsed.FHost, parsed.FPort > 0 ? parsed.FPort : 5060) : FAccount;
    std::string target = parsed.FUser;
    if (!direct && (target = SameServerTarget(nullptr, parsed, words[0])).empty())
        return;
    FClient.SendMessage(account, target, AfterWords(rest, 1));
    // Sent: whether the server delivered it is not reported by the component.
    Ok("message to=" + FieldValue(target));
}


void TCliPhone::CmdStats(const std::vector<std::string>& words, const std::string&)
{
    if (!ChooseLine(words, "stats"))
        return;
    if (const ISipCallPtr call = CurrentCall({csEstablished, csHeld}, "no call in progress")) {
        const IAudioCodecPtr codec = call->GetCodec();
        Emit("stats line=" + std::to_string(CurrentLine()) + " codec=" +
             FieldValue(codec ? CodecOrderText({codec->GetPayloadType()}) : std::string()) +
             QualityFields(call, true));
    }
}

void TCliPhone::CmdMute(const std::vector<std::string>&, const std::string&)
{
    if (const ISipCallPtr call = CurrentCall({csEstablished, csHeld}, "no call in progress to mute")) {
        call->SetMicrophoneEnabled(false);
        Ok("mute line=" + std::to_string(CurrentLine()));
    }
}

void TCliPhone::CmdUnmute(const std::vector<std::string>&, const std::string&)
{
    if (const ISipCallPtr call = CurrentCall({csEstablished, csHeld}, "no call in progress to unmute")) {
        call->SetMicrophoneEnabled(true);
        Ok("unmute line=" + std::to_string(CurrentLine()));
    }
}

bool TCliPhone::ChooseLine(const std::vector<std::string>& words, const std::string& command)
{
    if (words.empty())
        return true;
    const long n = ParseCount(words[0]);
    if (n < 1 || n > kLineCount) {
        Usage(command, "N is a line from 1 to 6");
        return false;
    }
    FCurrent = static_cast<int>(n - 1);
    return true;
}

std::string TCliPhone::SameServerTarget(const ISipCallPtr& call, const TDialTarget& target, const std::string& typed)
{
    // The request always goes to the account's server (or, for a direct call, to the peer),
    // which the target must name if it names a host: a message or transfer meant for another
    // host is refused rather than delivered elsewhere under the same user name.
    if (target.FHost.empty())
        return target.FUser;
    const ISipAccountPtr account = call ? call->GetAccount() : FAccount;
    const std::string domain = account ? account->GetDomain() : std::string();
    if (target.FHost != domain) {
        Fail(FieldValue(typed.empty() ? target.Address() : typed) + " is not on the account's server " + domain +
             "; give a user of " + domain);
        return std::string();
    }
    return target.FUser;
}

void TCliPhone::CmdLine(const std::vector<std::string>& words, const std::string&)
{
    const long n = ParseCount(words[0]);
    if (n < 1 || n > kLineCount) {
        Usage("line", "N is a line from 1 to 6");
        return;
    }
    FCurrent = static_cast<int>(n - 1);
    Emit(LineStatus(FCurrent));
}

void TCliPhone::CmdLines(const std::vector<std::string>&, const std::string&)
{
    for (int i = 0; i < kLineCount; ++i)
        Emit(LineStatus(i));
}

void TCliPhone::CmdDevices(const std::vector<std::string>&, const std::string&)
{
    const auto list = [this](const char* kind, const std::shared_ptr<IWaveDeviceList>& devices) {
        for (int i = 0; i < devices->GetCount(); ++i)
            Emit(std::string("device ") + kind + " " + std::to_string(i) + " " + devices->GetItem(i)->GetName());
    };
    const auto inputs = FClient.GetWaveInDevices();
    const auto outputs = FClient.GetWaveOutDevices();
    list("in", inputs);
    list("out", outputs);
    // Said rather than left blank: an empty answer reads as a phone that did not listen.
    if (inputs->GetCount() == 0)
        Emit("device in none");
    if (outputs->GetCount() == 0)
        Emit("device out none");
}

int TCliPhone::FindDevice(bool capture, const std::string& text)
{
    const auto devices = capture ? FClient.GetWaveInDevices() : FClient.GetWaveOutDevices();
    const std::string kind = capture ? "capture" : "playback";
    const int count = devices->GetCount();
    if (text == "-1")
        return -1;
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
        const long n = ParseCount(text);
        if (n >= 0 && n < count)
            return static_cast<int>(n);
        Fail("no " + kind + " device " + text +
             (count == 0 ? std::string(": there is none") : " (0 to " + std::to_string(count - 1) + ")") +
             "; see devices");
        return -2;
    }
    const auto lower = [](std::string value) {
        std::transform(value.begin(), value.end(), value.begin(), [](char c) { return char(std::tolower(uint8_t(c))); });
        return value;
    };
    std::vector<int> matches;
    for (int i = 0; i < count; ++i) {
        const std::string name = devices->GetItem(i)->GetName();
        if (lower(name) == lower(text))
            return i; // the whole name wins over devices whose names merely contain it
        if (lower(name).find(lower(text)) != std::string::npos)
            matches.push_back(i);
    }
    if (matches.size() == 1)
        return matches[0];
    if (matches.empty()) {
        Fail("no " + kind + " device's name holds \"" + text + "\"; see devices");
    } else {
        std::string names;
        for (const int i : matches)
            names += (names.empty() ? "" : ", ") + std::to_string(i) + " " + devices->GetItem(i)->GetName();
        Fail("several " + kind + " devices match \"" + text + "\" (" + names + "); give its number");
    }
    return -2;
}

void TCliPhone::MoveAudio(const ISipCallPtr& call)
{
    // As the component attaches audio when a call's media starts: a new speaker and
    // microphone on the chosen devices replace the old ones, which close as they go. A call
    // whose media is not running takes the devices when it starts.
    if (!call->GetMicrophone() || !call->GetMediaActive())
        return;
    const int rate = CodecSampleRate(call->GetCodec());
    call->SetSpeaker(std::make_shared<TSpeaker>(call->GetSpeakerDevice(), rate));
    const auto microphone = std::make_shared<TMicrophone>(call->GetMicrophoneDevice(), rate);
    const auto old = call->GetMicrophone();
    call->SetMicrophone(microphone);
    microphone->SetStream(call->GetMediaStream());
    if (old)
        old->SetStream(nullptr);
    // The far end may have ended the call while the devices opened: its media stopped and
    // took the old ones away, and the new ones must not outlive it.
    if (!call->GetMediaActive() && call->GetMicrophone() == microphone) {
        microphone->SetStream(nullptr);
        call->SetMicrophone(nullptr);
        call->SetSpeaker(nullptr);
    }
}

void TCliPhone::CmdDevice(const std::vector<std::string>& words, const std::string& rest)
{
    const std::string& kind = words[0];
    if (kind != "mic" && kind != "speaker" && kind != "ring") {
        Usage("device", "choose mic, speaker or ring");
        return;
    }
    if (FOptions.FileAudio() && kind != "ring") {
        Fail("calls use the --mic and --speaker files, not sound devices");
        return;
    }
    const std::string text = AfterWords(rest, 1);
    const int device = FindDevice(kind == "mic", text);
    if (device < -1)
        return;
    int& chosen = kind == "mic" ? FMicDevice : kind == "speaker" ? FSpeakerDevice : FRingDevice;
    chosen = device;
    std::string answer = "device " + kind + "=" + std::to_string(device);
    if (kind != "ring") {
        // The call of the current line changes at once; the others keep theirs.
        if (const ISipCallPtr& call = FLines[FCurrent].FCall) {
            if (kind == "mic")
                call->SetMicrophoneDevice(device);
            else
                call->SetSpeakerDevice(device);
            MoveAudio(call);
            answer += " line=" + std::to_string(CurrentLine());
        }
    } else if (FRing) {
        FRing.reset(); // rings again at once, on the new device
        FRingingCall.reset();
    }
    if (device >= 0) {
        const auto devices = kind == "mic" ? FClient.GetWaveInDevices() : FClient.GetWaveOutDevices();
        answer += " name=" + devices->GetItem(device)->GetName();
    }
    Ok(answer);
}

void TCliPhone::CmdHelp(const std::vector<std::string>& words, const std::string&)
{
    if (words.empty()) {
        for (const TCommand& command : Commands())
            Emit(std::string("help ") + command.FUsage + ": " + command.FSummary);
        Emit("help Commands act on the current line unless given a line N; help COMMAND shows an example.");
        Emit("help When the far end transfers a call, \"transferred line=N to=TARGET new-line=M\" is printed and "
             "the call to TARGET goes on on line M, which becomes current; line N ends once it is answered "
             "(--refuse-transfer declines such transfers).");
        return;
    }
    std::string name = words[0];
    std::transform(name.begin(), name.end(), name.begin(), [](char c) { return char(std::tolower(uint8_t(c))); });
    for (const TCommand& command : Commands()) {
        if (name != command.FName)
            continue;
        Emit(std::string("help ") + command.FUsage + ": " + command.FSummary);
        Emit(std::string("help example: ") + command.FExample);
        return;
    }
    Usage("help", "no command \"" + words[0].substr(0, 40) + "\"; help alone lists them");
}

} // namespace talvo
