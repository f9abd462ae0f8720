#pragma once

// Test signals with known properties for the time-stretcher tests, and the measurements
// taken on what comes out: click positions and pitch by zero crossings.

#include "sarvel/time_stretcher.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace stretchtest
{
constexpr double sampleRate = 44100.0;
constexpr int channels = 2;
constexpr double twoPi = 6.283185307179586;
constexpr size_t clickFrames = 45; // 1 ms burst; its peak sits at its centre

inline double framesToMs(double frames)
{
    return frames * 1000.0 / sampleRate;
}

// Stereo clicks on a grid: a Hann-shaped 3 kHz burst starting at firstClick + i × period in
// both channels (the right one a little quieter), silence between. The click position is the
// burst's centre.
inline std::vector<float> clickTrain(size_t frames, size_t firstClick, size_t period)
{
    std::vector<float> samples(frames * channels, 0.0f);
    for (size_t start = firstClick; start + clickFrames <= frames; start += period)
        for (size_t i = 0; i < clickFrames; ++i)
        {
            const double shape = 0.5 - 0.5 * std::cos(twoPi * static_cast<double>(i) / (clickFrames - 1));
            const double value = 0.9 * shape * std::sin(twoPi * 3000.0 * static_cast<double>(i) / sampleRate);
            samples[(start + i) * channels] = static_cast<float>(value);
            samples[(start + i) * channels + 1] = static_cast<float>(0.7 * value);
        }
    return samples;
}

inline std::vector<double> clickCentres(size_t frames, size_t firstClick, size_t period)
{
    std::vector<double> centres;
    for (size_t start = firstClick; start + clickFrames <= frames; start += period)
        centres.push_back(static_cast<double>(start) + (clickFrames - 1) / 2.0);
    return centres;
}

// A stereo sine, the same in both channels.
inline std::vector<float> sine(double hz, size_t frames, double amplitude = 0.5)
{
    std::vector<float> samples(frames * channels);
    for (size_t i = 0; i < frames; ++i)
    {
        const float value =
            static_cast<float>(amplitude * std::sin(twoPi * hz * static_cast<double>(i) / sampleRate));
        samples[i * channels] = value;
        samples[i * channels + 1] = value;
    }
    return samples;
}

// Runs a stretcher over the whole source at a constant rate and returns the finished output.
inline std::vector<float> stretch(sarvel::TimeStretcher& stretcher, const std::vector<float>& source,
                                  double rate, size_t outputLength)
{
    stretcher.setSource(source.data(), source.size() / channels);
    stretcher.setRate(rate);
    stretcher.setOutputLength(outputLength);
    while (stretcher.processBlock())
    {
    }
    stretcher.finish();
    return stretcher.output();
}

// Squared left channel smoothed over 1 ms, centred: peaks where a click's energy peaks.
inline std::vector<double> envelope(const std::vector<float>& interleaved)
{
    const size_t frames = interleaved.size() / channels;
    const size_t half = 22;
    std::vector<double> energy(frames + 1, 0.0);
    for (size_t i = 0; i < frames; ++i)
        energy[i + 1] =
            energy[i] + static_cast<double>(interleaved[i * channels]) * interleaved[i * channels];
    std::vector<double> smooth(frames, 0.0);
    for (size_t i = 0; i < frames; ++i)
    {
        const size_t from = i >= half ? i - half : 0;
        const size_t to = std::min(frames, i + half + 1);
        smooth[i] = (energy[to] - energy[from]) / static_cast<double>(to - from);
    }
    return smooth;
}

// The frame of the envelope's largest value within ±radius of each expected position, or -1
// when that stretch is silent.
inline std::vector<double> clickPeaks(const std::vector<float>& interleaved,
                                      const std::vector<double>& expected, double radius)
{
    const std::vector<double> env = envelope(interleaved);
    std::vector<double> found;
    for (double e : expected)
    {
        const long from = std::max(0L, std::lround(e - radius));
        const long to = std::min(static_cast<long>(env.size()) - 1, std::lround(e + radius));
        long best = -1;
        double bestValue = 1e-6;
        for (long i = from; i <= to; ++i)
            if (env[static_cast<size_t>(i)] > bestValue)
            {
                bestValue = env[static_cast<size_t>(i)];
                best = i;
            }
        found.push_back(static_cast<double>(best));
    }
    return found;
}

// Frequency from the upward zero crossings of one channel over [from, to), interpolated
// between samples.
inline double zeroCrossingHz(const std::vector<float>& interleaved, size_t from, size_t to, int channel = 0)
{
    double first = -1.0;
    double last = -1.0;
    int crossings = 0;
    for (size_t i = from + 1; i < to; ++i)
    {
        const double a = interleaved[(i - 1) * channels + channel];
        const double b = interleaved[i * channels + channel];
        if (a < 0.0 && b >= 0.0)
        {
            const double at = static_cast<double>(i - 1) + a / (a - b);
            if (first < 0.0)
                first = at;
            last = at;
            ++crossings;
        }
    }
    if (crossings < 2)
        return 0.0;
    return (crossings - 1) * sampleRate / (last - first);
}

inline double rms(const std::vector<float>& interleaved, size_t from, size_t to)
{
    double sum = 0.0;
    for (size_t i = from * channels; i < to * channels; ++i)
        sum += static_cast<double>(interleaved[i]) * interleaved[i];
    return to > from ? std::sqrt(sum / static_cast<double>((to - from) * channels)) : 0.0;
}
} // namespace stretchtest
