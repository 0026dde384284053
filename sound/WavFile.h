#pragma once
#include "sound/WavSource.h"

#include <string>
#include <vector>

namespace talvo {

// A sound source made from sound files: each file of the list is loaded whole, converted to
// 8 kHz 16-bit mono PCM (no header) and appended, so that reading it later is a plain copy.
class TWavFile : public TWavSource {
public:
    // FileNames is a list separated by "," and ";"; empty pieces are skipped and the others
    // are used as they are (no trimming). Raises ESipError naming the file that cannot be
    // read or converted.
    explicit TWavFile(const std::string& fileNames);

    // The names FileNames holds, in order.
    static std::vector<std::string> SplitFileNames(const std::string& fileNames);
};

} // namespace talvo
