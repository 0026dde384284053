#pragma once
#include "sip/ISipAccount.h"
#include "base/Mutex.h"
#include <vector>

namespace talvo {

// The engine's list of accounts, each entry holding one reference. Every operation takes the
// list's re-entrant lock; the engine also holds it (Lock/Unlock) while it scans the list.
class TSipAccounts {
public:
    void Lock() TALVO_ACQUIRE(FLock) { FLock.lock(); }
    void Unlock() TALVO_RELEASE(FLock) { FLock.unlock(); }
    void lock() TALVO_ACQUIRE(FLock) { FLock.lock(); }
    void unlock() TALVO_RELEASE(FLock) { FLock.unlock(); }

    void Add(const ISipAccountPtr& account);
    // Removes the entry that is Account itself; nothing when it is not in the list.
    void Remove(const ISipAccountPtr& account);
    int Count();
    // The entry at Index, or none when Index is out of range.
    ISipAccountPtr GetItem(int index);
    // The first account whose Call-ID is Key, or whose Call-ID's 16 characters 16 to 31
    // (1-based) are Key: those make the transaction id of the account's STUN requests.
    ISipAccountPtr FindByCallId(const std::string& key);
    // The account an out-of-dialog request (INVITE, MESSAGE, NOTIFY, OPTIONS) belongs to.
    ISipAccountPtr FindByUser(const std::string& user, const std::string& host);
    void Clear();

private:
    TRecursiveMutex FLock;
    std::vector<ISipAccountPtr> FItems TALVO_GUARDED_BY(FLock);
};

} // namespace talvo
