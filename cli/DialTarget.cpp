/*
 * Reduces what someone typed or pasted to a user, a host and a port by stripping it from the
 * outside in: blanks, angle brackets, scheme, then parameters. What remains is split at its first
 * "@", and the host at its first ":", before each part is checked. A failed check returns early
 * with a reason fit to show the user, and the fields may then be partly filled, so Address() is
 * meaningful only after Parse has returned true.
 */
#include "cli/DialTarget.h"

#include "sip/Decimal.h"

#include <algorithm>
#include <cctype>

namespace talvo {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// What people put between the digits of a number to read it; never part of it.
bool IsNumberSeparator(char c) { return c == ' ' || c == '\t' || c == '.' || c == '-' || c == '(' || c == ')'; }

// The prefix must be given in lower case, since only the text is folded.
bool StartsNoCase(const std::string& text, const char* prefix)
{
    size_t i = 0;
    for (; prefix[i]; ++i)
        if (i >= text.size() || std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    return true;
}

std::string Trim(const std::string& text)
{
    const size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos)
        return {};
    // With the first kept character at 2 and the last at 5, the length is 5 + 1 - 2 = 4.
    return text.substr(begin, text.find_last_not_of(" \t\r") + 1 - begin);
}

// Four groups of one to three digits between dots: an IPv4 address, not a number.
bool LooksLikeIpv4(const std::string& text)
{
    int groups = 0;
    size_t digits = 0;
    for (const char c : text) {
        if (IsDigit(c)) {
            if (++digits > 3)
                return false;
        } else if (c == '.' && digits > 0) {
            ++groups;
            digits = 0;
        } else {
            return false;
        }
    }
    return digits > 0 && groups == 3;
}

} // namespace

bool TDialTarget::Parse(const std::string& text, std::string& problem)
{
    *this = TDialTarget{};
    std::string rest = Trim(text);
    // A pasted name-addr: what the angle brackets hold is the address.
    if (const size_t open = rest.find('<'); open != std::string::npos) {
        const size_t close = rest.find('>', open);
        if (close == std::string::npos) {
            problem = "the address has a \"<\" without its \">\"";
            return false;
        }
        rest = Trim(rest.substr(open + 1, close - open - 1));
    } else if (rest.find('>') != std::string::npos) {
        problem = "the address has a \">\" without its \"<\"";
        return false;
    }
    // Without this check "sips:bob@host" would pass the "sip:" test below unstripped, and
    // "sips:bob" would become the user.
    if (StartsNoCase(rest, "sips:")) {
        problem = "sips: addresses are not supported; use sip:";
        return false;
    }
    if (StartsNoCase(rest, "sip:") || StartsNoCase(rest, "tel:"))
        rest = Trim(rest.substr(4));
    // Parameters and headers of the address say how to reach it; the engine decides that.
    if (const size_t at = rest.find('@'); at != std::string::npos) {
        // The search starts at the "@", so a ";" or "?" inside the user part is kept.
        const size_t params = rest.find_first_of(";?", at);
        if (params != std::string::npos)
            rest.resize(params);
    } else if (const size_t params = rest.find_first_of(";?"); params != std::string::npos) {
        rest.resize(params);
    }
    if (rest.empty()) {
        problem = "give a number, a name or an address such as sip:bob@127.0.0.1:5060";
        return false;
    }

    const size_t at = rest.find('@');
    std::string user = at == std::string::npos ? rest : rest.substr(0, at);
    if (at != std::string::npos) {
        std::string host = rest.substr(at + 1);
        if (const size_t colon = host.find(':'); colon != std::string::npos) {
            // A port that cannot be read becomes 0, so it fails the same range check as a real 0.
            const int port = ParseDecimal(host.substr(colon + 1), TSign::Rejected, 5).value_or(0);
            if (port < 1 || port > 65535) {
                problem = "the port after \"" + host.substr(0, colon) + ":\" must be a number from 1 to 65535";
                return false;
            }
            FPort = port;
            host.resize(colon);
        }
        // The split was at the first "@", so a second one lands in the host: "bob@a@b" is refused
        // here.
        if (host.empty() || host.find_first_of(" \t@") != std::string::npos) {
            problem = "\"" + rest.substr(at + 1) + "\" is not a host";
            return false;
        }
        FHost = host;
    }
    if (user.empty()) {
        problem = "the address needs a user before the \"@\"";
        return false;
    }
    if (at == std::string::npos && LooksLikeIpv4(user)) {
        problem = "an address needs a user: sip:USER@" + user;
        return false;
    }

    // A number: digits (with a leading "+", and the keys "*" and "#") among separators.
    const bool number =
        std::any_of(user.begin(), user.end(), IsDigit) && std::all_of(user.begin(), user.end(), [](char c) {
            return IsDigit(c) || IsNumberSeparator(c) || c == '+' || c == '*' || c == '#';
        });
    if (number) {
        user.erase(std::remove_if(user.begin(), user.end(), IsNumberSeparator), user.end());
        // Looked for after the separators are gone, so "(+33) 6" has become "+336" and passes,
        // while "+33+6" has a "+" past index 0 and fails.
        if (user.find('+', 1) != std::string::npos) {
            problem = "a \"+\" may only start a number";
            return false;
        }
    } else if (user.find_first_of(" \t") != std::string::npos) {
        problem = "\"" + user + "\" is neither a number nor a name: only numbers may hold blanks";
        return false;
    }
    FUser = user;
    return true;
}

std::string TDialTarget::Address() const
{
    std::string address = FUser;
    if (!FHost.empty())
        address += "@" + FHost;
    // Parse sets a port only along with a host, so a port never follows a bare user.
    if (FPort > 0)
        address += ":" + std::to_string(FPort);
    return address;
}

} // namespace talvo
