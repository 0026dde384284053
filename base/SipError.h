#pragma once
#include <stdexcept>
#include <string>

namespace talvo {

// Every error the component raises carries a message meant for people ("bind failed",
// "not active", "IP address is incorrect").
class ESipError : public std::runtime_error {
public:
    explicit ESipError(const std::string& message) : std::runtime_error(message) {}
};

} // namespace talvo
