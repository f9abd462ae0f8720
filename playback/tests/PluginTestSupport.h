#pragma once

#include "tovanel/PluginHost.h"

#include "ClickTracks.h"
#include "ScratchFolder.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace tovanel::testsupport
{
/** The VST3 bundles our own build makes for these tests. */
juce::File testGainBundle();
juce::File testSynthBundle();

/** In an AddressSanitizer build, keeps both plug-in binaries loaded for the whole run: the leak
    checker at exit crashes on the thread-local storage of a library that was loaded and unloaded
    again. Does nothing in other builds. */
void keepTestPluginBinariesLoaded();

/** Names the loaded TestGain binary's code as foreign for the real-time counters, so that what the
    plug-in itself does in its processBlock is counted apart. */
void excludeTestGainBinaryFromCounts();

/** A scratch folder that is HOME for as long as the object lives (the application-data folder, the
    crash markers and "~/.vst3" are found through it), with a settings file in it. */
class ScratchHome
{
  public:
    explicit ScratchHome(const juce::String& name);
    ~ScratchHome();

    ScratchHome(const ScratchHome&) = delete;
    ScratchHome& operator=(const ScratchHome&) = delete;

    const juce::File& folder() const { return scratch.folder(); }
    /** The settings file the program would use: "Tovanel.settings" beside "library.json". */
    juce::File settingsPath() const;
    /** A fresh PropertiesFile object over the settings file (as a new run would open it). */
    std::unique_ptr<juce::PropertiesFile> openSettings() const;
    /** A link to the TestGain bundle in a scratch folder called `name`: a further uid for the same
        plug-in. */
    juce::File linkToTestGain(const juce::String& name) const;

  private:
    ScratchFolder scratch;
    juce::String previousHome;
};

/** The hosted instance's parameter of that name ("Gain", "Offset"), set to a plain value. */
void setPluginParameter(juce::AudioProcessor& processor, const juce::String& name, float plainValue);
/** The hosted instance's parameter of that name as a plain value. */
float pluginParameter(juce::AudioProcessor& processor, const juce::String& name);

/** Scans the TestGain bundle into the host and returns its description. */
juce::PluginDescription knownTestGain(PluginHost& host, const juce::File& bundle);

/** Deterministic stereo test signal: interleaved-free, channel c sample i. */
juce::AudioBuffer<float> testSignal(int frames, std::uint32_t seed = 1);

/** Prepares the chain for `block` frames at 44,100 Hz and runs the signal through it in blocks of
    the given lengths (used in turn). */
juce::AudioBuffer<float> runChain(PluginHost& host, const juce::AudioBuffer<float>& input,
                                  const std::vector<int>& blockLengths, int preparedBlock);

/** Largest absolute difference between two buffers of equal shape after applying f to `expected`. */
float maxDifference(const juce::AudioBuffer<float>& actual, const juce::AudioBuffer<float>& expected,
                    float gain, float offset, int lag = 0);
/** Two short click tracks for an adapter that plays through the chain. */
std::vector<ClickTrackParams> chainTestTracks();

/** A host with a settings file on a scratch HOME, for one test. */
struct PluginHostTestBase : testing::Test
{
    PluginHostTestBase();

    /** Scans the bundle, mounts it at the end of the chain and sets its gain and offset. */
    juce::PluginDescription mount(const juce::File& bundle, float gain = 1.0f, float offset = 0.0f);
    /** A new run after an orderly end: save, delete the markers, destroy the host, then a new host
        over a freshly opened settings file collects the markers and restores. */
    void restart();
    /** The names of the files in the marker folder, sorted. */
    static juce::StringArray markerFiles();

    ScratchHome home;
    std::unique_ptr<juce::PropertiesFile> settings;
    std::unique_ptr<PluginHost> host;
};
} // namespace tovanel::testsupport
