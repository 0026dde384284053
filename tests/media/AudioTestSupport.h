#pragma once
// Helpers shared by the audio device tests: installing a memory backend for the length of a
// test and collecting what the audio threads log.
#include "media/AudioBackend.h"
#include "media/MemoryAudioBackend.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace talvo::test {

// Makes Backend the process's audio backend and collects the audio log while it lives.
class TAudioTestScope {
public:
    explicit TAudioTestScope(std::shared_ptr<TMemoryAudioBackend> backend) : FBackend(std::move(backend))
    {
        SetAudioBackend(FBackend);
        SetAudioLogHandler([this](const std::string& message) {
            {
                std::lock_guard<std::mutex> guard(FLock);
                FMessages.push_back(message);
            }
            FLogged.notify_all();
        });
    }
    ~TAudioTestScope()
    {
        SetAudioLogHandler(nullptr);
        SetAudioBackend(nullptr);
    }

    TMemoryAudioBackend& Backend() { return *FBackend; }

    std::vector<std::string> Messages()
    {
        std::lock_guard<std::mutex> guard(FLock);
        return FMessages;
    }

    // Waits up to TimeoutMs for a logged message containing Text.
    bool WaitForMessage(const std::string& text, int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(FLock);
        return FLogged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (const auto& m : FMessages)
                if (m.find(text) != std::string::npos)
                    return true;
            return false;
        });
    }

private:
    std::shared_ptr<TMemoryAudioBackend> FBackend;
    std::mutex FLock;
    std::condition_variable FLogged;
    std::vector<std::string> FMessages;
};

inline std::vector<double> ToDoubles(const std::vector<int16_t>& samples)
{
    return {samples.begin(), samples.end()};
}

} // namespace talvo::test
