#include "tovanel/AudioDecoding.h"
#include "tovanel/DecodePool.h"
#include "tovanel/EngineAdapter.h"
#include "tovanel/Utf8Text.h"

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

std::string toStdString(const juce::String& text)
{
    return text.toStdString();
}

// A seed element's "path" as text; empty (the element is skipped) when it has none, or when it is not
// well-formed UTF-8: such a name can only be looked for under a replaced name, which may be another
// file's.
juce::String seedPathText(const sarvel::JsonValue& element)
{
    const std::string path = textForm(member(element, "path"));
    return isWellFormedUtf8(path) ? textFromUtf8(path) : juce::String();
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

juce::File EngineAdapter::localFile(const std::string& path)
{
    // JUCE can reach no file whose name is not well-formed UTF-8, and the name with U+FFFD in its
    // place could be another file's.
    if (!isWellFormedUtf8(path))
        return {};
    return juce::File::getCurrentWorkingDirectory().getChildFile(textFromUtf8(path));
}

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
    record.missing = !localFile(entry.path).existsAsFile();
    return record;
}

bool EngineAdapter::loadLibrary(const juce::File& file)
{
    // A file that is there but cannot be read does not become the library's file: a calibration
    // saved later would write over what the user may still recover.
    if (!library.load(toStdString(file.getFullPathName())))
        return false;
    libraryPath = file;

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

namespace
{
// A decoded record of this file name is in the list: importing it again changes nothing.
bool presentAndDecoded(const std::vector<TrackRecord>& list, const std::string& name)
{
    return std::any_of(list.begin(), list.end(),
                       [&name](const TrackRecord& r)
                       { return r.fileName == name && !r.missing && !r.samples.empty(); });
}
} // namespace

bool EngineAdapter::addImported(const juce::File& file, sarvel::SampleBuffer&& samples, double seconds,
                                sarvel::TrackAnalysis& stored)
{
    const std::string name = toStdString(file.getFileName());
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
    {
        std::lock_guard<std::mutex> lock(tracksMutex);
        if (presentAndDecoded(tracks, name))
            return false; // decoded meanwhile (the AutoDJ continuation, or an earlier file of the batch)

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
            // The library knew the track under its old path (a track from the cloud: its file
            // name); it is the same track, now under this file's path, not a second one.
            if (old->analysis.path != fullPath)
                if (sarvel::TrackAnalysis* entry = library.findByPath(old->analysis.path))
                    entry->path = fullPath;
            replaced = std::move(*old);
            tracks.erase(old);
        }
        stored = record.analysis;
        tracks.push_back(std::move(record));
        ++tracksVersion;
    }
    return true;
}

bool EngineAdapter::importFile(const juce::File& file, juce::String& error)
{
    if (!file.existsAsFile())
    {
        error = "file not found: " + file.getFullPathName();
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(tracksMutex);
        if (presentAndDecoded(tracks, toStdString(file.getFileName())))
            return true;
    }

    // Decoding takes long: the list stays unlocked meanwhile and is looked at again afterwards.
    std::vector<float> samples;
    double seconds = 0.0;
    if (!decodeToStereo44k(file, samples, seconds, error))
        return false;
    sarvel::TrackAnalysis stored;
    if (addImported(file, std::move(samples), seconds, stored))
        library.upsert(stored);
    return true;
}

bool EngineAdapter::applySeed(const sarvel::JsonValue& element, const juce::String& pathText,
                              sarvel::TrackAnalysis& stored)
{
    const std::string key = toStdString(pathText);
    std::lock_guard<std::mutex> lock(tracksMutex);
    const auto record = std::find_if(tracks.begin(), tracks.end(),
                                     [&key](const TrackRecord& r) { return r.fileName == key; });
    if (record == tracks.end())
        return false; // "path" named a folder part too: the track keeps its default analysis
    record->analysis = analysisFromSeed(element, record->path, record->durationSec);
    takeFieldsFromAnalysis(*record);
    ++tracksVersion;
    stored = record->analysis;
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
        const juce::String pathText = seedPathText(element);
        if (pathText.isEmpty())
            continue;
        const juce::File file = folder.getChildFile(pathText);
        if (!file.existsAsFile())
            continue;
        juce::String error;
        if (!importFile(file, error))
            continue;
        sarvel::TrackAnalysis stored;
        if (!applySeed(element, pathText, stored))
            continue;
        library.upsert(stored);
        ++applied;
    }
    return applied;
}

namespace
{
// One file of a background import: what to do with it, in the batch's order.
struct ImportItem
{
    juce::File file;
    bool exists = false;
    sarvel::JsonValue seed; // the seed element (seed import only)
    juce::String seedKey; // its "path" text
};
} // namespace

void EngineAdapter::importFiles(const std::vector<juce::File>& files,
                                std::function<void(int, juce::String)> done)
{
    std::vector<ImportItem> items;
    for (const juce::File& f : files)
        items.push_back({f, f.existsAsFile(), sarvel::JsonValue(), juce::String()});
    backgroundJobs.fetch_add(1);
    post(
        [this, items = std::move(items), done = std::move(done)]() mutable
        {
            // Files whose name is already decoded in the list are not decoded again.
            std::vector<std::size_t> decodeAt;
            std::vector<juce::File> toDecode;
            {
                const auto lock = lockTracks();
                for (std::size_t i = 0; i < items.size(); ++i)
                    if (items[i].exists &&
                        !presentAndDecoded(tracks, toStdString(items[i].file.getFileName())))
                    {
                        decodeAt.push_back(i);
                        toDecode.push_back(items[i].file);
                    }
            }
            std::vector<DecodedFile> results(items.size());
            std::vector<bool> decoded(items.size(), false);
            auto stored = std::make_shared<std::vector<sarvel::TrackAnalysis>>();
            int inList = 0;
            juce::String lastError;
            std::size_t next = 0; // items settled so far, in order
            const auto settle = [&](std::size_t upTo)
            {
                for (; next < upTo; ++next)
                {
                    const ImportItem& item = items[next];
                    if (!item.exists)
                    {
                        lastError = "file not found: " + item.file.getFullPathName();
                        continue;
                    }
                    if (!decoded[next])
                    {
                        ++inList; // present and decoded already
                        continue;
                    }
                    DecodedFile& r = results[next];
                    if (!r.ok)
                    {
                        lastError = r.error;
                        continue;
                    }
                    sarvel::TrackAnalysis analysis;
                    if (addImported(item.file, std::move(r.samples), r.seconds, analysis))
                        stored->push_back(analysis);
                    ++inList;
                }
            };
            decodeInOrder(
                formatManager, toDecode, decodeThreadCount(),
                [&](std::size_t k, DecodedFile&& result)
                {
                    const std::size_t at = decodeAt[k];
                    results[at] = std::move(result);
                    decoded[at] = true;
                    settle(at + 1);
                    return true;
                },
                &shuttingDown);
            if (shuttingDown.load())
                return;
            settle(items.size());
            onMessageThread(
                [this, stored, inList, lastError, done]
                {
                    for (const sarvel::TrackAnalysis& a : *stored)
                        library.upsert(a);
                    if (done)
                        done(inList, lastError);
                });
        });
}

void EngineAdapter::importSeedFeatures(const juce::String& json, const juce::File& folder,
                                       std::function<void(int)> done)
{
    std::vector<ImportItem> items;
    // The engine's reader: the framework's has undefined behaviour on long numbers and deep nesting.
    sarvel::JsonValue root;
    if (parse(json.toStdString(), root) && root.type == sarvel::JsonValue::Array)
        for (const sarvel::JsonValue& element : root.items)
        {
            const juce::String pathText = seedPathText(element);
            if (pathText.isEmpty())
                continue;
            const juce::File file = folder.getChildFile(pathText);
            if (file.existsAsFile())
                items.push_back({file, true, element, pathText});
        }
    backgroundJobs.fetch_add(1);
    post(
        [this, items = std::move(items), done = std::move(done)]() mutable
        {
            std::vector<juce::File> files;
            for (const ImportItem& item : items)
                files.push_back(item.file);
            auto stored = std::make_shared<std::vector<sarvel::TrackAnalysis>>();
            int applied = 0;
            // Every file is decoded ahead on the pool; one whose name is decoded in the list by the
            // time its turn comes is not added again, as importFile would not.
            decodeInOrder(
                formatManager, files, decodeThreadCount(),
                [&](std::size_t i, DecodedFile&& result)
                {
                    const ImportItem& item = items[i];
                    bool inList = false;
                    {
                        const auto lock = lockTracks();
                        inList = presentAndDecoded(tracks, toStdString(item.file.getFileName()));
                    }
                    if (!inList)
                    {
                        if (!result.ok)
                            return true;
                        sarvel::TrackAnalysis analysis;
                        if (addImported(item.file, std::move(result.samples), result.seconds, analysis))
                            stored->push_back(analysis);
                    }
                    sarvel::TrackAnalysis analysis;
                    if (applySeed(item.seed, item.seedKey, analysis))
                    {
                        stored->push_back(analysis);
                        ++applied;
                    }
                    return true;
                },
                &shuttingDown);
            if (shuttingDown.load())
                return;
            onMessageThread(
                [this, stored, applied, done]
                {
                    for (const sarvel::TrackAnalysis& a : *stored)
                        library.upsert(a);
                    if (done)
                        done(applied);
                });
        });
}

bool EngineAdapter::setTrackCalibration(int index, double firstBeatOffsetSec, double bpmScale, double nudgeMs,
                                        int downbeatBeat)
{
    sarvel::TrackAnalysis stored;
    {
        std::lock_guard<std::mutex> lock(tracksMutex);
        if (index < 0 || index >= static_cast<int>(tracks.size()))
            return true;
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
    const bool saved = libraryPath.getFullPathName().isEmpty() || saveLibrary(libraryPath);
    stopAndRebuild();
    return saved;
}
} // namespace tovanel
