#pragma once
// Phones that call each other inside one process: client components on free ports of
// 127.0.0.1, each account's server being another phone, so that every request goes straight
// to its peer. Their events are raised on the caller's thread while it waits. Shared by the
// end-to-end tests and the mouth-to-ear delay benchmark; uses no test framework.
#include "client/VorAreraz.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace talvo::test {

// One phone and what it raised, in order.
class TLoopPhone {
public:
    explicit TLoopPhone(std::string user) : FUser(std::move(user))
    {
        FClient.LocalPort = 0;
        FClient.OnInvite = [this](const ISipCallPtr& call) { FInvites.push_back(call); };
        FClient.OnInviteOk = [this](const ISipCallPtr& call) { FInviteOks.push_back(call); };
        FClient.OnBye = [this](const ISipCallPtr& call) { FByes.push_back(call); };
        FClient.OnDtmf = [this](const ISipCallPtr&, const std::string& digit) { FDigits += digit; };
        FClient.OnWavStopped = [this](const ISipCallPtr&) { ++FWavStopped; };
        FClient.SetActive(true);
    }
    TLoopPhone(const TLoopPhone&) = delete;
    TLoopPhone& operator=(const TLoopPhone&) = delete;

    int Port() { return FClient.Engine()->GetLocalPort(); }
    // An account named after this phone whose server is Other.
    ISipAccountPtr AccountTo(TLoopPhone& other)
    {
        return FClient.AddAccount("127.0.0.1:" + std::to_string(other.Port()), FUser, "secret", "", "");
    }
    int Count(const std::vector<ISipCallPtr>& calls, const ISipCallPtr& call) const
    {
        return int(std::count(calls.begin(), calls.end(), call));
    }

    std::string FUser;
    TVorAreraz FClient;
    std::vector<ISipCallPtr> FInvites;
    std::vector<ISipCallPtr> FInviteOks;
    std::vector<ISipCallPtr> FByes;
    std::string FDigits;
    int FWavStopped = 0;
};

// Raises the events of Phones on this thread until Done holds or TimeoutMs have passed;
// whether Done held.
inline bool PumpUntil(const std::vector<TLoopPhone*>& phones, const std::function<bool()>& done, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        for (TLoopPhone* phone : phones)
            phone->FClient.DeliverEvents();
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Raises events for Ms milliseconds.
inline void Pump(const std::vector<TLoopPhone*>& phones, int ms)
{
    PumpUntil(phones, [] { return false; }, ms);
}

inline constexpr int kLoopPatienceMs = 5000;

struct TLoopCall {
    ISipCallPtr FCaller;
    ISipCallPtr FCallee;
};

// Caller dials Callee's user on Account (whose server is Callee) with its own devices; the
// callee answers on its devices once the call is offered. Nothing when a step does not
// happen in time. Both ends run media on return.
inline std::optional<TLoopCall> Connect(TLoopPhone& caller, const ISipAccountPtr& account, TLoopPhone& callee,
                                        int callerMicrophone, int callerSpeaker, int calleeMicrophone,
                                        int calleeSpeaker)
{
    const std::vector<TLoopPhone*> both{&caller, &callee};
    const size_t offered = callee.FInvites.size();
    TLoopCall call;
    call.FCaller = caller.FClient.MakeCall(account, callee.FUser, callerMicrophone, callerSpeaker);
    if (!PumpUntil(both, [&] { return callee.FInvites.size() > offered; }, kLoopPatienceMs))
        return std::nullopt;
    call.FCallee = callee.FInvites.back();
    call.FCallee->SetMicrophoneDevice(calleeMicrophone);
    call.FCallee->SetSpeakerDevice(calleeSpeaker);
    callee.FClient.AnswerCall(call.FCallee);
    if (!PumpUntil(both, [&] { return caller.Count(caller.FInviteOks, call.FCaller) > 0; }, kLoopPatienceMs))
        return std::nullopt;
    return call;
}

// Caller hangs up; true once both ends have raised OnBye for the call.
inline bool HangUp(TLoopPhone& caller, TLoopPhone& callee, const TLoopCall& call)
{
    caller.FClient.HangUp(call.FCaller);
    return PumpUntil({&caller, &callee},
                     [&] {
                         return caller.Count(caller.FByes, call.FCaller) > 0 &&
                                callee.Count(callee.FByes, call.FCallee) > 0;
                     },
                     kLoopPatienceMs);
}

// ---- Audio measures ----

// The amplitude of the Frequency component of Samples (Goertzel): about half the peak of a
// pure tone.
inline double ToneAmplitude(const int16_t* samples, size_t count, double frequency, int rate = 8000)
{
    if (count == 0)
        return 0;
    const double coefficient = 2 * std::cos(2 * M_PI * frequency / rate);
    double s1 = 0;
    double s2 = 0;
    for (size_t i = 0; i < count; ++i) {
        const double s = samples[i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return std::sqrt(std::max(power, 0.0)) / double(count);
}

inline double ToneAmplitude(const std::vector<int16_t>& samples, double frequency)
{
    return ToneAmplitude(samples.data(), samples.size(), frequency);
}

// Signal to noise ratio in dB of the tones at Frequencies in Samples, everything else
// counting as noise.
inline double ToneSnrDb(const std::vector<int16_t>& samples, const std::vector<double>& frequencies)
{
    if (samples.empty())
        return -100;
    double total = 0;
    for (const int16_t x : samples)
        total += double(x) * x;
    total /= double(samples.size());
    double tone = 0;
    for (const double f : frequencies) {
        const double a = 2 * ToneAmplitude(samples, f); // the peak
        tone += a * a / 2;
    }
    const double noise = std::max(total - tone, total * 1e-7 + 1e-9);
    return 10 * std::log10(std::max(tone, 1e-9) / noise);
}

// The samples From to From + Count of Samples (fewer at the end).
inline std::vector<int16_t> Slice(const std::vector<int16_t>& samples, size_t from, size_t count)
{
    from = std::min(from, samples.size());
    return {samples.begin() + std::ptrdiff_t(from), samples.begin() + std::ptrdiff_t(std::min(samples.size(), from + count))};
}

} // namespace talvo::test
