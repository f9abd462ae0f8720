#pragma once

#include "sarvel/time_stretcher.h"

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace RubberBand
{
class RubberBandStretcher;
}

namespace sarvel
{
// A TimeStretcher over the Rubber Band Library's finer (R3) engine in real-time mode, with
// smooth transients, the percussive detector and no threads of its own. The library's
// preferred start pad is fed as silence before the source and its start delay is dropped from
// its output, so output frame k stands for source position k × rate from the first block on.
// Not thread safe: one thread at a time.
class RubberBandStretcher final : public TimeStretcher
{
  public:
    // No library instance until a source is set.
    RubberBandStretcher(int channels, double sampleRate);
    ~RubberBandStretcher() override;

    RubberBandStretcher(const RubberBandStretcher&) = delete;
    RubberBandStretcher& operator=(const RubberBandStretcher&) = delete;

    // Also passed to the running library instance, which applies it to the audio it
    // processes from now on.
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
    // Clamps the position to [0, source length], drops every frame still pending and starts
    // a fresh library instance there.
    void jump(double frames) override;
    const std::vector<float>& output() const override { return output_; }
    std::vector<float> takeOutput() override { return std::exchange(output_, {}); }
    void finish() override;

  private:
    void recreateInstance(size_t remainingFrames);
    void feed(size_t frames);
    void drain();
    void reserveOutput(size_t framesNeeded);
    size_t unmovedQueuedFrames() const
    {
        return queue_.size() / static_cast<size_t>(channels_) - queueMoved_;
    }

    int channels_;
    double sampleRate_;
    double rate_ = 1.0;
    double pitchScale_ = 1.0;
    std::vector<float> source_;
    size_t sourceFrames_ = 0;
    double position_ = 0.0;
    size_t framesFed_ = 0;
    size_t framesProduced_ = 0;
    int blockSourceFrame_ = 0;
    size_t blockOutputFrame_ = 0;
    double blockRatio_ = 1.0;
    size_t outputLength_ = 0;
    std::vector<float> accumulator_;
    std::vector<float> weights_;
    std::vector<float> output_;
    std::vector<float> queue_; // retrieved from the library, not yet moved to the accumulator
    size_t queueMoved_ = 0;
    std::unique_ptr<RubberBand::RubberBandStretcher> library_;
    size_t startPad_ = 0;
    size_t startDelay_ = 0;
    size_t delayToDrop_ = 0;
    bool startPadFed_ = false;
    bool finalSent_ = false;
    std::vector<std::vector<float>> inputBuffers_;  // one per channel
    std::vector<std::vector<float>> outputBuffers_; // one per channel
    std::vector<const float*> inputPointers_;
    std::vector<float*> outputPointers_;
};

// The engine version of the Rubber Band Library instance the engine would use (3 for the
// finer engine). Builds and destroys a fresh instance on every call; same answer every time.
int rubberBandEngineVersion();
} // namespace sarvel
