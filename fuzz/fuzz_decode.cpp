// Decoding of every format the program offers: the first byte chooses the file name's extension, the
// rest is the file. Oracles: a decode either fails with a "cannot decode: " text and leaves the output
// alone, or gives an even number of finite samples whose length the seconds state.
#include "FuzzOracle.h"

#include "tovanel/AudioDecoding.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <unistd.h>

namespace
{
juce::AudioFormatManager& formats()
{
    static juce::AudioFormatManager manager;
    static const bool registered = []
    {
        tovanel::registerAudioFormats(manager);
        return true;
    }();
    (void)registered;
    return manager;
}

juce::File scratchFolder()
{
    static const juce::File folder = []
    {
        const auto f = juce::File::getSpecialLocation(juce::File::tempDirectory)
                           .getChildFile("tovanel-fuzz-decode-" + juce::String(::getpid()));
        f.createDirectory();
        return f;
    }();
    return folder;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    static const char* const extensions[] = {".wav", ".aiff", ".flac", ".ogg", ".mp3", ".aac", ".m4a"};
    const juce::File file = scratchFolder().getChildFile(juce::String("input") + extensions[data[0] % 7]);
    if (!file.replaceWithData(data + 1, size - 1))
        return 0;

    std::vector<float> out{0.25f, -0.25f};
    double seconds = -1.0;
    juce::String error;
    const bool ok = tovanel::decodeToStereo44k(formats(), file, out, seconds, error);
    if (!ok)
    {
        FUZZ_CHECK(error.startsWith("cannot decode: "));
        FUZZ_CHECK(out.size() == 2 && out[0] == 0.25f && seconds == -1.0);
    }
    else
    {
        FUZZ_CHECK(!out.empty() && out.size() % 2 == 0);
        FUZZ_CHECK(seconds == static_cast<double>(out.size() / 2) / 44100.0);
        for (float s : out)
            FUZZ_CHECK(std::isfinite(s));
    }
    file.deleteFile();
    return 0;
}
