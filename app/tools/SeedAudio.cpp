// Writes the two seed tracks that the embedded seed library describes, as MP3 files under the file
// names it carries, so that "导入种子" and the smoke mode have real audio to import.
//
//   tovanel_seedaudio [--force] <folder>
//
// Each track is synthesised from its analysis record (tempo, first beat, length, sections with their
// energies, low-band shares at both ends, key 6A = G minor), encoded with LAME, then decoded again
// with the program's own decoder. That decoder (FFmpeg) drops the encoder's lead-in that LAME states in
// its header, so the kicks land on the grid at the first attempt; they are still measured in the
// decoded audio and, should they sit late (a decoder that kept the 1,105-frame lead-in), the track is
// synthesised again that much earlier. The tool fails unless the decoded beats land on the record's
// grid. Existing files whose decoded grid
// is right are kept (unless --force).

#include "TestAudioFiles.h"
#include "testmusic/testmusic.h"
#include "tovanel/AudioDecoding.h"
#include "tovanel/EmbeddedResources.h"
#include "tovanel/Utf8Text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace
{
struct SeedTrack
{
    juce::String fileName;
    testmusic::SongParams params;
};

std::vector<SeedTrack> seedTracks()
{
    int size = 0;
    const char* data = tovanel::findEmbeddedResource("seed_features_json", size);
    const juce::var root = juce::JSON::parse(data != nullptr && size > 0
                                                 ? tovanel::textFromUtf8(data, static_cast<std::size_t>(size))
                                                 : juce::String());
    std::vector<SeedTrack> tracks;
    if (const auto* elements = root.getArray())
    {
        std::uint64_t seed = 126;
        for (const juce::var& e : *elements)
        {
            SeedTrack t;
            t.fileName = e["path"].toString();
            testmusic::SongParams& p = t.params;
            p.bpm = static_cast<double>(e["bpm"]);
            p.firstBeatSec = static_cast<double>(e["first_beat_s"]);
            p.lengthSec = static_cast<double>(e["duration_s"]);
            p.lowShareStart = static_cast<double>(e["low_in"]);
            p.lowShareEnd = static_cast<double>(e["low_out"]);
            p.rootPitchClass = 7; // G minor: Camelot 6A
            p.minor = true;
            p.seed = seed--;
            if (const auto* segments = e["segments"].getArray())
                for (const juce::var& s : *segments)
                    p.sections.push_back({s["kind"].toString().toStdString(),
                                          static_cast<int>(s["start_beat"]), static_cast<int>(s["end_beat"]),
                                          static_cast<double>(s["energy"])});
            tracks.push_back(t);
        }
    }
    return tracks;
}

// Median distance, in frames, of the decoded kicks from the record's beat grid, and the share of
// beats whose kick was found within 20 frames.
struct GridCheck
{
    double medianOffset = 0.0;
    double foundShare = 0.0;
};

GridCheck measureGrid(const std::vector<float>& decoded, const testmusic::SongParams& record)
{
    std::vector<std::int64_t> expected;
    const std::int64_t frames = static_cast<std::int64_t>(decoded.size() / 2);
    for (int b = 0;; ++b)
    {
        const std::int64_t f = testmusic::beatFrame(record.bpm, record.firstBeatSec, b);
        if (f >= frames - 4410)
            break;
        if (testmusic::energyAtBeat(record, b) >= 3.0) // quiet outros have no clear kick
            expected.push_back(f);
    }
    const auto onsets = testmusic::detectOnsets(decoded);
    const auto matches = testmusic::matchOnsets(onsets, expected, 2000);
    std::vector<double> offsets;
    int close = 0;
    for (const auto& m : matches)
        if (m.found)
        {
            offsets.push_back(static_cast<double>(m.offset));
            if (std::abs(m.offset) <= 20)
                ++close;
        }
    GridCheck check;
    if (!offsets.empty())
    {
        std::nth_element(offsets.begin(), offsets.begin() + std::ptrdiff_t(offsets.size() / 2),
                         offsets.end());
        check.medianOffset = offsets[offsets.size() / 2];
    }
    check.foundShare =
        expected.empty() ? 0.0 : static_cast<double>(close) / static_cast<double>(expected.size());
    return check;
}

bool decode(juce::AudioFormatManager& formats, const juce::File& file, std::vector<float>& out)
{
    double seconds = 0.0;
    juce::String error;
    if (!tovanel::decodeToStereo44k(formats, file, out, seconds, error))
    {
        std::cerr << "seedaudio: " << error << '\n';
        return false;
    }
    return true;
}

bool gridIsRight(const GridCheck& c)
{
    return std::abs(c.medianOffset) <= 3.0 && c.foundShare >= 0.9;
}

bool writeTrack(juce::AudioFormatManager& formats, const SeedTrack& track, const juce::File& file)
{
    testmusic::SongParams params = track.params;
    std::vector<float> decoded;
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        const testmusic::Song song = testmusic::synthesiseSong(params);
        juce::String error;
        if (!tovanel::testsupport::writeAudioFile(file, song.samples, 2, testmusic::kSampleRate, error))
        {
            std::cerr << "seedaudio: " << error << '\n';
            return false;
        }
        if (!decode(formats, file, decoded))
            return false;
        const GridCheck check = measureGrid(decoded, track.params);
        std::cout << "seedaudio: " << track.fileName << " decoded beats off by " << check.medianOffset
                  << " frames (" << juce::roundToInt(check.foundShare * 100.0) << "% found)\n";
        if (gridIsRight(check))
            return true;
        // The decoder keeps a lead-in: start the synthesised track that much earlier.
        params.firstBeatSec -= check.medianOffset / testmusic::kSampleRate;
        params.lengthSec -= check.medianOffset / testmusic::kSampleRate;
    }
    std::cerr << "seedaudio: " << track.fileName << ": the decoded beats do not land on the grid\n";
    return false;
}
} // namespace

int main(int argc, char** argv)
{
    bool force = false;
    juce::String folderArg;
    for (int i = 1; i < argc; ++i)
    {
        // A folder name that is not UTF-8 could only be made under another name.
        if (!tovanel::isWellFormedUtf8(argv[i], std::strlen(argv[i])))
        {
            std::cerr << "seedaudio: the argument " << i << " is not UTF-8 text\n";
            return 2;
        }
        const juce::String arg = tovanel::textFromUtf8(argv[i], std::strlen(argv[i]));
        if (arg == "--force")
            force = true;
        else
            folderArg = arg;
    }
    if (folderArg.isEmpty())
    {
        std::cerr << "usage: tovanel_seedaudio [--force] <folder>\n";
        return 2;
    }
    const juce::File folder = juce::File::getCurrentWorkingDirectory().getChildFile(folderArg);
    if (!folder.createDirectory())
    {
        std::cerr << "seedaudio: cannot create " << folder.getFullPathName() << '\n';
        return 1;
    }

    juce::AudioFormatManager formats;
    tovanel::registerAudioFormats(formats);
    const std::vector<SeedTrack> tracks = seedTracks();
    if (tracks.size() != 2)
    {
        std::cerr << "seedaudio: the embedded seed library does not hold two tracks\n";
        return 1;
    }
    for (const SeedTrack& track : tracks)
    {
        const juce::File file = folder.getChildFile(track.fileName);
        std::vector<float> decoded;
        if (!force && file.existsAsFile() && decode(formats, file, decoded) &&
            gridIsRight(measureGrid(decoded, track.params)))
        {
            std::cout << "seedaudio: " << file.getFullPathName() << " is up to date\n";
            continue;
        }
        if (!writeTrack(formats, track, file))
            return 1;
        std::cout << "seedaudio: wrote " << file.getFullPathName() << '\n';
    }
    return 0;
}
