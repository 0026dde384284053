// talvo-cli: a headless softphone. Commands come on standard input, one a line; events go to
// standard output, one a line, flushed at once. Everything the client component does runs
// on this one thread: it sleeps in poll() on standard input and on an eventfd that the
// component's wake-up callback signals whenever an event is queued. SIGINT, SIGTERM and
// SIGHUP end it as "quit" does: calls are hung up and the account unregistered.
#include "cli/CliAudio.h"
#include "cli/CliOptions.h"
#include "cli/CliPhone.h"
#include "media/AudioBackend.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

using namespace talvo;

namespace {

// A longer input line is dropped whole, with an error, rather than kept growing.
constexpr size_t kMaxLineBytes = 64 * 1024;
// Lines read ahead while a "wait" runs; past this, standard input is left unread for a while.
constexpr size_t kMaxQueuedLines = 1024;
constexpr int kTimerSliceMs = 1000;

void PrintLine(const std::string& line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The password stays out of the process list: its argument is blanked once it has been read.
void HidePassword(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--password") == 0 && i + 1 < argc)
            std::memset(argv[i + 1], 0, std::strlen(argv[i + 1]));
        else if (std::strncmp(argv[i], "--password=", 11) == 0)
            std::memset(argv[i] + 11, 0, std::strlen(argv[i] + 11));
    }
}

// Standard input cut into lines.
class TLineReader {
public:
    // Reads what is there (after poll said so). False at end of input.
    bool Read(std::deque<std::string>& lines)
    {
        char buffer[4096];
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0)
            return errno == EINTR || errno == EAGAIN;
        if (n == 0) {
            if (!FPartial.empty() && !FOverlong)
                lines.push_back(FPartial);
            FPartial.clear();
            return false;
        }
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buffer[i];
            if (c == '\n') {
                lines.push_back(FOverlong ? std::string("\n") : FPartial);
                FPartial.clear();
                FOverlong = false;
            } else if (!FOverlong) {
                FPartial += c;
                if (FPartial.size() > kMaxLineBytes) {
                    FOverlong = true;
                    FPartial.clear();
                }
            }
        }
        return true;
    }

private:
    std::string FPartial;
    bool FOverlong = false;
};

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    TCliOptions options;
    const std::string problem = options.Parse(std::vector<std::string>(argv + 1, argv + argc));
    HidePassword(argc, argv);
    if (!problem.empty()) {
        std::fprintf(stderr, "talvo-cli: %s\n%s", problem.c_str(), TCliOptions::Usage());
        return 2;
    }
    if (options.FHelp) {
        std::fputs(TCliOptions::Usage(), stdout);
        return 0;
    }

    try {
        for (const std::string& warning : TCliAudio::SetUp(options))
            PrintLine(warning);
    } catch (const std::exception& e) {
        PrintLine(std::string("error ") + e.what());
        return 1;
    }

    // Blocked before any thread starts, so that every thread inherits the mask and the
    // signals are only ever read here.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    const int stop = signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC);
    const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0 || stop < 0) {
        PrintLine("error cannot create an eventfd or a signalfd");
        return 1;
    }
    int exitCode = 0;
    {
        TCliPhone phone(options, PrintLine, [wake] {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = write(wake, &one, sizeof one);
        });
        SetAudioLogHandler([&phone](const std::string& message) { phone.ReportError("audio: " + message); });

        if (phone.Start()) {
            using TClock = std::chrono::steady_clock;
            TLineReader reader;
            std::deque<std::string> lines;
            bool endOfInput = false;
            bool waiting = false;
            TClock::time_point waitEnd;
            for (;;) {
                phone.DeliverEvents();
                const auto now = TClock::now();
                if (waiting && now >= waitEnd)
                    waiting = false;
                if (!waiting && !lines.empty()) {
                    const std::string line = std::move(lines.front());
                    lines.pop_front();
                    if (line == "\n") {
                        PrintLine("error line too long");
                        continue;
                    }
                    const TCliPhone::TCommandResult result = phone.Execute(line);
                    if (result.FQuit)
                        break;
                    if (result.FWaitMs > 0) {
                        waiting = true;
                        waitEnd = now + std::chrono::milliseconds(result.FWaitMs);
                    }
                    continue;
                }
                // End of input is a quit, once the waits it asked for have run.
                if (!waiting && endOfInput)
                    break;

                int timeout = kTimerSliceMs;
                if (waiting) {
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(waitEnd - now).count() + 1;
                    timeout = static_cast<int>(std::min<long long>(left, kTimerSliceMs));
                }
                pollfd fds[3] = {{wake, POLLIN, 0}, {stop, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
                const bool readInput = !endOfInput && lines.size() < kMaxQueuedLines;
                if (poll(fds, readInput ? 3 : 2, timeout) < 0 && errno != EINTR)
                    break;
                if (fds[0].revents & POLLIN) {
                    uint64_t count;
                    [[maybe_unused]] const ssize_t n = read(wake, &count, sizeof count);
                }
                if (fds[1].revents & POLLIN)
                    break;
                if (readInput && (fds[2].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)))
                    endOfInput = !reader.Read(lines);
            }
            phone.Shutdown();
        } else {
            exitCode = 1;
        }
        SetAudioLogHandler(nullptr);
    }
    close(wake);
    close(stop);
    return exitCode;
}
