#pragma once
#include <deque>
#include <string>

namespace talvo {

// The standard input and output of talvo-cli. When both are a terminal, input is edited with
// libedit (arrows, history, the usual Emacs keys) behind a prompt, and an event printed while
// the user types appears above the line being typed, which is then drawn again. Otherwise
// (a script, a pipe) input is cut into lines as it comes, without prompt or echo, and output
// is written as is.
//
// Threads: one thread only, the one that polls standard input.
class TConsole {
public:
    // A longer input line is dropped whole, and reported as the line "\n", rather than kept growing.
    static constexpr size_t kMaxLineBytes = 64 * 1024;

    // Interactive is normally Interactive(); tests of the piped mode pass false.
    explicit TConsole(bool interactive);
    ~TConsole();
    TConsole(const TConsole&) = delete;
    TConsole& operator=(const TConsole&) = delete;

    // Whether standard input and output are both a terminal.
    static bool Interactive();

    bool Editing() const { return FEditing; }

    // Reads what standard input holds (after poll said so), appending the complete lines.
    // False at end of input (Ctrl-D on an empty line when editing).
    bool Read(std::deque<std::string>& lines);

    // Writes one output line, flushed at once.
    void Print(const std::string& line);

private:
    bool ReadPiped(std::deque<std::string>& lines);

    bool FEditing = false;
    std::string FPartial;
    bool FOverlong = false;
};

} // namespace talvo
