/*
 * Shared helpers for the plug-in host tests: the built TestGain and TestSynth bundles, a scratch
 * HOME whose settings file and links the host sees, TestGain's plain and normalised parameter
 * values, a seeded test signal with a block-by-block chain runner and a comparison, and a fixture.
 * The fixture builds home, then settings over it, then a host over those settings, in member
 * order. ScratchHome swaps HOME in its constructor and puts it back in its destructor, so paths
 * resolved through the application-data folder land in the scratch folder only while it lives.
 */
#include "PluginTestSupport.h"

#include "AdapterTestSupport.h"
#include "RealTimeCounters.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include <dlfcn.h>
#include <link.h>

namespace tovanel::testsupport
{
juce::File testGainBundle()
{
    return juce::File(TOVANEL_TESTGAIN_VST3);
}

juce::File testSynthBundle()
{
    return juce::File(TOVANEL_TESTSYNTH_VST3);
}

void keepTestPluginBinariesLoaded()
{
#if defined(__SANITIZE_ADDRESS__)
    for (const juce::File& bundle : {testGainBundle(), testSynthBundle()})
    {
        // For a bundle named TestGain.vst3 this gives Contents/x86_64-linux/TestGain.so inside it.
        const juce::File binary = bundle.getChildFile("Contents/x86_64-linux")
                                      .getChildFile(bundle.getFileNameWithoutExtension() + ".so");
        // Never closed: RTLD_NODELETE keeps it mapped through every later unload by the host.
        if (dlopen(binary.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_NODELETE) == nullptr)
            ADD_FAILURE() << "cannot load " << binary.getFullPathName() << ": " << dlerror();
    }
#endif
}

void excludeTestGainBinaryFromCounts()
{
    // Returning 0 keeps the walk going over every loaded object. Only an object already loaded is
    // seen, so a call made before the host loads TestGain registers nothing.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void*)
        {
            if (juce::String(info->dlpi_name).endsWith("TestGain.so"))
                for (int i = 0; i < info->dlpi_phnum; ++i)
                    if (info->dlpi_phdr[i].p_type == PT_LOAD)
                    {
                        // Each PT_LOAD segment starts at the object's load base plus its virtual
                        // address and spans its size in memory.
                        const auto* begin =
                            reinterpret_cast<const char*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
                        realtimecounters::addForeignCode(begin, begin + info->dlpi_phdr[i].p_memsz);
                    }
            return 0;
        },
        nullptr);
}

ScratchHome::ScratchHome(const juce::String& name) : scratch(name)
{
    // If HOME was unset this reads as empty, and the destructor then sets HOME to the empty
    // string.
    previousHome = juce::SystemStats::getEnvironmentVariable("HOME", {});
    ::setenv("HOME", scratch.folder().getFullPathName().toRawUTF8(), 1);
}

ScratchHome::~ScratchHome()
{
    ::setenv("HOME", previousHome.toRawUTF8(), 1);
}

juce::File ScratchHome::settingsPath() const
{
    // Resolved through the current HOME, so while a ScratchHome lives this points into its scratch
    // folder.
    return juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory)
        .getChildFile("Tovanel")
        .getChildFile("Tovanel.settings");
}

std::unique_ptr<juce::PropertiesFile> ScratchHome::openSettings() const
{
    juce::PropertiesFile::Options options;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    // A negative delay means changes reach disk only on an explicit save.
    options.millisecondsBeforeSaving = -1;
    return std::make_unique<juce::PropertiesFile>(settingsPath(), options);
}

juce::File ScratchHome::linkToTestGain(const juce::String& name) const
{
    // VST3 on Linux finds the binary by the bundle's own name, so the link keeps it in another folder.
    const auto folder = scratch.folder().getChildFile("links").getChildFile(name);
    folder.createDirectory();
    const auto link = folder.getChildFile(testGainBundle().getFileName());
    // The true flag replaces a link already there, so the same name can be linked twice.
    testGainBundle().createSymbolicLink(link, true);
    return link;
}

static juce::AudioProcessorParameter* findParameter(juce::AudioProcessor& processor, const juce::String& name)
{
    for (auto* parameter : processor.getParameters())
        if (parameter->getName(64) == name)
            return parameter;
    return nullptr;
}

void setPluginParameter(juce::AudioProcessor& processor, const juce::String& name, float plainValue)
{
    auto* parameter = findParameter(processor, name);
    ASSERT_NE(parameter, nullptr) << name.toStdString();
    // TestGain: gain 0..4, offset -1..1, both linear.
    const float normalised = name == "Gain" ? plainValue / 4.0f : (plainValue + 1.0f) / 2.0f;
    parameter->setValueNotifyingHost(normalised);
}

float pluginParameter(juce::AudioProcessor& processor, const juce::String& name)
{
    auto* parameter = findParameter(processor, name);
    // NaN makes any later equality check fail rather than pass on a default.
    if (parameter == nullptr)
        return std::nanf("");
    const float v = parameter->getValue();
    // Inverse of the mapping in setPluginParameter: 0.1875 gives back 0.75.
    return name == "Gain" ? v * 4.0f : v * 2.0f - 1.0f;
}

juce::PluginDescription knownTestGain(PluginHost& host, const juce::File& bundle)
{
    juce::String error;
    // EXPECT keeps the test running; on failure the returned description stays
    // default-constructed.
    EXPECT_TRUE(host.scanPluginFile(bundle, error)) << error;
    juce::PluginDescription desc;
    EXPECT_TRUE(host.findKnownDescription(bundle.getFullPathName(), desc));
    return desc;
}

juce::AudioBuffer<float> testSignal(int frames, std::uint32_t seed)
{
    // The same seed always gives the same buffer, with samples in [-0.5, 0.5).
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-0.5f, 0.5f);
    juce::AudioBuffer<float> buffer(2, frames);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < frames; ++i)
            buffer.setSample(ch, i, value(random));
    return buffer;
}

juce::AudioBuffer<float> runChain(PluginHost& host, const juce::AudioBuffer<float>& input,
                                  const std::vector<int>& blockLengths, int preparedBlock)
{
    host.prepareChain(44100.0, preparedBlock);
    juce::AudioBuffer<float> output(input);
    int position = 0;
    std::size_t turn = 0;
    while (position < output.getNumSamples())
    {
        // Lengths are used in turn and the last block is clipped: 1000 frames with {300, 512} runs
        // 300, 512, then 188.
        const int n = std::min(blockLengths[turn++ % blockLengths.size()], output.getNumSamples() - position);
        float* channels[2] = {output.getWritePointer(0, position), output.getWritePointer(1, position)};
        // The block wraps pointers into output, so processChain writes the result in place.
        juce::AudioBuffer<float> block(channels, 2, n);
        host.processChain(block);
        position += n;
    }
    return output;
}

float maxDifference(const juce::AudioBuffer<float>& actual, const juce::AudioBuffer<float>& expected,
                    float gain, float offset, int lag)
{
    float worst = 0.0f;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < actual.getNumSamples(); ++i)
        {
            // The first lag frames must be silent. With lag 2, gain 0.75 and offset 0, actual[5]
            // is compared with 0.75 × expected[3].
            const float want = i >= lag ? expected.getSample(ch, i - lag) * gain + offset : 0.0f;
            worst = std::max(worst, std::abs(actual.getSample(ch, i) - want));
        }
    return worst;
}
std::vector<ClickTrackParams> chainTestTracks()
{
    return {{"a.wav", "Track A", "Artist One", 120.0, 0.05, 16, 220.0, "8A", 5.0},
            {"b.wav", "Track B", "Artist Two", 124.0, 0.10, 16, 330.0, "9A", 6.0}};
}

PluginHostTestBase::PluginHostTestBase()
    : home(currentTestName()), settings(home.openSettings()),
      host(std::make_unique<PluginHost>(settings.get()))
{
}

juce::PluginDescription PluginHostTestBase::mount(const juce::File& bundle, float gain, float offset)
{
    const auto desc = knownTestGain(*host, bundle);
    juce::String error;
    EXPECT_TRUE(host->addPlugin(desc, error)) << error;
    // The added plug-in is taken to be the last slot.
    if (auto* processor = host->getSlotProcessor(static_cast<int>(host->slots.size()) - 1))
    {
        setPluginParameter(*processor, "Gain", gain);
        setPluginParameter(*processor, "Offset", offset);
    }
    else
    {
        ADD_FAILURE() << "no instance for " << bundle.getFullPathName();
    }
    return desc;
}

void PluginHostTestBase::restart()
{
    host->saveToSettings();
    host->removeAllCrashMarkers();
    // The old host holds a raw pointer to settings, so it is destroyed before settings is
    // replaced.
    host.reset();
    settings = home.openSettings();
    host = std::make_unique<PluginHost>(settings.get());
    host->collectCrashedPlugins();
    host->restoreFromSettings();
}

juce::StringArray PluginHostTestBase::markerFiles()
{
    juce::StringArray names;
    for (const auto& f : PluginHost::getCrashMarkerDirectory().findChildFiles(juce::File::findFiles, false))
        names.add(f.getFileName());
    // false sorts case-sensitively.
    names.sort(false);
    return names;
}
} // namespace tovanel::testsupport
