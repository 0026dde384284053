// talvo-cli: a headless softphone. Commands come on standard input, one a line; events go to
// standard output, one a line, flushed at once. Everything the client component does runs
// on this one thread: it sleeps in poll() on standard input and on an eventfd that the
// component's wake-up callback signals whenever an event is queued. On a terminal the input
// is edited with libedit, a key at a time, so events still come out while a line is typed (see
// TConsole). SIGINT, SIGTERM and SIGHUP end it as "quit" does: calls are hung up and the account
// unregistered.
#include "cli/CliAudio.h"
#include "cli/CliOptions.h"
#include "cli/CliPhone.h"
#include "cli/Console.h"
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

// Lines read ahead while a "wait" runs; past this, standard input is left unread for a while.
constexpr size_t kMaxQueuedLines = 1024;
constexpr int kTimerSliceMs = 1000;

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

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    TCliOptions options;
    const std::string problem =
        options.Load(std::vector<std::string>(argv + 1, argv + argc), TCliOptions::DefaultConfigPath());
    HidePassword(argc, argv);
    if (!problem.empty()) {
        std::fprintf(stderr, "talvo-cli: %s\n%s", problem.c_str(), TCliOptions::Usage());
        return 2;
    }
    if (options.FHelp) {
        std::fputs(TCliOptions::Usage(), stdout);
        return 0;
    }

    TConsole console(TConsole::Interactive());
    const auto print = [&console](const std::string& line) { console.Print(line); };
    try {
        for (const std::string& warning : TCliAudio::SetUp(options))
            print(warning);
    } catch (const std::exception& e) {
        print(std::string("error ") + e.what());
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
        print("error cannot create an eventfd or a signalfd");
        return 1;
    }
    int exitCode = 0;
    {
        TCliPhone phone(options, print, [wake] {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = write(wake, &one, sizeof one);
        });
        SetAudioLogHandler([&phone](const std::string& message) { phone.ReportError("audio: " + message); });

        if (phone.Start()) {
            using TClock = std::chrono::steady_clock;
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
                        print("error line too long");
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
                    endOfInput = !console.Read(lines);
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
