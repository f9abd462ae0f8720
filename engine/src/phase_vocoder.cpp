/*
 * Time-stretches interleaved audio with a phase vocoder whose phases are locked to spectral peaks.
 * setSource loads the source and resets all state. Each processBlock windows one frame per channel
 * at the current source position and transforms it. It then advances the channel-averaged phase
 * from the previous block and overlap-adds the resynthesised frame one synthesisHop further on,
 * while the source position moves by rate times that hop. Window-squared weights build up
 * alongside the audio, and finish divides them out into the output. setRate and jump take effect
 * from the next block.
 */
#include "sarvel/phase_vocoder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace sarvel
{
namespace
{
constexpr double pi = 3.141592653589793;
constexpr double twoPi = 6.283185307179586;
constexpr size_t lastBin = PhaseVocoder::bins - 1;
constexpr float minWeight = 1e-12f;
constexpr double peakFloor = 0.01; // of the largest magnitude: weaker bumps are noise, not partials

bool isPowerOfTwo(size_t n)
{
    // For example, 8 & 7 is 0, so 8 passes; 0 is rejected explicitly.
    return n != 0 && (n & (n - 1)) == 0;
}

} // namespace

// A bin counts as a peak when it is above its left neighbour, not below its right one, and above
// 1% of the largest magnitude. A flat top therefore counts once, at its left end: {0, 5, 5, 1}
// gives only bin 1. The first and last bins are never peaks.
std::vector<size_t> spectralPeaks(const std::vector<double>& magnitudes)
{
    std::vector<size_t> peaks;
    if (magnitudes.size() < 3)
        return peaks;
    // With an all-zero input the floor is 0, and the strict test rejects every bin.
    const double largest = std::max(0.0, *std::max_element(magnitudes.begin(), magnitudes.end()));
    for (size_t m = 1; m + 1 < magnitudes.size(); ++m)
        if (magnitudes[m] > magnitudes[m - 1] && magnitudes[m] >= magnitudes[m + 1] &&
            magnitudes[m] > peakFloor * largest)
            peaks.push_back(m);
    return peaks;
}

std::vector<double> lockPhasesToPeaks(const std::vector<double>& propagated,
                                      const std::vector<double>& analysed, const std::vector<size_t>& peaks)
{
    // Without peaks there is nothing to lock to, so the propagated phases are returned unchanged.
    if (peaks.empty())
        return propagated;
    // Each bin keeps its analysed phase offset to its peak, so the partial around the peak
    // keeps its shape instead of smearing.
    std::vector<double> locked(propagated.size());
    size_t above = 0; // first peak at or above the bin
    for (size_t k = 0; k < locked.size(); ++k)
    {
        while (above < peaks.size() && peaks[above] < k)
            ++above;
        size_t p;
        if (above == peaks.size())
            p = peaks.back();
        else if (above == 0)
            p = peaks.front();
        else
            p = k - peaks[above - 1] <= peaks[above] - k ? peaks[above - 1] : peaks[above];
        // At a peak bin the offset is zero, so the bin keeps exactly its propagated phase.
        locked[k] = propagated[p] + princarg(analysed[k] - analysed[p]);
    }
    return locked;
}

// Wraps into (-π, π]. For example, 3π/2 gives -π/2, and both -π and π give π.
double princarg(double x)
{
    double v = std::fmod(x + pi, twoPi);
    if (v <= 0.0)
        v += twoPi;
    return v - pi;
}

void fftInPlace(std::vector<std::complex<double>>& values, bool inverse)
{
    const size_t n = values.size();
    // Lengths below 2, or not a power of two, are left as they are instead of being transformed.
    if (n < 2 || !isPowerOfTwo(n))
        return;

    // Plain doubles rather than std::complex arithmetic: the same products and sums in the
    // same order, without the library's NaN recovery on every multiplication.
    double* v = reinterpret_cast<double*>(values.data());

    // Bit-reversal permutation: j holds the reverse of i and is advanced by a reversed increment.
    // Swapping only when i < j moves each pair once. For n = 8, i = 1 pairs with j = 4 and i = 3
    // pairs with j = 6.
    for (size_t i = 1, j = 0; i < n; ++i)
    {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
        {
            std::swap(v[2 * i], v[2 * j]);
            std::swap(v[2 * i + 1], v[2 * j + 1]);
        }
    }

    // Radix-2 stages with the block length doubling from 2 up to n. The forward transform steps by
    // the angle -2π/len, and the inverse by +2π/len.
    for (size_t len = 2; len <= n; len <<= 1)
    {
        const double angle = (inverse ? twoPi : -twoPi) / static_cast<double>(len);
        const double stepRe = std::cos(angle);
        const double stepIm = std::sin(angle);
        const size_t half = len / 2;
        // Every block of len values walks the same twiddle sequence from 1, so walking it
        // once and visiting the blocks inside gives each butterfly the identical factor.
        double twRe = 1.0;
        double twIm = 0.0;
        for (size_t j = 0; j < half; ++j)
        {
            for (size_t i = j; i < n; i += len)
            {
                double* a = v + 2 * i;
                double* b = v + 2 * (i + half);
                const double tRe = b[0] * twRe - b[1] * twIm;
                const double tIm = b[0] * twIm + b[1] * twRe;
                const double uRe = a[0];
                const double uIm = a[1];
                a[0] = uRe + tRe;
                a[1] = uIm + tIm;
                b[0] = uRe - tRe;
                b[1] = uIm - tIm;
            }
            // The twiddle is advanced by repeated complex multiplication instead of calling cos
            // and sin for each j.
            const double nextRe = twRe * stepRe - twIm * stepIm;
            const double nextIm = twRe * stepIm + twIm * stepRe;
            twRe = nextRe;
            twIm = nextIm;
        }
    }

    // Only the inverse is scaled by 1/n, so a forward pass followed by an inverse pass returns the
    // input.
    if (inverse)
    {
        const double size = static_cast<double>(n);
        for (size_t i = 0; i < 2 * n; ++i)
            v[i] /= size;
    }
}

// A channel count below one is taken as one. The window is a raised cosine that is 0 at i = 0 and
// reaches 0 again at i = 2047.
PhaseVocoder::PhaseVocoder(int channels, double sampleRate)
    : channels_(std::max(1, channels)), sampleRate_(sampleRate)
{
    for (size_t i = 0; i < frameSize; ++i)
        window_[i] = static_cast<float>(0.5 - 0.5 * std::cos(twoPi * static_cast<double>(i) / 2047.0));
}

void PhaseVocoder::setRate(double rate)
{
    // Non-finite or non-positive rates are ignored, and the previous rate stays in force.
    if (!std::isfinite(rate) || rate <= 0.0)
        return;
    rate_ = rate;
}

void PhaseVocoder::setSource(const float* interleaved, size_t frames)
{
    // A null pointer gives an empty source whatever frames says.
    const size_t samples = interleaved != nullptr ? frames * static_cast<size_t>(channels_) : 0;
    source_.assign(interleaved, interleaved + samples);
    sourceFrames_ = samples / static_cast<size_t>(channels_);
    position_ = 0.0;
    framesProduced_ = 0;
    accumulator_.clear();
    weights_.clear();
    output_.clear();
    // With firstBlock_ set and the phase memories zeroed, the next block starts from its analysed
    // phases.
    firstBlock_ = true;
    std::fill(previousAnalysisPhases_.begin(), previousAnalysisPhases_.end(), 0.0);
    std::fill(previousSynthesisPhases_.begin(), previousSynthesisPhases_.end(), 0.0);
}

void PhaseVocoder::jump(double frames)
{
    // The offset is in source frames and may be negative; a non-finite offset is ignored.
    if (!std::isfinite(frames))
        return;
    position_ += frames;
}

bool PhaseVocoder::processBlock()
{
    // Stops when a set output length has been reached (0 means no limit) or when the read position
    // passes the source end.
    if ((outputLength_ > 0 && framesProduced_ >= outputLength_) ||
        position_ >= static_cast<double>(sourceFrames_))
        return false;

    blockOutputFrame_ = framesProduced_;
    blockSourceFrame_ = nearestSourceFrame(position_);
    // The ratio is output frames per source frame for the block just started.
    blockRatio_ = 1.0 / rate_;
    const int64_t s0 = blockSourceFrame_;
    // The source advances rate × synthesisHop frames per block while the output advances
    // synthesisHop. So rate 2 reads the source twice as fast and halves the duration.
    const double analysisHop = rate_ * static_cast<double>(synthesisHop);
    const size_t o0 = framesProduced_;
    const size_t channels = static_cast<size_t>(channels_);

    // Reserving first lets the two resizes below grow the buffers without reallocating on every
    // block.
    reserveOutput(o0 + frameSize);
    accumulator_.resize((o0 + frameSize) * channels, 0.0f);
    weights_.resize(o0 + frameSize, 0.0f);

    std::vector<std::complex<double>> spectrum(frameSize);
    std::vector<double> magnitudes(channels * bins);
    std::vector<double> phases(channels * bins);
    std::vector<std::complex<double>> sum(bins);

    // Analysis: the frame starts at the block's source position, so the block's output frame
    // o0 + j carries source frame s0 + j.
    const int64_t sourceFrames = static_cast<int64_t>(sourceFrames_);
    for (size_t c = 0; c < channels; ++c)
    {
        for (size_t j = 0; j < frameSize; ++j)
        {
            const int64_t frame = s0 + static_cast<int64_t>(j);
            const double sample =
                frame >= 0 && frame < sourceFrames ? source_[static_cast<size_t>(frame) * channels + c] : 0.0;
            spectrum[j] = {static_cast<double>(window_[j]) * sample, 0.0};
        }
        fftInPlace(spectrum, false);
        for (size_t k = 0; k < bins; ++k)
        {
            magnitudes[c * bins + k] = std::hypot(spectrum[k].real(), spectrum[k].imag());
            phases[c * bins + k] = std::atan2(spectrum[k].imag(), spectrum[k].real());
            // Complex spectra are summed across channels, so the mean phase describes the channels
            // together rather than any one of them.
            sum[k] += spectrum[k];
        }
    }

    std::vector<double> meanMagnitude(bins);
    std::vector<double> meanPhase(bins);
    for (size_t k = 0; k < bins; ++k)
    {
        const std::complex<double> mean = sum[k] / static_cast<double>(channels);
        meanMagnitude[k] = std::hypot(mean.real(), mean.imag());
        meanPhase[k] = std::atan2(mean.imag(), mean.real());
    }

    std::vector<double> synthesisPhase;
    // The first block has no previous block to advance from and takes the analysed mean phase
    // directly.
    if (firstBlock_)
    {
        synthesisPhase = meanPhase;
    }
    else
    {
        std::vector<double> propagated(bins);
        for (size_t k = 0; k < bins; ++k)
        {
            const double bin = static_cast<double>(k);
            // This is the measured phase advance minus the advance expected for bin k over
            // analysisHop, wrapped. With zero deviation, omega is the bin's centre frequency
            // 2πk/2048 per frame, and the synthesis phase moves by omega × synthesisHop.
            const double deviation =
                princarg(meanPhase[k] - previousAnalysisPhases_[k] - twoPi * analysisHop * bin / 2048.0);
            const double omega = deviation / analysisHop + twoPi * bin / 2048.0;
            propagated[k] = previousSynthesisPhases_[k] + omega * static_cast<double>(synthesisHop);
        }

        synthesisPhase = lockPhasesToPeaks(propagated, meanPhase, spectralPeaks(meanMagnitude));
        // The DC and top bins keep their analysed phase instead of a propagated one.
        synthesisPhase[0] = meanPhase[0];
        synthesisPhase[lastBin] = meanPhase[lastBin];
    }

    for (size_t c = 0; c < channels; ++c)
    {
        const double* magnitude = magnitudes.data() + c * bins;
        const double* phase = phases.data() + c * bins;
        // The two edge bins use each channel's own analysed phase unchanged.
        spectrum[0] = std::polar(magnitude[0], phase[0]);
        spectrum[lastBin] = std::polar(magnitude[lastBin], phase[lastBin]);
        for (size_t k = 1; k < lastBin; ++k)
        {
            // The channel keeps its analysed phase offset to the mean, which keeps the stereo
            // image of the source.
            const double phi = synthesisPhase[k] + princarg(phase[k] - meanPhase[k]);
            spectrum[k] = std::polar(magnitude[k], phi);
            // The mirrored conjugates make the inverse transform real, which is why only real() is
            // used below.
            spectrum[frameSize - k] = std::conj(spectrum[k]);
        }
        fftInPlace(spectrum, true);
        float* out = accumulator_.data() + o0 * channels + c;
        // Overlap-add: the frame is windowed a second time, which is why the weights below use the
        // window squared.
        for (size_t j = 0; j < frameSize; ++j)
            out[j * channels] += static_cast<float>(static_cast<double>(window_[j]) * spectrum[j].real());
    }

    previousAnalysisPhases_ = meanPhase;
    previousSynthesisPhases_ = synthesisPhase;

    float* weight = weights_.data() + o0;
    // finish divides the audio by these summed squared windows; minWeight guards frames that no
    // window covers.
    for (size_t j = 0; j < frameSize; ++j)
        weight[j] += window_[j] * window_[j];

    // The position stays fractional; the frame actually analysed is rounded from it in the next
    // block.
    position_ += analysisHop;
    framesProduced_ = o0 + synthesisHop;
    firstBlock_ = false;
    return true;
}

void PhaseVocoder::reserveOutput(size_t framesNeeded)
{
    // weights_ stands for both buffers, since the two are always reserved together.
    if (weights_.capacity() >= framesNeeded)
        return;
    // Size the accumulator once for the whole expected output instead of letting it
    // reallocate and copy itself every time it doubles.
    const double remaining = std::max(0.0, static_cast<double>(sourceFrames_) - position_) / rate_;
    const double expected = static_cast<double>(framesProduced_) + remaining + static_cast<double>(frameSize);
    // An estimate of 1e12 frames or more, from a rate near zero, falls back to what this block
    // needs.
    size_t frames = expected < 1e12 ? static_cast<size_t>(expected) : framesNeeded;
    if (outputLength_ > 0)
        frames = std::min(frames, outputLength_ + frameSize);
    frames = std::max(frames, framesNeeded);
    accumulator_.reserve(frames * static_cast<size_t>(channels_));
    weights_.reserve(frames);
}

void PhaseVocoder::finish()
{
    // Output is cut to outputLength when that length was reached; otherwise every produced frame
    // is kept, and the overlapping tail past framesProduced_ is dropped.
    const size_t frames =
        outputLength_ > 0 && framesProduced_ >= outputLength_ ? outputLength_ : framesProduced_;
    normaliseAccumulated(accumulator_, weights_, frames, channels_, minWeight, output_);
}
} // namespace sarvel
