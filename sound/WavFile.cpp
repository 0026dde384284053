/*
 * Builds one sound in memory from a list of files. The constructor splits the list, then loads,
 * converts and appends one file at a time, so the sounds follow each other in list order. The
 * first file that fails ends construction with an exception, so no source holding only part of the
 * list comes into being.
 */
#include "sound/WavFile.h"

#include "base/SipError.h"
#include "sound/PcmConverter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace talvo {

namespace {

[[noreturn]] void FailToRead(const std::string& name, const std::string& why) {
    throw ESipError("cannot read the sound file \"" + name + "\": " + why);
}

std::vector<uint8_t> LoadFile(const std::string& name) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        FailToRead(name, std::strerror(errno));
    // Closes the descriptor on return and on the throws below alike.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        FailToRead(name, std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        FailToRead(name, "not a regular file");
    if (st.st_size > INT32_MAX)
        FailToRead(name, "larger than 2 GiB");

    std::vector<uint8_t> bytes(size_t(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            FailToRead(name, std::strerror(errno));
        if (n == 0)
            break; // the file shrank while being read: keep what it holds now
        got += size_t(n);
    }
    // Drops the zero bytes left at the end when fewer were read than fstat announced.
    bytes.resize(got);
    return bytes;
}

} // namespace

std::vector<std::string> TWavFile::SplitFileNames(const std::string& fileNames) {
    std::vector<std::string> names;
    size_t start = 0;
    while (start <= fileNames.size()) {
        // Without a further separator the search gives npos, which min turns into the end of the
        // string. "a.wav,;b.wav" gives 0 to 5, an empty piece at 6, then 7 to 12; start becomes
        // 13, past the size of 12, and the loop ends.
        const size_t end = std::min(fileNames.find_first_of(",;", start), fileNames.size());
        if (end > start)
            names.push_back(fileNames.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

TWavFile::TWavFile(const std::string& fileNames) {
    for (const std::string& name : SplitFileNames(fileNames)) {
        const std::vector<uint8_t> file = LoadFile(name);
        // LoadFile stays outside the try because its errors already name the file.
        try {
            Append(ConvertToPcm(file, 16, 8000));
        } catch (const ESipError& e) {
            throw ESipError("cannot use the sound file \"" + name + "\": " + e.what());
        }
    }
}

} // namespace talvo
