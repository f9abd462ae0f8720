#pragma once

#include "sarvel/time_stretcher.h"

#include <array>
#include <complex>
#include <cstddef>
#include <utility>
#include <vector>

namespace sarvel
{
// The engine's own TimeStretcher: a short-time Fourier phase vocoder with 2048-frame Hann
// windows, a synthesis hop of 512 frames, identity phase locking around the peaks of the mean
// spectrum of all channels, and overlap-add normalised by the summed squared window. The
// analysis frame of a block starts at the block's source position, so output frame k stands
// for source position k × rate from the first block on. Not thread safe: one thread at a time.
class PhaseVocoder final : public TimeStretcher
{
  public:
    static constexpr size_t frameSize = 2048;
    static constexpr size_t synthesisHop = 512;
    static constexpr size_t bins = frameSize / 2 + 1;

    // Computes the window once.
    PhaseVocoder(int channels, double sampleRate);

    // Takes effect at the next block.
    void setRate(double rate) override;
    double rate() const override { return rate_; }
    void setSource(const float* interleaved, size_t frames) override;
    void setOutputLength(size_t frames) override { outputLength_ = frames; }
    bool processBlock() override;
    double sourcePosition() const override { return position_; }
    size_t outputFrames() const override { return framesProduced_; }
    int blockSourceFrame() const override { return blockSourceFrame_; }
    size_t blockOutputFrame() const override { return blockOutputFrame_; }
    double blockRatio() const override { return blockRatio_; }
    // Moves the position only: no clamping (frames outside the source read as silence) and
    // the phases keep propagating from the old position.
    void jump(double frames) override;
    const std::vector<float>& output() const override { return output_; }
    std::vector<float> takeOutput() override { return std::exchange(output_, {}); }
    void finish() override;

    // The analysis and synthesis window: Hann over 2047, zero at both ends.
    const std::array<float, frameSize>& window() const { return window_; }

  private:
    void reserveOutput(size_t framesNeeded);

    int channels_;
    double sampleRate_;
    double rate_ = 1.0;
    std::vector<float> source_;
    size_t sourceFrames_ = 0;
    double position_ = 0.0;
    size_t framesProduced_ = 0;
    int blockSourceFrame_ = 0;
    size_t blockOutputFrame_ = 0;
    double blockRatio_ = 1.0;
    size_t outputLength_ = 0;
    std::vector<float> accumulator_;
    std::vector<float> weights_;
    std::vector<float> output_;
    std::array<float, frameSize> window_{};
    bool firstBlock_ = true;
    std::vector<double> previousAnalysisPhases_ = std::vector<double>(bins, 0.0);
    std::vector<double> previousSynthesisPhases_ = std::vector<double>(bins, 0.0);
};

// The phase vocoder's peaks of a magnitude spectrum: the bins m, neither first nor last, with
// M[m] > M[m − 1], M[m] ≥ M[m + 1] and M[m] above 1 % of the largest magnitude, ascending.
std::vector<size_t> spectralPeaks(const std::vector<double>& magnitudes);

// Identity phase locking: with no peaks every bin takes its propagated phase; otherwise bin k
// takes the propagated phase of its nearest peak p (the lower one on a tie) plus its analysed
// phase offset to p, princarg(analysed[k] − analysed[p]).
std::vector<double> lockPhasesToPeaks(const std::vector<double>& propagated,
                                      const std::vector<double>& analysed, const std::vector<size_t>& peaks);

// The principal argument of a phase: x wrapped into (−π, π].
double princarg(double x);

// In-place radix-2 Cooley–Tukey transform (decimation in time) of a power-of-two number of
// values; fewer than 2 values are left alone. The inverse divides by the size; the forward
// transform is not scaled.
void fftInPlace(std::vector<std::complex<double>>& values, bool inverse);
} // namespace sarvel
