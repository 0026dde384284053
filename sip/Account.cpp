#include "sip/Account.h"
#include "base/Identifiers.h"
#include "sip/NetAddress.h"

namespace talvo {

TAccount::TAccount(const std::string& stunServer, const std::string& domain, const std::string& userName,
                   const std::string& password, const std::string& proxy, const TClock& clock)
    : FDomain(domain), FProxy(proxy), FUserName(userName), FPassword(password), FCallId(NewCallId()),
      FBranch(NewBranch()), FStateTime(clock ? clock() : Now()), FTag(NewTag()), FStunServer(stunServer)
{
    FServerAddress = ResolveHostOrKeep(proxy.empty() ? domain : proxy);
    FLocalIp = FindLocalAddress(FServerAddress);
}

std::string TAccount::GetContactUri()
{
    return "sip:" + GetUserName() + "@" + GetContactAddress() + ":" + std::to_string(FLocalPort);
}

std::string TAccount::GetQuotedDisplayName()
{
    const std::string name = GetDisplayName();
    return name.empty() ? std::string() : "\"" + name + "\" ";
}

} // namespace talvo
