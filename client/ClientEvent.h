#pragma once
#include "sip/ISipAccount.h"
#include "sip/ISipCall.h"
#include <string>

namespace talvo {

// One event on its way from an engine or media thread to the host's thread. It holds its call
// or account until it has been delivered, so the object outlives whatever ended it meanwhile.
struct TClientEvent {
    enum TKind {
        Log,
        Invite,
        Bye,
        InviteOk,
        RegistrationOk,
        RegistrationBye,
        Dtmf,
        WavStopped,
        Ringback,
        Silence,
        HeldByPeer,
        Message,
        MessageFailed,
        TransferFailed,
        BeingTransferred,
        TransferProgress,
    };

    TKind Kind = Log;
    ISipCallPtr Call;
    ISipCallPtr NewCall; // the call a BeingTransferred placed
    ISipAccountPtr Account;
    std::string Text; // the log text, the digit of a Dtmf event, the text of a Message, a reason
    std::string From; // the sender of a Message (user@host), the recipient of a MessageFailed
    int Code = 0;     // the status of a MessageFailed, TransferFailed or TransferProgress
};

} // namespace talvo
