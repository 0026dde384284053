#pragma once
#include "sip/ISipAccount.h"
#include "base/Mutex.h"
#include <vector>

namespace talvo {

// The engine's list of accounts, each entry holding one reference. Every operation takes the
// list's lock, a leaf lock held for that operation alone; whoever goes through the list takes
// a copy of it (Items) first.
class TSipAccounts {
public:
    void Add(const ISipAccountPtr& account);
    // Removes the entry that is Account itself; nothing when it is not in the list.
    void Remove(const ISipAccountPtr& account);
    int Count();
    // The accounts as they are now.
    std::vector<ISipAccountPtr> Items();
    // The entry at Index, or none when Index is out of range.
    ISipAccountPtr GetItem(int index);
    // The first account whose Call-ID is Key, or whose Call-ID's 16 characters 16 to 31
    // (1-based) are Key: those make the transaction id of the account's STUN requests.
    ISipAccountPtr FindByCallId(const std::string& key);
    // The account an out-of-dialog request (INVITE, MESSAGE, NOTIFY, OPTIONS) belongs to.
    ISipAccountPtr FindByUser(const std::string& user, const std::string& host);
    void Clear();

private:
    TMutex FLock;
    std::vector<ISipAccountPtr> FItems TALVO_GUARDED_BY(FLock);
};

} // namespace talvo
