#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace sarvel
{
// Changes the speed of one interleaved source without changing its pitch, one block of
// output at a time. The rate is source frames consumed per output frame (1.0 unchanged,
// 0.5 half speed). The source position is nominal: it advances by the rate for every output
// frame, and output frame k of a constant-rate run stands for source position k × rate.
//
// Calling order: setSource, then setRate and setOutputLength (either order), then
// processBlock until it answers false (jump and setRate are allowed between blocks), then
// finish and output. Not thread safe: one thread at a time.
class TimeStretcher
{
  public:
    // Frees everything the stretcher owns.
    virtual ~TimeStretcher() = default;

    // Sets the rate for the blocks produced from now on. A rate that is not a finite number
    // above 0 is ignored: it could never finish a source.
    virtual void setRate(double rate) = 0;

    // The current rate.
    virtual double rate() const = 0;

    // Copies frames × channels interleaved samples and starts over (position, output and
    // everything pending); keeps the rate and the output length.
    virtual void setSource(const float* interleaved, size_t frames) = 0;

    // Output frames wanted; 0 means no limit (run to the end of the source).
    virtual void setOutputLength(size_t frames) = 0;

    // Appends the next block of output (1 to 512 frames complete) to the accumulator.
    // Answers false when nothing more will come.
    virtual bool processBlock() = 0;

    // The nominal source position in frames.
    virtual double sourcePosition() const = 0;

    // Output frames produced so far.
    virtual size_t outputFrames() const = 0;

    // The source position at the start of the last block, to the nearest frame (halves away
    // from zero).
    virtual int blockSourceFrame() const = 0;

    // The output frame at which the last block starts.
    virtual size_t blockOutputFrame() const = 0;

    // Output frames per source frame (1 / rate) as it was when the last block started.
    virtual double blockRatio() const = 0;

    // Moves the source position by `frames` (may be negative) between blocks; the output
    // continues at the same output frame. A jump that is not finite is ignored.
    virtual void jump(double frames) = 0;

    // The finished interleaved output; valid after finish.
    virtual const std::vector<float>& output() const = 0;

    // Hands the finished output over without a copy; the stretcher's output is empty afterwards.
    virtual std::vector<float> takeOutput() = 0;

    // Writes the normalised output: at most the output length, or everything produced when
    // the length is 0.
    virtual void finish() = 0;
};

// The stretcher kind that selects the Rubber Band Library; every other kind gives the
// engine's own phase vocoder.
constexpr int rubberBandStretcherKind = 1;

// A new stretcher of the given kind for `channels` interleaved channels (at least 1 is used).
std::unique_ptr<TimeStretcher> makeTimeStretcher(int kind, int channels, double sampleRate);

// A source position to the nearest frame, halves away from zero, held inside the range of
// int so that far jumps cannot overflow it.
int nearestSourceFrame(double position);

// The finished output of an accumulating stretcher: the first `frames` frames of
// `accumulator` each divided by its weight, silence where the weight is not above
// `minWeight` (or missing). Shared by both stretchers' finish().
void normaliseAccumulated(const std::vector<float>& accumulator, const std::vector<float>& weights,
                          size_t frames, int channels, float minWeight, std::vector<float>& output);
} // namespace sarvel
