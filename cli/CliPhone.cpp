#include "cli/CliPhone.h"

#include "client/IWaveDeviceList.h"
#include "media/ISipRecorder.h"
#include "base/SipError.h"
#include "sip/Decimal.h"
#include "sound/EmbeddedSounds.h"
#include "sound/WavHeader.h"
#include "sound/WavStream.h"

#include <algorithm>
#include <cctype>

namespace talvo {

using enum TCallState;

namespace {

// The engine's timers (registration refresh and time-outs, the set-up limit of calls) need
// no finer grain.
constexpr auto kTimerPeriod = std::chrono::seconds(1);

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
        {"register", "register", 0, 0, &TCliPhone::CmdRegister},
        {"unregister", "unregister", 0, 0, &TCliPhone::CmdUnregister},
        {"dial", "dial NUMBER", 1, 1, &TCliPhone::CmdDial},
        {"answer", "answer [N]", 0, 1, &TCliPhone::CmdAnswer},
        {"reject", "reject [N]", 0, 1, &TCliPhone::CmdReject},
        {"hangup", "hangup [N]", 0, 1, &TCliPhone::CmdHangup},
        {"hold", "hold [N]", 0, 1, &TCliPhone::CmdHold},
        {"resume", "resume [N]", 0, 1, &TCliPhone::CmdResume},
        {"transfer", "transfer TARGET", 1, 1, &TCliPhone::CmdTransfer},
        {"dtmf", "dtmf DIGITS", 1, 1, &TCliPhone::CmdDtmf},
        {"play", "play FILE", 1, -1, &TCliPhone::CmdPlay},
        {"say", "say TEXT", 1, -1, &TCliPhone::CmdSay},
        {"record", "record", 0, 0, &TCliPhone::CmdRecord},
        {"save", "save FILE", 1, -1, &TCliPhone::CmdSave},
        {"message", "message TARGET TEXT", 2, -1, &TCliPhone::CmdMessage},
        {"line", "line N", 1, 1, &TCliPhone::CmdLine},
        {"lines", "lines", 0, 0, &TCliPhone::CmdLines},
        {"devices", "devices", 0, 0, &TCliPhone::CmdDevices},
        {"wait", "wait MS", 1, 1, nullptr},
        {"help", "help", 0, 0, &TCliPhone::CmdHelp},
        {"quit", "quit", 0, 0, nullptr},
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
    FClient.OnMessage = [this](const std::string& from, const std::string& text) { HandleMessage(from, text); };
    if (FOptions.FLog)
        FClient.OnLog = [this](const std::string& text) { HandleLog(text); };
}

TCliPhone::~TCliPhone()
{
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
    FClient.LocalPort = FOptions.FPort;
    FClient.DtmfMethod = FOptions.FDtmf;
    try {
        FClient.SetActive(true);
        if (!FOptions.FServer.empty()) {
            FAccount = FClient.AddAccount(FOptions.FServer, FOptions.AccountUser(), FOptions.FPassword,
                                          FOptions.FProxy, FOptions.FStun);
        } else {
            // Without a server the phone can still be called directly: an account of its own
            // host answers, and the calls' messages go straight to the caller.
            FAccount = FClient.AddAccount("127.0.0.1", FOptions.AccountUser(), FOptions.FPassword, "", "");
            FAccount->SetDirect(true);
        }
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
    RunTimers();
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
    Emit("incoming line=" + std::to_string(index + 1) + " from=" + FieldValue(call->GetRemoteNumber()));
    if (FOptions.FAutoAnswer) {
        try {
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
    Emit("answered line=" + std::to_string(index + 1));
}

void TCliPhone::HandleBye(const ISipCallPtr& call)
{
    const int index = LineOf(call);
    if (index < 0)
        return;
    TakeLine(index, nullptr);
    // The engine keeps the status of whatever ended the call, the 200 to a BYE included;
    // only a failure is worth a code.
    std::string code = call->GetFailureCode();
    if (!code.empty() && code[0] == '2')
        code.clear();
    Emit("ended line=" + std::to_string(index + 1) + " code=" + FieldValue(code) +
         " duration=" + std::to_string(call->GetDuration()));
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
}

void TCliPhone::CmdDial(const std::vector<std::string>& words, const std::string&)
{
    if (!NeedAccount())
        return;
    if (const ISipCallPtr& busy = FLines[FCurrent].FCall) {
        Fail("line " + std::to_string(CurrentLine()) + " is busy (" + StateName(busy) +
             "); choose a free line with: line N");
        return;
    }
    // The engine puts "sip:" before the number itself.
    std::string number = words[0];
    if (number.size() > 4 && (number.compare(0, 4, "sip:") == 0 || number.compare(0, 4, "SIP:") == 0))
        number.erase(0, 4);
    // -1: the default devices, which are the --mic and --speaker files with file audio.
    TakeLine(FCurrent, FClient.MakeCall(FAccount, number, -1, -1));
}

void TCliPhone::CmdAnswer(const std::vector<std::string>& words, const std::string&)
{
    if (!ChooseLine(words, "answer"))
        return;
    if (const ISipCallPtr call = CurrentCall({csRinging}, "no call to answer"); call && call->GetIncoming())
        FClient.AnswerCall(call);
    else if (call)
        Fail("the call on line " + std::to_string(CurrentLine()) + " is ours: the other side answers it");
}

void TCliPhone::CmdReject(const std::vector<std::string>& words, const std::string&)
{
    if (!ChooseLine(words, "reject"))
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
    // An incoming call still ringing has nothing to hang up: it is refused.
    if (call->GetIncoming() && call->GetState() == csRinging)
        FClient.RejectCall(call);
    else
        FClient.HangUp(call);
}

void TCliPhone::CmdHold(const std::vector<std::string>& words, const std::string&)
{
    if (!ChooseLine(words, "hold"))
        return;
    if (const ISipCallPtr call = CurrentCall({csEstablished}, "no call in progress to hold"))
        FClient.HoldCall(call);
}

void TCliPhone::CmdResume(const std::vector<std::string>& words, const std::string&)
{
    if (!ChooseLine(words, "resume"))
        return;
    if (const ISipCallPtr call = CurrentCall({csHeld}, "no held call to resume"))
        FClient.ResumeCall(call);
}

void TCliPhone::CmdTransfer(const std::vector<std::string>& words, const std::string&)
{
    const ISipCallPtr call = CurrentCall({csRinging, csEstablished, csHeld}, "no call to transfer");
    if (!call)
        return;
    if (call->GetState() == csRinging && !call->GetIncoming()) {
        Fail("the call on line " + std::to_string(CurrentLine()) + " is not answered yet");
        return;
    }
    const std::string target = SameServerTarget(words[0]);
    if (!target.empty())
        FClient.TransferCall(call, target);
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
        return;
    }
    FClient.SendDtmf(call, digits);
}

void TCliPhone::CmdPlay(const std::vector<std::string>&, const std::string& rest)
{
    if (const ISipCallPtr call = CurrentCall({csEstablished, csHeld}, "no call in progress to play into"))
        FClient.PlayWavFile(call, rest);
}

void TCliPhone::CmdSay(const std::vector<std::string>&, const std::string& rest)
{
    if (const ISipCallPtr call = CurrentCall({csEstablished, csHeld}, "no call in progress to speak into"))
        FClient.SpeakText(call, rest, 0);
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
    if (!NeedAccount())
        return;
    const std::string target = SameServerTarget(words[0]);
    if (!target.empty())
        FClient.SendMessage(FAccount, target, AfterWords(rest, 1));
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

std::string TCliPhone::SameServerTarget(const std::string& target)
{
    // The same forms as dial: "bob", "sip:bob", "bob@server", "sip:bob@server:5060". The
    // request always goes to the account's server, which the target must name if it names
    // one: a message meant for another host is refused rather than delivered elsewhere.
    std::string user = target;
    if (user.size() > 4 && (user.compare(0, 4, "sip:") == 0 || user.compare(0, 4, "SIP:") == 0))
        user.erase(0, 4);
    const size_t at = user.find('@');
    if (at == std::string::npos)
        return user;
    std::string host = user.substr(at + 1);
    host = host.substr(0, host.find_first_of(":;"));
    user.erase(at);
    const std::string domain = FAccount->GetDomain();
    if (user.empty() || host != domain) {
        Fail(FieldValue(target) + " is not on the account's server " + domain + "; give a user of " + domain);
        return std::string();
    }
    return user;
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
    list("in", FClient.GetWaveInDevices());
    list("out", FClient.GetWaveOutDevices());
}

void TCliPhone::CmdHelp(const std::vector<std::string>&, const std::string&)
{
    for (const TCommand& command : Commands())
        Emit(std::string("help ") + command.FUsage);
}

} // namespace talvo
