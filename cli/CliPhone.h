#pragma once
#include "cli/CliOptions.h"
#include "cli/DialTarget.h"
#include "client/VorAreraz.h"
#include "media/RingThread.h"
#include "sip/CallState.h"

#include <array>
#include <chrono>
#include <deque>
#include <initializer_list>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace talvo {

// The command interpreter of talvo-cli: a phone of six lines on one client component, driven
// by text commands and reporting what happens as event lines ("answered line=1"). Each
// output line starts with the name of its event and goes to Output as one string without
// its line end; control characters never reach it, so nothing a peer sends can forge a line.
//
// Threads: everything but ReportError runs on the host's thread, which must call
// DeliverEvents whenever the wake-up callback has fired (or Pump, which waits by itself).
// The wake-up callback is called from any thread and must not block.
class TCliPhone {
public:
    using TOutput = std::function<void(const std::string& line)>;

    static constexpr int kLineCount = 6;

    struct TCommandResult {
        bool FQuit = false;  // "quit": the host shuts down
        int FWaitMs = 0;     // "wait": the host delivers events this long before the next command
    };

    TCliPhone(TCliOptions options, TOutput output, std::function<void()> wakeUp = nullptr);
    ~TCliPhone();
    TCliPhone(const TCliPhone&) = delete;
    TCliPhone& operator=(const TCliPhone&) = delete;

    // Looks up the sound devices the options name, activates the client, adds the account
    // when a server was given, prints "ready port=P" and registers when asked. False, after an
    // error line, when the phone could not start (a device that does not exist, a port in use).
    bool Start();

    // Runs one command line. Every command answers: a command that does something prints
    // "ok COMMAND ..." (or the event it caused at once: "answered", "registering", "saved"),
    // one that lists prints its list. A bad command or argument prints "error" with a hint
    // and changes nothing; an error of the operation prints "error <message>".
    TCommandResult Execute(const std::string& line);

    // Raises every queued event, prints errors reported from other threads, and runs the
    // engine's timers about once a second.
    void DeliverEvents();
    // Waits Ms milliseconds, raising events as they come.
    void Pump(int ms);

    // Hangs up every line and unregisters, waits up to PatienceMs for the answers (their
    // events are printed), then deactivates the client. Safe to call more than once.
    void Shutdown(int patienceMs = 2000);

    // An "error" line from any thread (audio threads report device failures here); printed
    // by the next DeliverEvents.
    void ReportError(const std::string& text);

    TVorAreraz& Client() { return FClient; }
    // The SIP port bound, once started.
    int LocalPort();
    // The current line, 1 to 6.
    int CurrentLine() const { return FCurrent + 1; }
    // Whether the account's registration is known to be in force.
    bool Registered() const { return FRegistration == regRegistered; }

private:
    enum TRegistration { regIdle, regRegistering, regRegistered, regUnregistering };

    struct TLine {
        ISipCallPtr FCall;
        ISipRecorderPtr FRecorder;      // the last "record" of the line, kept after its call
        bool FAnswered = false;         // "answered" printed (a hold's 200 OK raises it again)
        bool FTransferring = false;     // our REFER went out; its outcome is not printed yet
        std::chrono::steady_clock::time_point FTransferBack{}; // when the call was first seen given back
    };

    using TClock = std::chrono::steady_clock;
    using THandler = void (TCliPhone::*)(const std::vector<std::string>& words, const std::string& rest);

    struct TCommand {
        const char* FName;
        const char* FUsage;
        int FMinWords;   // words after the command name
        int FMaxWords;   // -1: the rest of the line is one free text
        THandler FHandler;
        const char* FSummary;  // one sentence for "help"
        const char* FExample;  // for "help NAME"
    };
    static const std::vector<TCommand>& Commands();

    void Emit(const std::string& line);
    void Fail(const std::string& text);
    // The answer of a command that did what it was asked.
    void Ok(const std::string& text) { Emit("ok " + text); }
    void Usage(const std::string& name, const std::string& problem);

    // Events of the client.
    void HandleInvite(const ISipCallPtr& call);
    void HandleRingback(const ISipCallPtr& call);
    void HandleInviteOk(const ISipCallPtr& call);
    void HandleBye(const ISipCallPtr& call);
    void HandleDtmf(const ISipCallPtr& call, const std::string& digit);
    void HandleSilence(const ISipCallPtr& call);
    void HandleWavStopped(const ISipCallPtr& call);
    void HandleRegistrationOk(const ISipAccountPtr& account);
    void HandleRegistrationBye(const ISipAccountPtr& account);
    void HandleLog(const std::string& text);
    void HandleHeldByPeer(const ISipCallPtr& call);
    // The far end of Call transferred us: NewCall takes a free line and becomes current.
    void HandleBeingTransferred(const ISipCallPtr& call, const ISipCallPtr& newCall);
    // Our transfer of Call: the status the far end reports of the call it placed.
    void HandleTransferProgress(const ISipCallPtr& call, int status, const std::string& reason);
    void HandleMessage(const std::string& from, const std::string& text);
    // Why the registration failed: the registrar's answer, or that none came.
    std::string RegistrationFailure();
    void CheckRegistration();
    void RunTimers();
    // Rings while an incoming call waits for an answer, for the latest such call; stops once
    // it is answered, refused or ended.
    void UpdateRing();
    // Prints how our pending transfers went, once the engine has settled them: a refused or
    // unanswered REFER gives the call back (failed).
    void CheckTransfers();
    // The device that Text names in the capture (or playback) list: its number, -1, or (part
    // of) its name. -2 after an error line.
    int FindDevice(bool capture, const std::string& text);
    // Every established call on another line than Except goes on hold (one talks at a time).
    void HoldOthers(int except);
    // The line whose incoming call rings: the current one when it rings, else the lowest; -1.
    int RingingLine() const;
    // A direct account that sends a call's requests to Host:Port (no server between).
    ISipAccountPtr DirectAccount(const std::string& host, int port);
    // Puts the current call's audio on the devices now chosen, when it is playing.
    void MoveAudio(const ISipCallPtr& call);

    // The line (0-5) holding Call, or -1.
    int LineOf(const ISipCallPtr& call) const;
    int FreeLine() const;
    // Puts Call (null: none) on the line.
    void TakeLine(int index, const ISipCallPtr& call);
    bool AnyCall() const;
    std::string LineStatus(int index) const;
    // The current line's call when its state is one of States; else prints Problem and
    // returns null.
    ISipCallPtr CurrentCall(std::initializer_list<TCallState> states, const std::string& problem);
    bool NeedAccount();
    // Makes line N (the command's optional word) current; false after a usage error.
    bool ChooseLine(const std::vector<std::string>& words, const std::string& command);
    // The user part of a message or transfer target, read as dial reads it; empty after an
    // error line when it names another host than the server of Call's account (null: the
    // phone's account). Typed is how the user wrote it, for that line.
    std::string SameServerTarget(const ISipCallPtr& call, const TDialTarget& target, const std::string& typed);

    // Commands.
    void CmdRegister(const std::vector<std::string>&, const std::string&);
    void CmdUnregister(const std::vector<std::string>&, const std::string&);
    void CmdDial(const std::vector<std::string>& words, const std::string&);
    void CmdAnswer(const std::vector<std::string>&, const std::string&);
    void CmdReject(const std::vector<std::string>&, const std::string&);
    void CmdHangup(const std::vector<std::string>&, const std::string&);
    void CmdHold(const std::vector<std::string>&, const std::string&);
    void CmdResume(const std::vector<std::string>&, const std::string&);
    void CmdTransfer(const std::vector<std::string>& words, const std::string&);
    void CmdDtmf(const std::vector<std::string>& words, const std::string&);
    void CmdPlay(const std::vector<std::string>&, const std::string& rest);
    void CmdSay(const std::vector<std::string>&, const std::string& rest);
    void CmdRecord(const std::vector<std::string>&, const std::string&);
    void CmdSave(const std::vector<std::string>&, const std::string& rest);
    void CmdMessage(const std::vector<std::string>& words, const std::string& rest);
    void CmdLine(const std::vector<std::string>& words, const std::string&);
    void CmdLines(const std::vector<std::string>&, const std::string&);
    void CmdDevices(const std::vector<std::string>&, const std::string&);
    void CmdDevice(const std::vector<std::string>& words, const std::string& rest);
    void CmdMute(const std::vector<std::string>&, const std::string&);
    void CmdStats(const std::vector<std::string>&, const std::string&);
    void CmdUnmute(const std::vector<std::string>&, const std::string&);
    void CmdHelp(const std::vector<std::string>& words, const std::string&);

    const TCliOptions FOptions;
    const TOutput FOutput;
    const std::function<void()> FWakeUp;
    TVorAreraz FClient;
    ISipAccountPtr FAccount;
    // Without a server, the accounts that reach a host directly, by "host:port".
    std::map<std::string, ISipAccountPtr> FDirectAccounts;
    // The devices of calls and of the ring (-1: the default), from the options, then "device".
    int FMicDevice = -1;
    int FSpeakerDevice = -1;
    int FRingDevice = -1;
    TRegistration FRegistration = regIdle;
    std::array<TLine, kLineCount> FLines;
    int FCurrent = 0;
    TClock::time_point FNextTimers;
    ISipCallPtr FRingingCall;            // the call the ring is for
    std::unique_ptr<TRingThread> FRing;  // ringing while set

    std::mutex FErrorsLock;
    std::deque<std::string> FErrors;  // reported from other threads
};

} // namespace talvo
