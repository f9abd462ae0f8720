// Throughput of the transition effects and of the test-music synthesiser. Not run by CTest.
#include "sarvel/effects.h"
#include "testmusic/testmusic.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

namespace
{
// Runs `work` `repeats` times and prints the best time per frame of `frames` frames.
void measure(const char* what, size_t frames, int repeats, const std::function<void()>& work)
{
    // best starts above any real timing so the first repeat always replaces it; keeping the
    // minimum over the repeats drops runs slowed by other load on the machine.
    double best = 1e300;
    for (int r = 0; r < repeats; ++r)
    {
        const auto start = std::chrono::steady_clock::now();
        work();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    // The real-time factor is audio seconds per wall second at 44.1 kHz, e.g. 441,000 frames done
    // in 0.05 s is 10 s / 0.05 s = 200x.
    std::printf("%-44s %8.2f ns/frame  %8.3f ms per %zu frames (%.0fx real time)\n", what,
                best * 1e9 / frames, best * 1e3, frames, frames / 44100.0 / best);
}
} // namespace

int main()
{
    const size_t frames = 10 * 44100;
    testmusic::SongParams params;
    params.lengthSec = 10.0;
    const std::vector<float> music = testmusic::synthesiseSong(params).samples;

    std::vector<float> work;
    measure("filter sweep, redesigned every 256 frames", frames, 5,
            [&]
            {
                // Each repeat restarts from the untouched music so every run filters the same
                // input and not the previous run's output.
                work = music;
                sarvel::StereoBiquad f;
                for (size_t k = 0; k < frames; k += 256)
                {
                    // Exponential sweep from 18000 Hz at k = 0 down to 120 Hz at the last frame;
                    // halfway it is 18000 * sqrt(120/18000), about 1470 Hz.
                    const double cutoff = 18000.0 * std::pow(120.0 / 18000.0, double(k) / double(frames - 1));
                    sarvel::designLowPassPair(f, cutoff, 0.707, 44100.0);
                    // The last block is clamped: 441,000 frames leave 441,000 - 1722 * 256 = 168
                    // frames after the final full block.
                    sarvel::filterStereoBlock(f, work.data() + 2 * k, std::min<size_t>(256, frames - k));
                }
            });
    measure("echo, 0.36 s delay", frames, 5,
            [&]
            {
                work = music;
                sarvel::applyEcho(work, 2, 44100.0, 0.357, 0.4, 0.5);
            });
    std::vector<double> brake(frames);
    // Speed ramps linearly from 1.0 towards 0.05: at i = frames / 2 it is 0.525.
    for (size_t i = 0; i < frames; ++i)
        brake[i] = 1.0 + (0.05 - 1.0) * double(i) / double(frames);
    measure("varispeed, brake curve", frames, 5,
            [&] { work = sarvel::varispeed(music.data(), frames, 2, brake, frames); });
    measure("reverse", frames, 5, [&] { work = sarvel::reverseFrames(music.data(), frames, 2); });
    measure("synthesise a song", frames, 3, [&] { work = testmusic::synthesiseSong(params).samples; });
    measure("detect onsets", frames, 3, [&] { (void)testmusic::detectOnsets(music); });
    // The exit status depends on the last result, so a run whose final work came back empty exits
    // with 1.
    return work.empty() ? 1 : 0;
}
