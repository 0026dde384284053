#pragma once
#include "cli/CliOptions.h"

#include <string>
#include <vector>

namespace talvo {

// The sound devices of talvo-cli, chosen from its options before the phone starts.
class TCliAudio {
public:
    // Sets the process's audio backend for Options: --mic or --speaker without --audio mean
    // files. Returns the lines to print before anything else ("warning ..."). Raises
    // ESipError when a file cannot be used. Without any sound device the phone still works,
    // silently, and a warning says so rather than leaving the user to wonder.
    static std::vector<std::string> SetUp(const TCliOptions& options);

    // Checks the --mic files (a list separated by "," or ";") without blocking on any: each
    // must be a regular file, since a FIFO or a device would block the capture or never end
    // its loop; raises ESipError naming the first that is not, or that cannot be read or
    // converted. Returns a warning for each file that holds no WAV sound: one that is not a
    // WAV file is played as raw audio, one without samples is not heard at all.
    static std::vector<std::string> CheckMicFiles(const std::string& fileNames);

    // The --speaker file must be absent or a regular file (opening a FIFO to write would
    // wait for a reader); raises ESipError otherwise.
    static void CheckSpeakerFile(const std::string& fileName);
};

} // namespace talvo
