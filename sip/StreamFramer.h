#pragma once
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvo {

// Cuts the byte stream of one connection into whole SIP messages: the header section up to
// its empty line, then as many body bytes as its Content-Length (or compact "l") says, none
// without it. Between messages a CRLF pair is a keep-alive ping that wants an answer and a
// lone CRLF is the answer to ours, swallowed.
//
// The bytes go straight into the framer's own buffer (Space, then Commit), which grows to the
// largest message seen and is reused; Next hands out views into it. Whatever cannot be a SIP
// stream (bytes that start no message, a header section over kMaxHeader, a length that is no
// number or over kMaxBody) is an error that stays: the connection is to be closed, so one
// hostile peer costs at most about kMaxHeader + kMaxBody of memory.
class TStreamFramer {
public:
    enum class TResult {
        NeedMore, // nothing whole yet
        Message,  // Message holds one
        Ping,     // a CRLF CRLF keep-alive: answer it with CRLF
        Error,    // ErrorText says what; nothing more comes out
    };

    static constexpr size_t kMaxHeader = 64 * 1024;
    static constexpr size_t kMaxBody = 65535;

    // Room for at least MinSize more bytes at the end of what was received. Views handed out
    // by Next are void from here on.
    std::span<char> Space(size_t minSize);
    // Size bytes of Space now hold received data.
    void Commit(size_t size);
    // Space and Commit in one, for bytes that are somewhere else already.
    void Append(std::string_view bytes);

    // The next thing in the stream. Message stays valid until the next Space or Append.
    TResult Next(std::string_view& message);

    bool Failed() const { return !FError.empty(); }
    const std::string& ErrorText() const { return FError; }
    // Bytes held that have not come out yet.
    size_t Buffered() const { return FEnd - FStart; }

private:
    TResult Fail(const char* why);
    // The body length the header section [FStart, HeaderEnd) declares, or -1 (after Fail).
    long BodyLength(size_t headerEnd);
    // False (after Fail) when the first bytes of a message cannot start one.
    bool CheckStart();
    // False (after Fail) when the first line of a whole header section is neither a request's
    // nor a response's.
    bool CheckStartLine(std::string_view line);

    std::vector<char> FBuffer;
    size_t FStart = 0; // first byte not handed out
    size_t FEnd = 0;   // one past the last byte received
    // How far past FStart the search for the end of the header section has looked already, so
    // that a header arriving a byte at a time is not scanned again from its start each time.
    size_t FScanned = 0;
    // The message whose header section is whole: its header and body sizes (0: none yet).
    size_t FHeaderSize = 0;
    size_t FBodySize = 0;
    std::string FError;
};

} // namespace talvo
