#include "sip/SipAccounts.h"
#include <algorithm>

namespace talvo {

void TSipAccounts::Add(const ISipAccountPtr& account)
{
    TLockGuard guard(FLock);
    FItems.push_back(account);
}

void TSipAccounts::Remove(const ISipAccountPtr& account)
{
    TLockGuard guard(FLock);
    auto it = std::find(FItems.begin(), FItems.end(), account);
    if (it != FItems.end())
        FItems.erase(it);
}

int TSipAccounts::Count()
{
    TLockGuard guard(FLock);
    return static_cast<int>(FItems.size());
}

std::vector<ISipAccountPtr> TSipAccounts::Items()
{
    TLockGuard guard(FLock);
    return FItems;
}

ISipAccountPtr TSipAccounts::GetItem(int index)
{
    TLockGuard guard(FLock);
    if (index < 0 || static_cast<size_t>(index) >= FItems.size())
        return nullptr;
    return FItems[static_cast<size_t>(index)];
}

ISipAccountPtr TSipAccounts::FindByCallId(const std::string& key)
{
    TLockGuard guard(FLock);
    for (const auto& account : FItems) {
        const std::string callId = account->GetCallId();
        if (callId == key)
            return account;
        // 16 characters ending one before the last, as the STUN transaction id is built.
        if (callId.size() >= 17 && callId.compare(callId.size() - 17, 16, key) == 0 && key.size() == 16)
            return account;
    }
    return nullptr;
}

ISipAccountPtr TSipAccounts::FindByUser(const std::string& user, const std::string& host)
{
    (void)host; // requests often name our address rather than the domain
    TLockGuard guard(FLock);
    if (FItems.empty())
        return nullptr;
    // With several accounts, a request for one of them reaches that one; anything else
    // reaches the first account, which is what a single-account phone wants.
    for (const auto& account : FItems)
        if (!user.empty() && account->GetUserName() == user)
            return account;
    return FItems.front();
}

void TSipAccounts::Clear()
{
    std::vector<ISipAccountPtr> gone;
    {
        TLockGuard guard(FLock);
        gone.swap(FItems);
    }
    // The last references go outside the lock.
}

} // namespace talvo
