// talvo-burst-delay --gaps FILE RATE: reads a raw 16-bit little-endian mono recording of a
// steady tone and prints "windows N level L gaps G longest_ms M": the tone's level (the
// 90th percentile of the 10 ms windows' RMS), how many windows fell below a tenth of it, and
// the longest run of them.
//
// talvo-burst-delay FILE RATE: reads a raw recording of 16-bit little-endian stereo samples
// at RATE Hz in which tone bursts start on the left channel and come back, later, on the
// right. Prints one line per burst found on both ("burst N delay_ms D") and a summary
// ("bursts N lost L median_ms M min_ms A max_ms B"). A burst starts where the level rises
// above a fifth of the channel's loudest after at least 300 ms below it; a right burst
// belongs to the last left burst before it, within 900 ms.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<size_t> Onsets(const std::vector<int16_t>& channel, int rate)
{
    int peak = 1;
    for (const int16_t s : channel)
        peak = std::max(peak, std::abs(int(s)));
    const int threshold = peak / 5;
    const size_t quiet = size_t(rate) * 3 / 10;
    std::vector<size_t> onsets;
    size_t lastLoud = 0;
    bool any = false;
    for (size_t i = 0; i < channel.size(); ++i) {
        if (std::abs(int(channel[i])) < threshold)
            continue;
        if (!any || i - lastLoud >= quiet)
            onsets.push_back(i);
        lastLoud = i;
        any = true;
    }
    return onsets;
}

int Gaps(const std::vector<char>& bytes, int rate)
{
    const size_t window = size_t(rate) / 100;
    std::vector<double> levels;
    for (size_t at = 0; at + window * 2 <= bytes.size(); at += window * 2) {
        double sum = 0;
        for (size_t i = 0; i < window; ++i) {
            const size_t p = at + i * 2;
            const double s = int16_t(uint16_t(uint8_t(bytes[p])) | uint16_t(uint8_t(bytes[p + 1])) << 8);
            sum += s * s;
        }
        levels.push_back(std::sqrt(sum / double(window)));
    }
    if (levels.empty())
        return 1;
    std::vector<double> sorted = levels;
    std::sort(sorted.begin(), sorted.end());
    const double level = sorted[sorted.size() * 9 / 10];
    const double floor = level / 10;
    size_t gaps = 0;
    size_t run = 0;
    size_t longest = 0;
    for (const double level : levels) {
        run = level < floor ? run + 1 : 0;
        gaps += level < floor;
        longest = std::max(longest, run);
    }
    std::printf("windows %zu level %.0f gaps %zu longest_ms %zu\n", levels.size(), level, gaps, longest * 10);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "--gaps") {
        std::ifstream in(argv[2], std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        return Gaps(bytes, std::atoi(argv[3]));
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: talvo-burst-delay FILE RATE\n");
        return 2;
    }
    const int rate = std::atoi(argv[2]);
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (rate <= 0 || bytes.size() < 4) {
        std::fprintf(stderr, "talvo-burst-delay: nothing to read\n");
        return 1;
    }
    std::vector<int16_t> left;
    std::vector<int16_t> right;
    for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
        const auto sample = [&](size_t p) {
            return int16_t(uint16_t(uint8_t(bytes[p])) | uint16_t(uint8_t(bytes[p + 1])) << 8);
        };
        left.push_back(sample(at));
        right.push_back(sample(at + 2));
    }
    const std::vector<size_t> sent = Onsets(left, rate);
    const std::vector<size_t> heard = Onsets(right, rate);
    std::vector<double> delays;
    const size_t window = size_t(rate) * 9 / 10;
    for (size_t n = 0; n < sent.size(); ++n) {
        const size_t next = n + 1 < sent.size() ? sent[n + 1] : SIZE_MAX;
        const auto it = std::lower_bound(heard.begin(), heard.end(), sent[n]);
        if (it == heard.end() || *it >= next || *it - sent[n] > window)
            continue;
        const double ms = double(*it - sent[n]) * 1000.0 / rate;
        delays.push_back(ms);
        std::printf("burst %zu delay_ms %.1f\n", n + 1, ms);
    }
    if (delays.empty()) {
        std::printf("bursts %zu lost %zu\n", sent.size(), sent.size());
        return 1;
    }
    std::vector<double> sorted = delays;
    std::sort(sorted.begin(), sorted.end());
    std::printf("bursts %zu lost %zu median_ms %.1f min_ms %.1f max_ms %.1f\n", sent.size(),
                sent.size() - delays.size(), sorted[sorted.size() / 2], sorted.front(), sorted.back());
    return 0;
}
