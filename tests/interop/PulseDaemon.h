#pragma once
// A private PulseAudio daemon for one test: socket, configuration and state in a temporary
// directory, its devices null sinks and sine sources, so that no sound card is needed and
// the user's own sound server is never touched. Processes started after Start (talvo-cli,
// parec) find it through PULSE_SERVER. As root the daemon runs all the same, with a warning.
// It asks for real-time scheduling, as a desktop's server gets it; without the right to, it
// runs at normal priority.
#include "tests/interop/ChildProcess.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace talvo::test {

class TPulseDaemon {
public:
    // Devices: module lines of the daemon's start-up script ("load-module module-null-sink
    // ..."), loaded in this order before clients are let in.
    explicit TPulseDaemon(std::vector<std::string> devices) : FDevices(std::move(devices))
    {
        FProgram = FindInPath("pulseaudio");
        FControl = FindInPath("pactl");
        std::string templ = (std::filesystem::temp_directory_path() / "talvo-pulse-XXXXXX").string();
        if (mkdtemp(templ.data()))
            FDir = templ;
    }
    ~TPulseDaemon()
    {
        Kill();
        std::error_code ec;
        if (!FDir.empty())
            std::filesystem::remove_all(FDir, ec);
    }
    TPulseDaemon(const TPulseDaemon&) = delete;
    TPulseDaemon& operator=(const TPulseDaemon&) = delete;

    bool Installed() const { return !FProgram.empty() && !FControl.empty() && !FindInPath("parec").empty(); }
    std::string Server() const { return "unix:" + (FDir / "native").string(); }
    const std::filesystem::path& Dir() const { return FDir; }

    // Starts the daemon (again, after Kill) and waits until it answers with its devices.
    bool Start(int patienceMs = 10000)
    {
        if (FDir.empty() || !Installed())
            return false;
        for (const char* sub : {"run", "config", "state"})
            std::filesystem::create_directories(FDir / sub);
        {
            std::ofstream script(FDir / "talvo.pa");
            for (const std::string& line : FDevices)
                script << line << "\n";
            // Last, so that a client never sees the daemon without its devices.
            script << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << (FDir / "native").string()
                   << "\n";
        }
        setenv("XDG_RUNTIME_DIR", (FDir / "run").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (FDir / "config").c_str(), 1);
        setenv("PULSE_RUNTIME_PATH", (FDir / "run").c_str(), 1);
        setenv("PULSE_STATE_PATH", (FDir / "state").c_str(), 1);
        setenv("PULSE_SERVER", Server().c_str(), 1);
        unsetenv("PULSE_SINK");
        unsetenv("PULSE_SOURCE");
        if (!FProcess.Start({FProgram, "-n", "-F", (FDir / "talvo.pa").string(), "--daemonize=no",
                             "--exit-idle-time=-1", "--use-pid-file=no", "--realtime=yes", "--high-priority=yes",
                             "--log-target=stderr", "--log-level=error"}))
            return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(patienceMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (FProcess.HasEnded())
                return false;
            TChildProcess info;
            if (info.Start({FControl, "info"}) && info.Wait(2000) == std::optional<int>(0))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Ends the daemon at once, as a crash would.
    void Kill() { FProcess.Kill(); }

    // What the daemon said (its warnings and errors), for failure messages.
    std::string Log() const { return "\n--- pulseaudio ---\n" + FProcess.Output() + FRecordLog; }

    // The samples of Source (a sink's monitor: "NAME.monitor") over Ms, as 8 kHz 16-bit mono,
    // counted from the first samples parec delivers (it takes up to a second or so to start).
    std::vector<int16_t> Record(const std::string& source, int ms)
    {
        const std::filesystem::path file = FDir / ("rec-" + source + ".raw");
        std::error_code ec;
        std::filesystem::remove(file, ec);
        TChildProcess parec;
        if (!parec.Start({FindInPath("parec"), "-d", source, "--raw", "--format=s16le", "--rate=8000",
                          "--channels=1", "--latency-msec=20", file.string()}))
            return {};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        uintmax_t start = 0;
        while (std::chrono::steady_clock::now() < deadline && !parec.HasEnded() &&
               (start = std::filesystem::file_size(file, ec), ec || start == 0))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        if (parec.HasEnded() || start == 0)
            FRecordLog += "parec " + source + " recorded nothing: " + parec.Output();
        parec.Kill();
        std::ifstream in(file, std::ios::binary);
        in.seekg(std::streamoff(start & ~uintmax_t(1)));
        std::vector<int16_t> samples;
        int16_t sample;
        while (in.read(reinterpret_cast<char*>(&sample), sizeof sample))
            samples.push_back(sample);
        return samples;
    }

    // Records Source for Ms again and again until Heard holds for the samples, or PatienceMs
    // have gone by; the last recording. Sound starts a while after what starts it (a stream
    // connects, a ring begins), the later the busier the machine.
    std::vector<int16_t> RecordUntil(const std::string& source, int ms,
                                     const std::function<bool(const std::vector<int16_t>&)>& heard,
                                     int patienceMs = 20000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(patienceMs);
        std::vector<int16_t> samples = Record(source, ms);
        while (!heard(samples) && std::chrono::steady_clock::now() < deadline)
            samples = Record(source, ms);
        return samples;
    }

private:
    std::vector<std::string> FDevices;
    std::string FProgram;
    std::string FControl;
    std::filesystem::path FDir;
    TChildProcess FProcess;
    std::string FRecordLog;
};

} // namespace talvo::test
