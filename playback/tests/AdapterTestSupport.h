#pragma once

#include "tovanel/EngineAdapter.h"

#include "ClickTracks.h"
#include "ScratchFolder.h"

#include "sarvel/sarvel.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tovanel::testsupport
{
/** One format manager with the program's formats, shared by the tests. */
juce::AudioFormatManager& programFormats();

/** A track as the engine is to receive it: name, samples, analysis and mix-in beat. */
struct EngineInput
{
    std::string title;
    std::vector<float> samples;
    sarvel::TrackAnalysis analysis;
};

/** What the adapter must hand over for a click track written into the folder and given its analysis
    by the seed import: the file decoded on its own, and the analysis the seed element describes. */
EngineInput expectedInput(const ClickTrackParams& params, const juce::File& folder);

/** The engine driven directly through its C interface, the way the render thread drives it:
    Rubber Band, every track queued in the given order, started, pulled in 4096-frame blocks. */
class DirectMix
{
  public:
    explicit DirectMix(const std::vector<EngineInput>& tracks);
    ~DirectMix();

    DirectMix(const DirectMix&) = delete;
    DirectMix& operator=(const DirectMix&) = delete;

    /** Pulls one block and appends what came; returns the frames that came. */
    int pull(std::vector<float>& out);
    /** Pulls `blocks` blocks. */
    void pullBlocks(int blocks, std::vector<float>& out);
    /** Pulls until a pull comes back short: the whole rest of the mix. */
    void pullToEnd(std::vector<float>& out);

    sarvel_engine* handle() const { return engine; }

  private:
    sarvel_engine* engine = nullptr;
};

/** An adapter over click tracks: writes them into a scratch folder and imports them through the
    seed import, in order. */
struct AdapterWithTracks
{
    explicit AdapterWithTracks(const std::vector<ClickTrackParams>& trackParams, const juce::String& name);

    /** The engine inputs of the tracks, in the given order of params positions. */
    std::vector<EngineInput> inputs(const std::vector<int>& order) const;

    std::vector<ClickTrackParams> trackParams;
    ScratchFolder scratch;
    std::unique_ptr<EngineAdapter> adapter;
};

/** Frames [first, first + count) of an interleaved stereo buffer equal the reference's frames
    [refFirst, ...) exactly; otherwise a message naming the first difference. */
testing::AssertionResult framesEqual(const std::vector<float>& actual, std::size_t first,
                                     const std::vector<float>& reference, std::size_t refFirst,
                                     std::size_t count);

/** Every frame of [first, end) is silent. */
testing::AssertionResult silentFrom(const std::vector<float>& actual, std::size_t first);

/** A name for this test's scratch folder. */
juce::String currentTestName();

/** Runs `call` on a thread of its own and waits for it up to `seconds`. False when it has not
    returned by then: the thread is left behind with what it uses, so that a test fails instead of
    hanging. */
bool returnsWithin(std::function<void()> call, int seconds);
} // namespace tovanel::testsupport
