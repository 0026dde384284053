#pragma once
#include "sip/ISipEngine.h"
#include "sip/Decimal.h" // ParseIntOr, with which every part of the engine reads received numbers
#include "sip/SipAccounts.h"
#include "sip/NameResolver.h"
#include "sip/SipMessage.h"
#include "sip/Transactions.h"
#include "sip/SipRoute.h"
#include "sip/Transport.h"
#include "base/EventLoop.h"
#include "base/UdpSocket.h"
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace talvo {

class TStreamTransport;

// The SIP user agent: owns the transports (UDP; TCP, which also listens on the SIP port; TLS,
// client only), the accounts and the calls, routes every
// received message by the method of its CSeq line and sends what the request and response
// builders produce, one message each. What is lost on the way is made good by TTransactions,
// which repeats our requests and final answers and keeps repeats from the peer from acting
// twice.
//
// Threads: the engine lives on one thread of its own, its event loop (FLoop, for the engine's
// whole life). Everything that reads or changes the engine's state runs there, one thing at a
// time: the transport's received messages (HandleDatagram, hence every message handler), the
// transactions' repeats and time-outs (timers on the loop, by the transactions' clock), the
// keep-alives (a timer by the monotonic clock) and every ISipEngine operation that acts, which
// a caller on another thread posts to the loop and waits for (its exception comes back with
// it). A handler called on the loop that calls back into the engine (AnswerCall from
// NotifyInvite, HangUp from a NOTIFY) runs at once, in place. The pauses of a shutdown and
// of RemoveCall are spent on the caller's thread, while the loop goes on handling answers.
// Nothing on the loop ever waits for another thread, so a host may hold its own locks
// (ISipCall::Lock, ISipAccount::Lock) and still call the engine.
// What another thread reads is guarded by plain leaf locks taken only around a copy: the call
// list (FCallsLock; Calls() is a snapshot), the event handler (FHandlerLock), the codec list
// (FCodecsLock); each call guards its own fields (TCall), each account is changed on the loop
// under its own lock, which the host takes to read it. The options are fixed at construction.
class TSipEngine : public ISipEngine {
public:
    // What is fixed for the engine's life; the defaults are those of a running phone.
    struct TOptions {
        // The wall clock that CheckTimers and the registration times go by. The transaction
        // timers (repeats and time-outs of requests and answers) go by it too when it is not
        // the system's, so that a test can drive them; with the system's they go by the
        // monotonic clock, which no one sets back.
        std::function<TDateTime()> Clock = &Now;
        // The period of the keep-alives to every account's server.
        int KeepAlivePeriodMs = TUdpSocket::kTimerPeriodMs;
        // How long a hung-up call waits for the answer to its BYE before it ends for the user
        // all the same; the BYE itself goes on being repeated until answered or 32 s.
        int ByeTimeoutMs = 4000;
        // How long deactivation waits for the registrar to confirm (or challenge, then
        // confirm) the removal of each registration.
        int UnregisterWaitMs = 2000;
    };

    explicit TSipEngine(int localPort);
    TSipEngine(int localPort, TOptions options);
    ~TSipEngine() override;
    TSipEngine(const TSipEngine&) = delete;
    TSipEngine& operator=(const TSipEngine&) = delete;

    ISipEventHandlerPtr GetEventHandler() override;
    void SetEventHandler(const ISipEventHandlerPtr& handler) override;
    void SetCodecs(const std::vector<int>& payloadTypes) override;
    int NextCSeq() override;
    void SendInfoDtmf(const ISipCallPtr& call, const std::string& digit) override;
    int GetSilenceThreshold() override { return FSilenceThreshold; }
    void SetSilenceThreshold(int value) override { FSilenceThreshold = value; }
    int GetSilenceTimeout() override { return FSilenceTimeout; }
    void SetSilenceTimeout(int value) override { FSilenceTimeout = value; }
    int GetCodecCount() override;
    int GetCodec(int index) override;
    void RemoveCall(const ISipCallPtr& call) override;
    std::string GetCodecList() override;
    void PlayWavFile(const ISipCallPtr& call, const std::string& fileName) override;
    void SpeakText(const ISipCallPtr& call, const std::string& text, int voice) override;
    void QueueDtmf(const ISipCallPtr& call, const std::string& digits) override;
    void SendRegister(const ISipAccountPtr& account) override;
    void Register(const ISipAccountPtr& account) override;
    void Unregister(const ISipAccountPtr& account) override;
    void AnswerCall(const ISipCallPtr& call) override;
    void RejectCall(const ISipCallPtr& call) override;
    void HangUp(const ISipCallPtr& call) override;
    void HoldCall(const ISipCallPtr& call) override;
    void ResumeCall(const ISipCallPtr& call) override;
    void TransferCall(const ISipCallPtr& call, const std::string& target) override;
    bool GetAcceptTransfers() override { return FAcceptTransfers; }
    void SetAcceptTransfers(bool value) override { FAcceptTransfers = value; }
    int GetLocalPort() override { return FLocalPort; }
    void SetLocalPort(int value) override { FLocalPort = value; }
    bool GetActive() override { return FActive; }
    void SetActive(bool value) override;
    ISipAccountPtr AddAccount(const std::string& stun, const std::string& server, const std::string& user,
                              const std::string& password, const std::string& proxy) override;
    ISipCallPtr MakeCall(const ISipAccountPtr& account, const std::string& number, int inDevice,
                         int outDevice) override;
    void SendData(const void* data, int len, const std::string& host, int port) override;
    ISipAccountPtr FindAccount(const std::string& key) override;
    void SendMessage(const ISipAccountPtr& account, const std::string& to, const std::string& text) override;
    void CheckTimers() override;

    // A datagram as if it had arrived from Host:Port on the SIP socket (the transport calls
    // the same path on the loop); for tests and the fuzz target. Handled before it returns.
    void ReceiveDatagram(const std::string& host, int port, const void* data, int len)
    {
        FLoop.Run([&] { HandleDatagram(host, port, data, len); });
    }
    // The port the TCP transport listens on (the SIP port when it was free); 0 when none.
    int GetTcpPort();

    // The first engine payload type that the offer lists anywhere; -1 when none does.
    int NegotiatePayload(const std::vector<int32_t>& offer);
    // The calls in list order (a copy).
    std::vector<ISipCallPtr> Calls();

private:
    // Receiving and routing (all of the engine below runs on the loop).
    void HandleDatagram(const std::string& host, int port, const void* data, int len)
    {
        HandleMessage({TSipTransport::Udp, {host, port}}, std::string_view(static_cast<const char*>(data), static_cast<size_t>(len)));
    }
    // One message as it arrived by From (a datagram, or one framed out of a stream).
    void HandleMessage(const TSipRoute& from, std::string_view text);
    static bool IsResponseText(const TSipMessage& message);
    // The reason phrase of a response's status line ("Not Found"); empty for a request.
    static std::string ReasonPhrase(const TSipMessage& response);
    // The phrase of a status line ("SIP/2.0 404 Not Found" → "Not Found"), as it may be shown.
    static std::string StatusLinePhrase(std::string_view line);
    // The values of every header line called Name (or Compact, its one-letter form; 0 for
    // none), joined by ", "; empty when there is none.
    static std::string HeaderValues(const TSipMessage& message, std::string_view name, char compact);
    // The digest algorithm a challenge asks for when we cannot answer it (we answer MD5 only,
    // the default when none is named); empty when one of its challenges is MD5.
    static std::string UnsupportedDigest(const TSipMessage& challenge);
    // True when a challenge says that our credentials were right but their nonce had gone
    // stale (stale=true): it is answered again with its new nonce rather than taken as a refusal.
    static bool StaleChallenge(const TSipMessage& challenge);
    // The extensions Request requires that we do not support; empty when none.
    static std::string UnsupportedRequire(const TSipMessage& request);
    // Completes ";rport" in a request's top Via with the port and address it came from.
    static void StampVia(TSipMessage& message);
    void Dispatch(const TSipMessage& message);
    void DispatchRequest(const TSipMessage& message);
    void SendKeepAlives();
    // The keep-alives' next round, KeepAlivePeriodMs from now.
    void ScheduleKeepAlive();
    ISipCallPtr FindCall(const std::string& callId);
    // The call whose dialog Request belongs to: its Call-ID and both tags; null otherwise.
    ISipCallPtr FindDialog(const TSipMessage& request);
    ISipAccountPtr FirstAccount(const TSipMessage& message);
    // True when Request came from elsewhere than the server of an account that takes requests
    // from its server only; it has been refused.
    bool RefusedStranger(const TSipMessage& request);

    // Sending.
    void SendText(const std::string& text, const std::string& host, int port)
    {
        SendText(text, TSipRoute{TSipTransport::Udp, {host, port}});
    }
    void SendText(const std::string& text, const TSipRoute& route);
    // Puts Text on the wire by Route (a repeat of the transactions' too); false when nothing
    // was sent (no such transport, a connection that is gone).
    bool Transmit(const std::string& text, const TSipRoute& route);
    void SendToServer(ISipAccount& account, const std::string& text);
    // The route of a request that arrived: back by its transport, to its source.
    static TSipRoute SourceRoute(const TSipMessage& message)
    {
        return {message.FSourceTransport, {message.FSourceHost, message.FSourcePort, message.FSourceConnection}};
    }

    // The connection a stream account keeps to its server: opened at registration, used for
    // every request to the server and the server's to us, kept alive with CRLF pings, and
    // opened again (after a pause that grows with each failure) when it drops.
    struct TServerLink {
        std::weak_ptr<ISipAccount> Account;
        // No port in the server's address: TLS then goes to 5061, where TCP and UDP go to 5060.
        bool DefaultPort = false;
        int Connection = 0;
        // The account was registered when the connection dropped: it is registered again
        // over a new one, as long as that takes.
        bool Reconnecting = false;
        int Failures = 0;
        TEventLoop::TTimerId Retry = 0;
    };
    TStreamTransport* StreamFor(TSipTransport transport);
    TServerLink* LinkOf(ISipAccount& account);
    // The account's connection to its server, opened when there is none (the account's local
    // port is then its); 0 for an account over UDP or without a stream transport.
    int ServerConnection(ISipAccount& account);
    // The account's route to its server.
    TSipRoute ServerRoute(ISipAccount& account);
    // A stream connection failed or closed, for the user's ears because of Reason.
    void ConnectionClosed(TSipTransport transport, int connection, const std::string& reason);
    // The next attempt to register Account again over a new connection.
    void ScheduleReconnect(TServerLink& link);
    void SendStreamKeepAlives();
    void ScheduleStreamKeepAlive();
    // True when Request came on the connection Account keeps to its server.
    bool OnServerConnection(ISipAccount& account, const TSipMessage& request);
    // Our answer to the INVITE of an incoming call: where that INVITE came from.
    void SendInviteAnswer(ISipCall& call, const std::string& text);
    // Who an answer goes to: a peer within one of our dialogs or transactions, or anyone.
    enum class TReplyScope { Dialog, Stranger };
    // An answer to Request, to the address and port it came from. To a stranger, an answer
    // larger than the request is not sent.
    void SendReply(const TSipMessage& request, const std::string& text, TReplyScope scope);
    // A request or answer of Call: to the account's server, or straight to the peer's contact
    // when the account has no server (direct).
    void SendForCall(ISipCall& call, const std::string& text);
    void CheckActive();
    TDateTime CurrentTime();
    // The clock the transactions' repeats and time-outs go by, and with them the loop's timers.
    TClock TransactionClock() const;
    // True when the options' clock is the system's (the loop then needs no looking at it).
    bool SystemClock() const;

    // Shared call helpers.
    void ChooseCodec(ISipCall& call, const TSipMessage& message);
    static void StartMedia(ISipCall& call);
    static void StopMedia(ISipCall& call);
    // Transactions that went unanswered.
    TTransactions::TSettings TransactionSettings();
    void TransactionTimedOut(const TTransactions::TTimeout& timeout);
    void RegisterTimedOut(const std::string& callId);
    // Ends a call whose INVITE (or CANCEL) got no answer at all, or whose re-INVITE got none.
    void EndUnansweredInvite(const ISipCallPtr& call, int cseq);
    // Ends a call whose 2xx the peer never acknowledged: a BYE, and its media stops.
    void EndUnacknowledgedCall(const ISipCallPtr& call);
    // Ends a call whose BYE found no answer in time.
    void EndUnansweredBye(const ISipCallPtr& call);
    // Ends one call as the engine shuts down: the far end is told as a hang-up would tell
    // it, a caller still ringing is turned away, media stops and the call is set idle.
    // True when a request or answer went out.
    bool EndCallForShutdown(const ISipCallPtr& call);

    // Registration (SipEngineRegistration.cpp).
    void SendAuthRegister(const ISipAccountPtr& account, int expires);
    // Register and SendRegister once the STUN server's and the registrar's names are known
    // (looked up on the caller's thread, or by FResolver when the loop itself asks).
    // LookedUp: the registrar's name, when the caller has looked it up already.
    void StartRegistration(const ISipAccountPtr& account, const std::string& lookedUp = {});
    void SendResolvedRegister(const ISipAccountPtr& account, const std::string& name);
    void HandleRegisterResponse(const TSipMessage& response);

    // Outgoing calls and in-call responses (SipEngineOutgoing.cpp).
    void SendInvite(const ISipCallPtr& call);
    void SendInviteAuth(const ISipCallPtr& call);
    void SendReInvite(const ISipCallPtr& call);
    void SendReferAuth(const ISipCallPtr& call, const std::string& target);
    void HandleInviteResponse(const ISipCallPtr& call, const TSipMessage& response);
    // Parts of HandleInviteResponse, each for one kind of answer; the call's lock is held.
    // Acknowledges a challenge or refusal; true when it concerns the call's latest INVITE.
    bool AcknowledgeChallenge(ISipCall& call, const TSipMessage& response);
    void AnswerChallenge(const ISipCallPtr& call, const TSipMessage& response);
    // Ends the call with the refusal's status as its failure code, and Reason (by default the
    // answer's reason phrase) as its failure reason.
    void EndRefusedCall(const ISipCallPtr& call, const TSipMessage& response, const std::string& reason = {});
    void TakeRingingAnswer(const ISipCallPtr& call, const TSipMessage& response);
    void TakeOkAnswer(const ISipCallPtr& call, const TSipMessage& response);
    void HandleByeResponse(const TSipMessage& response);
    void HandleCancelResponse(const TSipMessage& response);
    void HandleReferResponse(const TSipMessage& response);
    // Tells the host that the transfer of Call failed with Code (the call's lock not held).
    void ReportTransferFailed(const ISipCallPtr& call, int code, const std::string& reason);
    // The payload types of an offer or answer in our numbering (Speex as 110 whatever number
    // the peer gave it; other dynamic types the peer mapped are left out).
    static std::vector<int32_t> OfferedCodecs(const TSipMessage& message);
    // Gives the call the peer's numbers for Speex and telephone events.
    static void TakePeerPayloadTypes(ISipCall& call, const TSipMessage& message);
    // A final refusal of our hold or resume re-INVITE; the call's lock is held.
    void RefusedReInvite(const ISipCallPtr& call, const TSipMessage& response);
    // "481" to an in-dialog request whose dialog we do not know (any more).
    void AnswerUnknownDialog(const TSipMessage& request);

    // Calls from peers (SipEngineIncomingCalls.cpp).
    void HandleNewInvite(const TSipMessage& request);
    void HandleReInvite(const ISipCallPtr& call, const TSipMessage& request);
    void HandleByeRequest(const TSipMessage& request);
    void HandleCancelRequest(const TSipMessage& request);

    // INFO, OPTIONS and NOTIFY from peers (SipEngineInfoOptionsNotify.cpp).
    void HandleInfoRequest(const TSipMessage& request);
    void HandleOptionsRequest(const TSipMessage& request);
    void HandleNotifyRequest(const TSipMessage& request);
    void HandleUpdateRequest(const TSipMessage& request);

    // Transfers the far end asks of us (SipEngineTransferee.cpp): the REFER, the new call it
    // makes us place, and the NOTIFYs that tell the far end how that call goes.
    void HandleReferRequest(const TSipMessage& request);
    // The account a transfer's new call goes out on: Call's own, or for a direct call to
    // another address, a direct account of that address.
    ISipAccountPtr TransferAccount(const ISipAccountPtr& account, const std::string& number);
    // Tells the far end that asked for NewCall how it stands now, when that has changed since
    // it was last told; ends the subscription and the call it replaces once NewCall is
    // answered, and only the subscription when it failed. Nothing for a call no REFER made.
    void FollowReferral(const ISipCallPtr& newCall);
    // One NOTIFY of a transfer's subscription; nothing once the referring call has ended.
    void SendReferNotify(const ISipCallPtr& call, int eventId, const std::string& fragment, bool final);

    // Instant messages (SipEngineMessages.cpp).
    void HandleMessageRequest(const TSipMessage& request);
    void HandleMessageResponse(const TSipMessage& response);
    void SendMessageAuth(const TSipMessage& challenge, const ISipAccountPtr& account, const std::string& to);
    // A MESSAGE of ours that went unanswered.
    void MessageTimedOut(const std::string& callId);

    // Our MESSAGEs still waiting for a final answer, by Call-ID: the only ones whose
    // challenge we answer, and whose failure the host hears of.
    struct TPendingMessage {
        std::string CallId;
        ISipAccountPtr Account;
        std::string To;
        std::string Text;
        bool MayResend = true; // one resend with credentials at most (another after a stale nonce)
        std::string Nonce;     // of the challenge our credentials answered
        bool Stale = false;    // the one resend after a stale nonce has gone
    };
    static constexpr size_t kMaxPendingMessages = 64;

    // STUN (SipEngineStun.cpp; the bytes are built and read in Stun.cpp).
    void SendStunRequest(ISipAccount& account);
    void HandleStunResponse(std::string_view datagram);

    // A transfer asked of us: the call whose far end asked, the call we placed for it, the
    // REFER's CSeq (the subscription's id) and the last status told.
    struct TReferral {
        std::weak_ptr<ISipCall> Referring;
        std::weak_ptr<ISipCall> NewCall;
        int EventId = 0;
        int Told = 100;
    };
    // Held only to read or change the list, never while sending or calling out.
    TMutex FReferralsLock;
    std::vector<TReferral> FReferrals TALVO_GUARDED_BY(FReferralsLock);
    std::atomic<bool> FAcceptTransfers{true};
    TMutex FMessagesLock;
    std::vector<TPendingMessage> FMessages TALVO_GUARDED_BY(FMessagesLock);
    // The loop's alone.
    std::unique_ptr<ITransport> FTransport;
    std::unique_ptr<TStreamTransport> FTcp;
    std::unique_ptr<TStreamTransport> FTls;
    std::vector<TServerLink> FLinks;
    TEventLoop::TTimerId FStreamKeepAliveTimer = 0;
    TEventLoop::TTimerId FKeepAliveTimer = 0;
    TEventLoop::TTimerId FTransactionTimer = 0;

    TMutex FCodecsLock;
    std::vector<int> FCodecs TALVO_GUARDED_BY(FCodecsLock);
    std::atomic<bool> FActive{false};
    std::atomic<int> FLocalPort;
    TSipAccounts FAccounts;
    // Written on the loop; any thread may take a copy.
    TMutex FCallsLock;
    std::vector<ISipCallPtr> FCalls TALVO_GUARDED_BY(FCallsLock);
    std::atomic<int> FCSeq{0};
    TMutex FHandlerLock;
    std::atomic<int> FSilenceThreshold{800};
    std::atomic<int> FSilenceTimeout{5000};
    ISipEventHandlerPtr FEventHandler TALVO_GUARDED_BY(FHandlerLock);
    const TOptions FOptions;
    TTransactions FTransactions{TransactionSettings()};
    // Last: its thread runs everything above, and is stopped before anything else goes.
    TEventLoop FLoop;
    // Names the loop needs looked up; stopped before the loop.
    TNameResolver FResolver{FLoop};
};

} // namespace talvo
