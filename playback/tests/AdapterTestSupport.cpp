/*
 * Builds what the adapter tests compare against and the checks they compare with. expectedInput
 * decodes a click track and fills in its analysis. DirectMix hands those inputs to the engine's C
 * interface and collects its interleaved stereo output. AdapterWithTracks writes the same tracks
 * and seeds an EngineAdapter with them, so both paths see identical material. All of them decode
 * through the one format manager from programFormats, and returnsWithin keeps a call that hangs
 * from stalling the whole run.
 */
#include "AdapterTestSupport.h"

#include "tovanel/AudioDecoding.h"

#include "sarvel/json.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tovanel::testsupport
{
juce::AudioFormatManager& programFormats()
{
    static juce::AudioFormatManager manager;
    // Formats are registered once, on first use; C++ initialises a function-local static exactly
    // once, even when several threads arrive together.
    static const bool registered = []
    {
        registerAudioFormats(manager);
        return true;
    }();
    (void)registered;
    return manager;
}

EngineInput expectedInput(const ClickTrackParams& params, const juce::File& folder)
{
    const juce::File file = folder.getChildFile(juce::String::fromUTF8(params.fileName.c_str()));
    EngineInput input;
    input.title = params.title;
    double seconds = 0.0;
    juce::String error;
    // EXPECT rather than ASSERT lets this function return a value. A failed decode is recorded,
    // and the input still comes back with whatever samples were decoded.
    EXPECT_TRUE(decodeToStereo44k(programFormats(), file, input.samples, seconds, error)) << error;

    sarvel::TrackAnalysis& a = input.analysis;
    a.path = file.getFullPathName().toStdString();
    a.title = params.title;
    a.artist = params.artist;
    a.duration_s = seconds;
    a.has_bpm = true;
    a.bpm = params.bpm;
    a.first_beat_s = params.firstBeatSec;
    a.camelot = params.camelot;
    a.energy = params.energy;
    a.analyser_version = 2;
    return input;
}

DirectMix::DirectMix(const std::vector<EngineInput>& tracks) : engine(sarvel_create(1))
{
    std::vector<int> order;
    for (const auto& t : tracks)
    {
        // Each track goes in with its analysis as JSON and its effective beat grid. The frame
        // count is half the sample count because the samples are interleaved stereo.
        const std::string json = sarvel::writeJson(sarvel::analysisToJson(t.analysis), -1);
        const sarvel::BeatGrid grid = sarvel::effectiveGrid(t.analysis);
        order.push_back(sarvel_add_track(engine, t.title.c_str(), t.samples.data(),
                                         static_cast<int>(t.samples.size() / 2), 2, grid.bpm,
                                         grid.firstBeatSec, json.c_str(), t.analysis.mix_in_beat));
    }
    // The queue is the ids returned by sarvel_add_track, in the order the tracks were given. It is
    // set before start so that rendering begins with the first of them.
    sarvel_set_queue(engine, order.data(), static_cast<int>(order.size()));
    sarvel_start(engine);
}

DirectMix::~DirectMix()
{
    sarvel_destroy(engine);
}

int DirectMix::pull(std::vector<float>& out)
{
    std::vector<float> block(2 * EngineAdapter::renderBlockFrames);
    const int n = sarvel_render(engine, block.data(), EngineAdapter::renderBlockFrames);
    // Only 2 × n floats are appended, because a short last block leaves the rest of the buffer
    // unfilled.
    if (n > 0)
        out.insert(out.end(), block.begin(), block.begin() + 2 * n);
    return n;
}

void DirectMix::pullBlocks(int blocks, std::vector<float>& out)
{
    for (int i = 0; i < blocks; ++i)
        pull(out);
}

void DirectMix::pullToEnd(std::vector<float>& out)
{
    // Ends on the first pull that returns fewer than a full block, zero and negative counts
    // included.
    while (pull(out) == EngineAdapter::renderBlockFrames)
    {
    }
}

// Members are built in declaration order, so the scratch folder exists before the adapter. Every
// click track is written before the seed import, which must then report every track as imported.
AdapterWithTracks::AdapterWithTracks(const std::vector<ClickTrackParams>& trackList, const juce::String& name)
    : trackParams(trackList), scratch(name), adapter(std::make_unique<EngineAdapter>(programFormats()))
{
    for (const auto& params : trackParams)
    {
        juce::String error;
        EXPECT_TRUE(writeClickTrack(params, scratch.folder(), error)) << error;
    }
    EXPECT_EQ(adapter->importSeedFeatures(seedArray(trackParams), scratch.folder()),
              static_cast<int>(trackParams.size()));
}

std::vector<EngineInput> AdapterWithTracks::inputs(const std::vector<int>& order) const
{
    std::vector<EngineInput> result;
    // Each index picks a position in trackParams, and that file is decoded again for each index,
    // so an index may repeat.
    for (int i : order)
        result.push_back(expectedInput(trackParams[static_cast<std::size_t>(i)], scratch.folder()));
    return result;
}

testing::AssertionResult framesEqual(const std::vector<float>& actual, std::size_t first,
                                     const std::vector<float>& reference, std::size_t refFirst,
                                     std::size_t count)
{
    // Both ranges are checked before any read. For example, first = 10 and count = 5 need 30
    // floats in actual.
    if (2 * (first + count) > actual.size())
        return testing::AssertionFailure()
               << "only " << actual.size() / 2 << " frames recorded, " << first + count << " needed";
    if (2 * (refFirst + count) > reference.size())
        return testing::AssertionFailure() << "the reference has only " << reference.size() / 2 << " frames";
    for (std::size_t i = 0; i < 2 * count; ++i)
    {
        // Exact equality: i / 2 is the frame offset, and the parity of i picks left or right.
        if (actual[2 * first + i] != reference[2 * refFirst + i])
            return testing::AssertionFailure()
                   << "frame " << first + i / 2 << (i % 2 == 0 ? " left" : " right") << " is "
                   << actual[2 * first + i] << ", the reference's frame " << refFirst + i / 2 << " is "
                   << reference[2 * refFirst + i];
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult silentFrom(const std::vector<float>& actual, std::size_t first)
{
    // Checks from float 2 × first to the end, so a recording that ends before `first` passes.
    for (std::size_t i = 2 * first; i < actual.size(); ++i)
        if (actual[i] != 0.0f)
            return testing::AssertionFailure() << "frame " << i / 2 << " is not silent: " << actual[i];
    return testing::AssertionSuccess();
}

juce::String currentTestName()
{
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    // Parameterised test names contain '/', which is replaced so the result can serve as a single
    // folder name.
    return (juce::String(info->test_suite_name()) + "-" + info->name()).replaceCharacters("/", "_");
}

bool returnsWithin(std::function<void()> call, int seconds)
{
    struct State
    {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
    };
    // The state is held by shared_ptr so that a detached worker still finds its mutex and flag
    // after this function has returned.
    auto state = std::make_shared<State>();
    std::thread worker(
        [state, call = std::move(call)]
        {
            call();
            const std::lock_guard<std::mutex> lock(state->mutex);
            state->finished = true;
            state->done.notify_all();
        });
    std::unique_lock<std::mutex> lock(state->mutex);
    // The predicate covers a call that finished before the wait began, as well as spurious
    // wake-ups.
    if (!state->done.wait_for(lock, std::chrono::seconds(seconds), [&state] { return state->finished; }))
    {
        // The thread is detached because joining would block for as long as the call hangs, and
        // destroying a joinable std::thread terminates the program.
        worker.detach();
        return false;
    }
    lock.unlock();
    worker.join();
    return true;
}
} // namespace tovanel::testsupport
