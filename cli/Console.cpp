#include "cli/Console.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <editline/readline.h>

namespace talvo {

namespace {

// The readline interface of libedit calls back a plain function: the lines it completes go
// here until Read collects them. Only one console edits at a time.
std::deque<std::string>* GCompleted = nullptr;
bool GEndOfInput = false;

constexpr int kHistoryLines = 500;
const char* const kPrompt = "talvo> ";

void LineCompleted(char* text)
{
    if (!text) {
        GEndOfInput = true;
        return;
    }
    std::string line(text);
    std::free(text);
    if (line.size() > TConsole::kMaxLineBytes)
        line = "\n";
    else if (line.find_first_not_of(" \t") != std::string::npos) {
        // Typing the same command twice keeps one entry, as shells do.
        const HIST_ENTRY* last = history_length > 0 ? history_get(history_base + history_length - 1) : nullptr;
        if (!last || line != last->line)
            add_history(line.c_str());
    }
    if (GCompleted)
        GCompleted->push_back(std::move(line));
}

} // namespace

TConsole::TConsole(bool interactive) : FEditing(interactive)
{
    if (!FEditing)
        return;
    // The host reads SIGINT and friends itself; libedit must not install handlers of its own.
    rl_catch_signals = 0;
    rl_catch_sigwinch = 0;
    rl_instream = stdin;
    rl_outstream = stdout;
    using_history();
    stifle_history(kHistoryLines);
    rl_callback_handler_install(kPrompt, LineCompleted);
}

TConsole::~TConsole()
{
    if (!FEditing)
        return;
    // Gives the terminal back as it was, and ends the prompt's line.
    rl_callback_handler_remove();
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

bool TConsole::Interactive() { return isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1; }

bool TConsole::Read(std::deque<std::string>& lines)
{
    if (!FEditing)
        return ReadPiped(lines);
    GCompleted = &lines;
    GEndOfInput = false;
    const size_t before = lines.size();
    rl_callback_read_char();
    GCompleted = nullptr;
    // libedit hands over a finished line with the terminal back in its cooked mode, and would
    // wait for the whole next line at the next key; installing the handler again puts the
    // terminal back in character mode, empties the line and draws the prompt, so that events
    // go on being printed while the next command is typed.
    if (!GEndOfInput && lines.size() != before)
        rl_callback_handler_install(kPrompt, LineCompleted);
    return !GEndOfInput;
}

bool TConsole::ReadPiped(std::deque<std::string>& lines)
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

void TConsole::Print(const std::string& line)
{
    if (FEditing) {
        // Over the prompt line: back to its start and cleared, the event, then the prompt and
        // what was typed so far drawn again below.
        std::fputs("\r\033[K", stdout);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        rl_forced_update_display();
        std::fflush(stdout);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace talvo
