/*
 * Time-stretches an interleaved source buffer through the Rubber Band library in blocks of up to
 * 512 frames and collects the result for a final normalise step. setSource copies the source and
 * builds a fresh library instance. Each processBlock call then feeds de-interleaved chunks (feed)
 * and pulls output back into an interleaved queue while discarding the library's start delay
 * (drain). It then moves up to one block from that queue into the accumulator with unit weights.
 * position_ tracks the source frame reached, jump relocates it by rebuilding the instance, and
 * finish writes the normalised accumulation into output_.
 */
#include "sarvel/rubberband_stretcher.h"

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <cmath>

namespace sarvel
{
namespace
{
using Library = RubberBand::RubberBandStretcher;

// Real-time mode so the ratio can change between blocks; no threads of its own because the
// engine runs inside one render call; the finer engine for quality.
constexpr Library::Options libraryOptions = Library::OptionProcessRealTime | Library::OptionTransientsSmooth |
                                            Library::OptionDetectorPercussive |
                                            Library::OptionThreadingNever | Library::OptionEngineFiner;

constexpr size_t maxBlockFrames = 512;
// Feed chunks are capped here and again by workBufferSamples, so every write stays inside the
// 8192-sample input buffers.
constexpr size_t maxFeedFrames = 4096;
constexpr size_t feedFramesWhenUnknown = 1024;
constexpr size_t maxRetrieveFrames = 4096;
// Bounds the feed/drain loop so one render call cannot spin indefinitely when the library keeps
// accepting input without producing output.
constexpr int maxPassesPerBlock = 64;
constexpr size_t workBufferSamples = 8192;
constexpr size_t engineSampleRate = 44100;
// Passed to normaliseAccumulated; every weight written here is 1, so this only matters as a floor.
constexpr float minWeight = 1e-6f;

// Truncates to whole hertz, so 48000.7 becomes 48000, while NaN, infinity or 0.5 fall back to
// 44100.
size_t librarySampleRate(double sampleRate)
{
    // The library wants whole hertz; a meaningless rate would be undefined to convert.
    if (!std::isfinite(sampleRate) || sampleRate < 1.0)
        return engineSampleRate;
    return static_cast<size_t>(sampleRate);
}
} // namespace

// The channel count is clamped to at least 1, so the later divisions by channels_ never divide by
// zero.
RubberBandStretcher::RubberBandStretcher(int channels, double sampleRate)
    : channels_(std::max(1, channels)), sampleRate_(sampleRate),
      inputBuffers_(static_cast<size_t>(channels_), std::vector<float>(workBufferSamples, 0.0f)),
      outputBuffers_(static_cast<size_t>(channels_), std::vector<float>(workBufferSamples, 0.0f))
{
    // The pointer arrays are taken after the vectors are sized, and the buffers are never resized
    // afterwards, so the pointers stay valid.
    for (auto& buffer : inputBuffers_)
        inputPointers_.push_back(buffer.data());
    for (auto& buffer : outputBuffers_)
        outputPointers_.push_back(buffer.data());
}

RubberBandStretcher::~RubberBandStretcher() = default;

// rate is playback speed, and the library's time ratio is its reciprocal: rate 2 gives ratio 0.5,
// or output half as long. Non-finite or non-positive rates leave the previous rate in place.
void RubberBandStretcher::setRate(double rate)
{
    if (!std::isfinite(rate) || rate <= 0.0)
        return;
    rate_ = rate;
    // Before setSource there is no instance; recreateInstance picks up the stored rate when it
    // builds one.
    if (library_)
        library_->setTimeRatio(1.0 / rate_);
}

void RubberBandStretcher::setSource(const float* interleaved, size_t frames)
{
    // A null source becomes an empty source with zero frames.
    const size_t samples = interleaved != nullptr ? frames * static_cast<size_t>(channels_) : 0;
    source_.assign(interleaved, interleaved + samples);
    sourceFrames_ = samples / static_cast<size_t>(channels_);
    position_ = 0.0;
    framesFed_ = 0;
    framesProduced_ = 0;
    accumulator_.clear();
    weights_.clear();
    output_.clear();
    queue_.clear();
    queueMoved_ = 0;
    recreateInstance(sourceFrames_);
}

void RubberBandStretcher::recreateInstance(size_t remainingFrames)
{
    // Building a new instance discards any audio buffered in the old one.
    library_ = std::make_unique<Library>(librarySampleRate(sampleRate_), static_cast<size_t>(channels_),
                                         libraryOptions, 1.0 / rate_, pitchScale_);
    library_->setExpectedInputDuration(remainingFrames);
    startPad_ = library_->getPreferredStartPad();
    startDelay_ = library_->getStartDelay();
    // Counts output frames still to discard; drain decrements it until the first kept frame
    // matches source frame 0.
    delayToDrop_ = startDelay_;
    startPadFed_ = false;
    finalSent_ = false;
}

void RubberBandStretcher::feed(size_t frames)
{
    // Once every source frame has gone in, nothing more is fed.
    if (!library_ || framesFed_ >= sourceFrames_)
        return;

    if (!startPadFed_)
    {
        // Silence ahead of the source lets the library settle, so its first real output
        // frame lines up with source frame 0 once the start delay is dropped.
        for (auto& buffer : inputBuffers_)
            std::fill(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(maxFeedFrames), 0.0f);
        // The pad goes in chunks no larger than the zeroed region, so a pad of 5000 is fed as 4096
        // then 904.
        for (size_t padLeft = startPad_; padLeft > 0;)
        {
            const size_t chunk = std::min(padLeft, maxFeedFrames);
            library_->process(inputPointers_.data(), chunk, false);
            padLeft -= chunk;
        }
        startPadFed_ = true;
    }

    // With 10000 source frames, 9000 already fed and a request of 4096, n is 1000 and this chunk
    // is marked final.
    const size_t n = std::min({frames, sourceFrames_ - framesFed_, workBufferSamples});
    const size_t channels = static_cast<size_t>(channels_);
    const float* from = source_.data() + framesFed_ * channels;
    for (size_t c = 0; c < channels; ++c)
    {
        float* to = inputBuffers_[c].data();
        for (size_t i = 0; i < n; ++i)
            to[i] = from[i * channels + c];
    }
    // The final flag on the last chunk lets the library flush its remaining tail.
    const bool final = framesFed_ + n >= sourceFrames_;
    library_->process(inputPointers_.data(), n, final);
    framesFed_ += n;
    if (final)
        finalSent_ = true;
}

void RubberBandStretcher::drain()
{
    if (!library_)
        return;
    const size_t channels = static_cast<size_t>(channels_);
    // A negative count still asks for a full chunk; the loop ends when retrieve returns nothing.
    for (int available = library_->available(); available != 0; available = library_->available())
    {
        const size_t wanted =
            available < 0 ? maxRetrieveFrames : std::min(static_cast<size_t>(available), maxRetrieveFrames);
        const size_t got = library_->retrieve(outputPointers_.data(), wanted);
        if (got == 0)
            break;
        // With a delay of 300 and 4096 frames retrieved, 300 are dropped and 3796 are kept from
        // index 300; later retrievals drop none.
        const size_t dropped = std::min(got, delayToDrop_);
        delayToDrop_ -= dropped;
        const size_t kept = got - dropped;
        const size_t start = queue_.size();
        queue_.resize(start + kept * channels);
        float* to = queue_.data() + start;
        for (size_t i = 0; i < kept; ++i)
            for (size_t c = 0; c < channels; ++c)
                to[i * channels + c] = outputBuffers_[c][dropped + i];
    }
}

bool RubberBandStretcher::processBlock()
{
    // An outputLength_ of 0 means no length limit.
    if (outputLength_ > 0 && framesProduced_ >= outputLength_)
        return false;
    if (position_ >= static_cast<double>(sourceFrames_) && unmovedQueuedFrames() == 0 && finalSent_)
        return false;

    const size_t channels = static_cast<size_t>(channels_);
    // The queue is refilled only when less than a full block is waiting.
    if (unmovedQueuedFrames() < maxBlockFrames)
    {
        // Keep only the unmoved frames, so the queue stays a few blocks long instead of
        // growing with the whole output when it is never drained to exactly empty.
        if (queueMoved_ > 0)
        {
            queue_.erase(queue_.begin(),
                         queue_.begin() + static_cast<std::ptrdiff_t>(queueMoved_ * channels));
            queueMoved_ = 0;
        }
        for (int pass = 0; pass < maxPassesPerBlock; ++pass)
        {
            const size_t queuedBefore = queue_.size();
            if (framesFed_ < sourceFrames_)
            {
                const size_t required = library_->getSamplesRequired();
                // A required count of 0 still feeds 1024 frames; larger requests are capped at
                // 4096.
                feed(required == 0 ? feedFramesWhenUnknown : std::min(required, maxFeedFrames));
            }
            else
            {
                finalSent_ = true;
            }
            drain();
            // Stop once input is exhausted and a pass adds no output.
            if (queue_.size() == queuedBefore && framesFed_ >= sourceFrames_ && finalSent_)
                break;
            if (unmovedQueuedFrames() >= maxBlockFrames)
                break;
        }
    }

    const size_t count = std::min(unmovedQueuedFrames(), maxBlockFrames);
    if (count == 0)
        return false;

    // Records where this block starts in output and source terms, and the ratio it was stretched
    // with.
    blockOutputFrame_ = framesProduced_;
    blockSourceFrame_ = nearestSourceFrame(position_);
    blockRatio_ = 1.0 / rate_;

    reserveOutput(framesProduced_ + count);
    // Every frame is written once, so the accumulator always ends at the frames produced.
    const auto firstUnmoved = queue_.begin() + static_cast<std::ptrdiff_t>(queueMoved_ * channels);
    accumulator_.insert(accumulator_.end(), firstUnmoved,
                        firstUnmoved + static_cast<std::ptrdiff_t>(count * channels));
    weights_.insert(weights_.end(), count, 1.0f);

    queueMoved_ += count;
    // Once everything queued has been moved, the queue resets to empty instead of being erased
    // piecemeal.
    if (queueMoved_ * channels == queue_.size())
    {
        queue_.clear();
        queueMoved_ = 0;
    }

    // Each output frame covers rate source frames, so 512 frames at rate 1.5 advance position by
    // 768.
    position_ += static_cast<double>(count) * rate_;
    framesProduced_ += count;
    return true;
}

void RubberBandStretcher::reserveOutput(size_t framesNeeded)
{
    // Reserving happens only when capacity falls short, so most blocks skip this.
    if (weights_.capacity() >= framesNeeded)
        return;
    // Size the accumulator once for the whole expected output instead of letting it
    // reallocate and copy itself every time it doubles.
    const double remaining = std::max(0.0, static_cast<double>(sourceFrames_) - position_) / rate_;
    const double expected =
        static_cast<double>(framesProduced_) + remaining + static_cast<double>(maxBlockFrames);
    // A very small rate can make the estimate absurdly large; in that case only the immediate need
    // is reserved.
    size_t frames = expected < 1e12 ? static_cast<size_t>(expected) : framesNeeded;
    if (outputLength_ > 0)
        frames = std::min(frames, outputLength_ + maxBlockFrames);
    frames = std::max(frames, framesNeeded);
    accumulator_.reserve(frames * static_cast<size_t>(channels_));
    weights_.reserve(frames);
}

void RubberBandStretcher::jump(double frames)
{
    if (!std::isfinite(frames))
        return;
    // The position is clamped to the source, and feeding resumes at the rounded position. Queued
    // output from the old position is thrown away, while the frames already accumulated are kept.
    position_ = std::clamp(position_ + frames, 0.0, static_cast<double>(sourceFrames_));
    framesFed_ = std::min(static_cast<size_t>(std::llround(position_)), sourceFrames_);
    queue_.clear();
    queueMoved_ = 0;
    recreateInstance(sourceFrames_ - framesFed_);
}

void RubberBandStretcher::finish()
{
    // The output is trimmed to outputLength_ only when that length has been reached.
    const size_t frames =
        outputLength_ > 0 && framesProduced_ >= outputLength_ ? outputLength_ : framesProduced_;
    normaliseAccumulated(accumulator_, weights_, frames, channels_, minWeight, output_);
}

int rubberBandEngineVersion()
{
    // A throwaway stereo instance at 44100 Hz and ratio 1 with the same options, built only to
    // query the engine version.
    const Library probe(engineSampleRate, 2, libraryOptions, 1.0, 1.0);
    return probe.getEngineVersion();
}
} // namespace sarvel
