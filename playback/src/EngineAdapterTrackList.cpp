#include "tovanel/AudioDecoding.h"
#include "tovanel/EngineAdapter.h"

#include "JsonFields.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace tovanel
{
namespace
{
using namespace jsonfields;

// The last component of a path written with either separator (a library may come from Windows).
std::string lastPathComponent(const std::string& path)
{
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A path from the library: absolute, or relative to the process's current directory (a bare file
// name for a track that came from the cloud).
juce::File fileFromPath(const std::string& path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile(juce::String::fromUTF8(path.c_str()));
}

std::string toStdString(const juce::String& text)
{
    return text.toStdString();
}

// The analysis a seed element describes, by the seed table; calibration and source stay default.
sarvel::TrackAnalysis analysisFromSeed(const sarvel::JsonValue& element, const std::string& path,
                                       double decodedSeconds)
{
    const auto get = [&element](const char* key) { return member(element, key); };
    sarvel::TrackAnalysis a;
    a.path = path;
    a.title = stringOrEmpty(get("title"));
    a.artist = stringOrEmpty(get("artist"));
    a.camelot = stringOrEmpty(get("camelot"));
    a.duration_s = numberOr(get("duration_s"), decodedSeconds);
    const sarvel::JsonValue* hasBpm = get("has_bpm");
    a.has_bpm = hasBpm != nullptr && hasBpm->type == sarvel::JsonValue::Bool ? hasBpm->boolean : true;
    a.bpm = numberOr(get("bpm"), 0.0);
    a.bpm_confidence = numberOr(get("bpm_confidence"), 0.0);
    a.first_beat_s = numberOr(get("first_beat_s"), 0.0);
    a.key_confidence = numberOr(get("key_confidence"), 0.0);
    a.energy = numberOr(get("energy"), 0.0);
    a.low_in = numberOr(get("low_in"), 0.0);
    a.low_out = numberOr(get("low_out"), 0.0);
    a.loudness_db = numberOr(get("loudness_db"), -99.0);
    a.mix_in_beat = integerOr(get("mix_in_beat"), 0);
    a.mix_out_beat = integerOr(get("mix_out_beat"), 0);
    a.analyser_version = integerOr(get("analyser_version"), 2);
    if (const sarvel::JsonValue* segments = get("segments");
        segments != nullptr && segments->type == sarvel::JsonValue::Array)
    {
        for (const sarvel::JsonValue& s : segments->items)
        {
            if (s.type != sarvel::JsonValue::Object)
                continue;
            sarvel::Segment segment;
            segment.kind = stringOrEmpty(member(s, "kind"));
            segment.start_beat = integerOr(member(s, "start_beat"), 0);
            segment.end_beat = integerOr(member(s, "end_beat"), 0);
            segment.energy = numberOr(member(s, "energy"), 0.0);
            a.segments.push_back(std::move(segment));
        }
    }
    return a;
}

// The record's shown fields from its analysis; durationSec is left alone.
void takeFieldsFromAnalysis(TrackRecord& record)
{
    const sarvel::TrackAnalysis& a = record.analysis;
    record.title = a.title;
    record.artist = a.artist;
    record.bpm = a.bpm;
    record.firstBeatSec = a.first_beat_s;
    record.camelot = a.camelot;
    record.energy = a.energy;
    record.loudnessDb = a.loudness_db;
    record.mixInBeat = a.mix_in_beat;
    record.mixOutBeat = a.mix_out_beat;
    record.measured = sarvel::hasMeasuredGrid(a);
}
} // namespace

juce::File EngineAdapter::libraryFile()
{
    return juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory)
        .getChildFile("Tovanel")
        .getChildFile("library.json");
}

TrackRecord EngineAdapter::recordFromEntry(const sarvel::TrackAnalysis& entry)
{
    TrackRecord record;
    record.analysis = entry;
    record.path = entry.path;
    record.fileName = lastPathComponent(entry.path);
    if (record.fileName.empty())
        record.fileName = lastPathComponent(entry.title);
    takeFieldsFromAnalysis(record);
    record.title = entry.title.empty() ? record.fileName : entry.title;
    record.durationSec = entry.duration_s;
    record.missing = !fileFromPath(entry.path).existsAsFile();
    return record;
}

bool EngineAdapter::loadLibrary(const juce::File& file)
{
    libraryPath = file;
    if (!library.load(toStdString(file.getFullPathName())))
        return false;

    std::vector<TrackRecord> list;
    for (const sarvel::TrackAnalysis* entry : library.entries())
        list.push_back(recordFromEntry(*entry));
    {
        std::lock_guard<std::mutex> lock(tracksMutex);
        tracks.swap(list);
        ++tracksVersion;
    }
    return true; // the old records (and their samples) go here, outside the lock
}

bool EngineAdapter::saveLibrary(const juce::File& file)
{
    libraryPath = file;
    file.getParentDirectory().createDirectory();
    return library.save(toStdString(file.getFullPathName()));
}

bool EngineAdapter::decodeToStereo44k(const juce::File& file, std::vector<float>& out, double& seconds,
                                      juce::String& error)
{
    std::lock_guard<std::mutex> lock(decodeMutex);
    return tovanel::decodeToStereo44k(formatManager, file, out, seconds, error);
}

bool EngineAdapter::importFile(const juce::File& file, juce::String& error)
{
    if (!file.existsAsFile())
    {
        error = "file not found: " + file.getFullPathName();
        return false;
    }
    const std::string name = toStdString(file.getFileName());
    const auto presentAndDecoded = [this, &name]
    {
        return std::any_of(tracks.begin(), tracks.end(),
                           [&name](const TrackRecord& r)
                           { return r.fileName == name && !r.missing && !r.samples.empty(); });
    };
    {
        std::lock_guard<std::mutex> lock(tracksMutex);
        if (presentAndDecoded())
            return true;
    }

    // Decoding takes long: the list stays unlocked meanwhile and is looked at again afterwards.
    std::vector<float> samples;
    double seconds = 0.0;
    if (!decodeToStereo44k(file, samples, seconds, error))
        return false;

    const std::string fullPath = toStdString(file.getFullPathName());
    TrackRecord record;
    record.analysis.path = fullPath;
    record.analysis.title = toStdString(file.getFileNameWithoutExtension());
    record.analysis.duration_s = seconds;
    record.analysis.source = "local";
    record.path = fullPath;
    record.fileName = name;
    record.title = record.analysis.title;
    record.durationSec = seconds;
    record.samples = std::move(samples);

    TrackRecord replaced; // destroyed outside the lock
    sarvel::TrackAnalysis analysis;
    {
        std::lock_guard<std::mutex> lock(tracksMutex);
        if (presentAndDecoded())
            return true; // the AutoDJ continuation decoded a record of this name meanwhile

        const auto old = std::find_if(tracks.begin(), tracks.end(),
                                      [&name](const TrackRecord& r)
                                      { return r.fileName == name && (r.missing || r.samples.empty()); });
        if (old != tracks.end())
        {
            record.analysis = old->analysis;
            record.analysis.path = fullPath;
            if (!old->title.empty())
                record.title = old->title;
            record.artist = old->artist;
            record.bpm = old->bpm;
            record.firstBeatSec = old->firstBeatSec;
            record.camelot = old->camelot;
            record.energy = old->energy;
            record.loudnessDb = old->loudnessDb;
            record.mixInBeat = old->mixInBeat;
            record.mixOutBeat = old->mixOutBeat;
            record.measured = old->measured;
            replaced = std::move(*old);
            tracks.erase(old);
        }
        analysis = record.analysis;
        tracks.push_back(std::move(record));
        ++tracksVersion;
    }
    library.upsert(analysis);
    return true;
}

int EngineAdapter::importSeedFeatures(const juce::String& json, const juce::File& folder)
{
    // The engine's reader: the framework's has undefined behaviour on long numbers and deep nesting.
    sarvel::JsonValue root;
    if (!parse(json.toStdString(), root) || root.type != sarvel::JsonValue::Array)
        return 0;

    int applied = 0;
    for (const sarvel::JsonValue& element : root.items)
    {
        const juce::String pathText = juce::String::fromUTF8(textForm(member(element, "path")).c_str());
        if (pathText.isEmpty())
            continue;
        const juce::File file = folder.getChildFile(pathText);
        if (!file.existsAsFile())
            continue;
        juce::String error;
        if (!importFile(file, error))
            continue;

        const std::string key = toStdString(pathText);
        sarvel::TrackAnalysis stored;
        {
            std::lock_guard<std::mutex> lock(tracksMutex);
            const auto record = std::find_if(tracks.begin(), tracks.end(),
                                             [&key](const TrackRecord& r) { return r.fileName == key; });
            if (record == tracks.end())
                continue; // "path" named a folder part too: the track keeps its default analysis
            record->analysis = analysisFromSeed(element, record->path, record->durationSec);
            takeFieldsFromAnalysis(*record);
            ++tracksVersion;
            stored = record->analysis;
        }
        library.upsert(stored);
        ++applied;
    }
    return applied;
}

void EngineAdapter::setTrackCalibration(int index, double firstBeatOffsetSec, double bpmScale, double nudgeMs,
                                        int downbeatBeat)
{
    sarvel::TrackAnalysis stored;
    {
        std::lock_guard<std::mutex> lock(tracksMutex);
        if (index < 0 || index >= static_cast<int>(tracks.size()))
            return;
        sarvel::Calibration& c = tracks[static_cast<std::size_t>(index)].analysis.calibration;
        c.manual = true;
        c.first_beat_offset_s = firstBeatOffsetSec;
        c.bpm_scale = bpmScale;
        c.nudge_ms = nudgeMs;
        c.downbeat_beat = downbeatBeat;
        ++tracksVersion;
        stored = tracks[static_cast<std::size_t>(index)].analysis;
    }
    library.upsert(stored);
    if (libraryPath.getFullPathName().isNotEmpty())
        saveLibrary(libraryPath);
    stopAndRebuild();
}
} // namespace tovanel
