// Time-stretcher benchmark: 60 s of synthetic stereo music at 125 BPM stretched by the rate
// 126/125 (as when a 125 BPM track plays in a 126 BPM mix), side by side in one run:
//   (a) the Rubber Band Library called directly, same options and block sizes as ours,
//   (b) sarvel::RubberBandStretcher,
//   (c) sarvel::PhaseVocoder.
// Prints each one's real-time factor (seconds of source per second of work) and the ratios
// b/a (target at least 0.9) and c/a (target at least 2).
//
//   cmake --build build --target stretch_bench && build/bench/stretch_bench [repeats]

#include "sarvel/phase_vocoder.h"
#include "sarvel/rubberband_stretcher.h"

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

namespace
{
constexpr double sampleRate = 44100.0;
constexpr int channels = 2;
constexpr double seconds = 60.0;
constexpr double bpm = 125.0;
constexpr double rate = 126.0 / 125.0;
constexpr double twoPi = 6.283185307179586;

// Kick on every beat, closed hat on the off-beats, a bass note per beat and a held minor
// chord per bar, panned apart so the channels differ.
std::vector<float> makeMusic()
{
    const size_t frames = static_cast<size_t>(seconds * sampleRate);
    const double beatFrames = sampleRate * 60.0 / bpm;
    std::vector<float> music(frames * channels, 0.0f);
    std::mt19937 noise(7);
    std::uniform_real_distribution<float> white(-1.0f, 1.0f);
    const double bassNotes[4] = {55.0, 55.0, 65.41, 49.0};
    const double chords[4][3] = {
        {220.0, 261.63, 329.63}, {174.61, 220.0, 261.63}, {261.63, 329.63, 392.0}, {196.0, 246.94, 293.66}};

    for (size_t i = 0; i < frames; ++i)
    {
        const double beatPos = static_cast<double>(i) / beatFrames;
        const int beat = static_cast<int>(beatPos);
        const double sinceBeat = (beatPos - beat) * beatFrames / sampleRate;
        const double sinceOffbeat = sinceBeat - 0.5 * 60.0 / bpm;
        const int bar = beat / 4;

        const double kickFreq = 50.0 + 100.0 * std::exp(-sinceBeat * 30.0);
        const double kick = 0.8 * std::exp(-sinceBeat * 12.0) * std::sin(twoPi * kickFreq * sinceBeat);
        const double hat = sinceOffbeat >= 0.0 ? 0.15 * std::exp(-sinceOffbeat * 60.0) * white(noise) : 0.0;
        const double t = static_cast<double>(i) / sampleRate;
        const double bass = 0.3 * std::exp(-sinceBeat * 3.0) * std::sin(twoPi * bassNotes[bar % 4] * t);
        double chord = 0.0;
        for (double f : chords[bar % 4])
            chord += 0.08 * std::sin(twoPi * f * t) + 0.03 * std::sin(twoPi * 2.0 * f * t);

        music[i * channels] = static_cast<float>(kick + 0.8 * hat + bass + 1.2 * chord);
        music[i * channels + 1] = static_cast<float>(kick + 1.2 * hat + bass + 0.8 * chord);
    }
    return music;
}

size_t outputLengthFor(size_t sourceFrames)
{
    return static_cast<size_t>(std::llround(sourceFrames / rate));
}

// The library driven by hand, the way any host would in real-time mode: start pad, feed what
// it asks for (at most 4096, 1024 when it names nothing), retrieve at most 4096, drop the start
// delay, write into an output reserved up front.
std::vector<float> stretchDirect(const std::vector<float>& music)
{
    using Library = RubberBand::RubberBandStretcher;
    const Library::Options options = Library::OptionProcessRealTime | Library::OptionTransientsSmooth |
                                     Library::OptionDetectorPercussive | Library::OptionThreadingNever |
                                     Library::OptionEngineFiner;
    const size_t frames = music.size() / channels;
    const size_t wanted = outputLengthFor(frames);

    Library library(44100, channels, options, 1.0 / rate, 1.0);
    library.setExpectedInputDuration(frames);
    std::vector<float> in[channels] = {std::vector<float>(8192, 0.0f), std::vector<float>(8192, 0.0f)};
    std::vector<float> out[channels] = {std::vector<float>(8192, 0.0f), std::vector<float>(8192, 0.0f)};
    const float* inPointers[channels] = {in[0].data(), in[1].data()};
    float* outPointers[channels] = {out[0].data(), out[1].data()};

    for (size_t pad = library.getPreferredStartPad(); pad > 0;)
    {
        const size_t chunk = std::min<size_t>(pad, 4096);
        library.process(inPointers, chunk, false);
        pad -= chunk;
    }
    size_t delay = library.getStartDelay();

    std::vector<float> output;
    output.reserve((wanted + 512) * channels);
    size_t fed = 0;
    while (output.size() < wanted * channels)
    {
        if (fed < frames)
        {
            const size_t required = library.getSamplesRequired();
            const size_t n =
                std::min(required == 0 ? size_t(1024) : std::min<size_t>(required, 4096), frames - fed);
            for (size_t i = 0; i < n; ++i)
                for (int c = 0; c < channels; ++c)
                    in[c][i] = music[(fed + i) * channels + c];
            library.process(inPointers, n, fed + n >= frames);
            fed += n;
        }
        bool any = false;
        for (int available = library.available(); available != 0; available = library.available())
        {
            const size_t m = available < 0 ? 4096 : std::min<size_t>(available, 4096);
            const size_t got = library.retrieve(outPointers, m);
            if (got == 0)
                break;
            any = true;
            const size_t dropped = std::min(got, delay);
            delay -= dropped;
            for (size_t i = dropped; i < got; ++i)
                for (int c = 0; c < channels; ++c)
                    output.push_back(out[c][i]);
        }
        if (!any && fed >= frames)
            break;
    }
    output.resize(std::min(output.size(), wanted * channels));
    return output;
}

const std::vector<float>& stretchWith(sarvel::TimeStretcher& stretcher, const std::vector<float>& music)
{
    const size_t frames = music.size() / channels;
    stretcher.setSource(music.data(), frames);
    stretcher.setRate(rate);
    stretcher.setOutputLength(outputLengthFor(frames));
    while (stretcher.processBlock())
    {
    }
    stretcher.finish();
    return stretcher.output();
}

struct Result
{
    const char* name;
    double bestSeconds = 1e300;
    double checksum = 0.0;
    size_t frames = 0;
};

void summarise(Result& result, const std::vector<float>& output)
{
    double sum = 0.0;
    for (float s : output)
        sum += std::fabs(s);
    result.checksum = sum;
    result.frames = output.size() / channels;
}

// Times `run` up to the moment its output exists; the checksum is read afterwards, untimed.
void measure(Result& result,
             const std::function<void(const std::function<void(const std::vector<float>&)>&)>& run)
{
    const auto start = std::chrono::steady_clock::now();
    run(
        [&](const std::vector<float>& output)
        {
            const double elapsed =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            result.bestSeconds = std::min(result.bestSeconds, elapsed);
            summarise(result, output);
        });
}
} // namespace

int main(int argc, char** argv)
{
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::vector<float> music = makeMusic();

    Result direct{"(a) Rubber Band direct"};
    Result ours{"(b) sarvel::RubberBandStretcher"};
    Result vocoder{"(c) sarvel::PhaseVocoder"};

    // Interleaved so that clock and cache conditions drift over all three alike; best of n.
    for (int r = 0; r < repeats; ++r)
    {
        measure(direct, [&](const auto& done) { done(stretchDirect(music)); });
        measure(ours,
                [&](const auto& done)
                {
                    sarvel::RubberBandStretcher stretcher(channels, sampleRate);
                    done(stretchWith(stretcher, music));
                });
        measure(vocoder,
                [&](const auto& done)
                {
                    sarvel::PhaseVocoder stretcher(channels, sampleRate);
                    done(stretchWith(stretcher, music));
                });
    }

    std::printf("%.0f s of stereo music at %.0f BPM, rate %.6f, best of %d\n", seconds, bpm, rate, repeats);
    for (const Result* r : {&direct, &ours, &vocoder})
        std::printf("  %-34s %8.3f s  real-time factor %7.1f  (%zu frames out, checksum %.1f)\n", r->name,
                    r->bestSeconds, seconds / r->bestSeconds, r->frames, r->checksum);
    const double rtfA = seconds / direct.bestSeconds;
    const double rtfB = seconds / ours.bestSeconds;
    const double rtfC = seconds / vocoder.bestSeconds;
    std::printf("  b/a = %.3f (target >= 0.9)   c/a = %.3f (target >= 2)\n", rtfB / rtfA, rtfC / rtfA);
    return 0;
}
