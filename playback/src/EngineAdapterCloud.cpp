/*
 * Converts the track library to and from a cloud JSON form and merges cloud records into the live
 * list. trackObject and calibrationObject build the objects that libraryToCloudJson writes out,
 * while tracksFromCloudJson reads each array element through readRecord and drops any whose name
 * is not a bare file name. mergeCloudTracks matches records by fileName. A matched local record
 * takes the cloud fields but keeps its path, samples, missing flag, engine index and the analysis
 * fields the cloud does not carry. Every added or updated analysis is upserted into the library
 * after the tracks lock is released.
 */
#include "tovanel/CloudLibrary.h"
#include "tovanel/EngineAdapter.h"
#include "tovanel/JsonSafety.h"
#include "tovanel/Utf8Text.h"

#include <algorithm>
#include <cmath>

namespace tovanel
{
namespace
{
juce::var text(const std::string& utf8)
{
    return textFromUtf8(utf8);
}

// JUCE writes a non-finite double as "inf" or "nan", which no JSON reader accepts.
juce::var number(double value)
{
    return std::isfinite(value) ? value : 0.0;
}

juce::var calibrationObject(const sarvel::Calibration& c)
{
    auto* object = new juce::DynamicObject();
    object->setProperty("manual", c.manual);
    object->setProperty("first_beat_offset_s", number(c.first_beat_offset_s));
    object->setProperty("bpm_scale", number(c.bpm_scale));
    object->setProperty("nudge_ms", number(c.nudge_ms));
    object->setProperty("downbeat_beat", c.downbeat_beat);
    return juce::var(object);
}

juce::var trackObject(const TrackRecord& r)
{
    auto* object = new juce::DynamicObject();
    object->setProperty("id", text(r.fileName));
    object->setProperty("kind", "local");
    object->setProperty("title", text(r.title));
    object->setProperty("artist", text(r.artist));
    object->setProperty("duration", number(r.durationSec));
    // An unmeasured tempo is sent as null; readRecord then reads it as 0, so measured comes back
    // false.
    object->setProperty("bpm", r.measured ? number(r.bpm) : juce::var());
    object->setProperty("firstBeat", number(r.firstBeatSec));
    object->setProperty("camelot", text(r.camelot));
    object->setProperty("loudDb", number(r.loudnessDb));
    object->setProperty("mixIn", r.mixInBeat);
    object->setProperty("mixOut", r.mixOutBeat);
    object->setProperty("fileName", text(r.fileName));
    object->setProperty("calibration", calibrationObject(r.analysis.calibration));
    return juce::var(object);
}

// A member that must hold a fraction or a 32-bit integer.
double cloudNumber(const juce::var& v, double fallback)
{
    // Only an int or double var counts, so a tempo sent as the text "120" or as a bool yields the
    // fallback.
    return (v.isDouble() || v.isInt()) ? static_cast<double>(v) : fallback;
}

int cloudInteger(const juce::var& v, int fallback)
{
    // A value parsed as a double, such as 16.5, is not an int here and gives the fallback rather
    // than being truncated.
    return v.isInt() ? static_cast<int>(v) : fallback;
}

bool readRecord(const juce::var& element, TrackRecord& r)
{
    const juce::DynamicObject* object = element.getDynamicObject();
    if (object == nullptr)
        return false;
    const auto get = [object](const char* key) { return object->getProperty(juce::Identifier(key)); };

    r.fileName = outsideText(get("fileName"));
    // The id stands in only when fileName is empty and id is a string; a numeric id leaves the
    // name empty and the record is rejected.
    if (r.fileName.empty() && get("id").isString())
        r.fileName = outsideText(get("id"));
    // A rejected record is left half filled, but the caller discards it.
    if (!isBareFileName(r.fileName))
        return false;

    r.path.clear();
    r.title = outsideText(get("title"));
    r.artist = outsideText(get("artist"));
    r.camelot = outsideText(get("camelot"));
    r.durationSec = cloudNumber(get("duration"), 0.0);
    r.bpm = cloudNumber(get("bpm"), 0.0);
    r.firstBeatSec = cloudNumber(get("firstBeat"), 0.0);
    r.loudnessDb = cloudNumber(get("loudDb"), -99.0);
    r.mixInBeat = cloudInteger(get("mixIn"), 0);
    r.mixOutBeat = cloudInteger(get("mixOut"), 0);
    r.energy = 0.0;
    // A positive tempo is the only sign of a measurement, so a bpm of 0 or a missing bpm marks the
    // record unmeasured.
    r.measured = r.bpm > 0.0;
    // A cloud record has no local file yet, so it starts missing with no path and engine index -1.
    r.missing = true;
    r.engineIndex = -1;

    sarvel::TrackAnalysis& a = r.analysis;
    a = sarvel::TrackAnalysis();
    a.path = r.fileName;
    a.title = r.title;
    a.artist = r.artist;
    a.camelot = r.camelot;
    a.bpm = r.bpm;
    a.loudness_db = r.loudnessDb;
    a.mix_in_beat = r.mixInBeat;
    a.mix_out_beat = r.mixOutBeat;
    a.duration_s = r.durationSec;
    a.first_beat_s = r.firstBeatSec;
    a.has_bpm = r.measured;
    // keepLocalAnalysis compares against this: a local analysis with a higher version replaces 2
    // only when the record is measured.
    a.analyser_version = r.measured ? 2 : 0;
    a.source = "local";
    if (const juce::DynamicObject* c = get("calibration").getDynamicObject())
    {
        const juce::var manual = c->getProperty("manual");
        // Only a JSON boolean true counts, so 1 or the string "true" reads as not manual.
        a.calibration.manual = manual.isBool() && static_cast<bool>(manual);
        a.calibration.first_beat_offset_s = cloudNumber(c->getProperty("first_beat_offset_s"), 0.0);
        // The scale defaults to 1.0, not 0, so an absent member leaves the tempo unscaled.
        a.calibration.bpm_scale = cloudNumber(c->getProperty("bpm_scale"), 1.0);
        a.calibration.nudge_ms = cloudNumber(c->getProperty("nudge_ms"), 0.0);
        a.calibration.downbeat_beat = cloudInteger(c->getProperty("downbeat_beat"), 0);
    }
    return true;
}

// What the cloud form does not carry is the local analysis' own: the merge keeps it. A manual
// calibration made here also stands unless the cloud brings a manual one of its own.
void keepLocalAnalysis(const sarvel::TrackAnalysis& local, TrackRecord& merged)
{
    sarvel::TrackAnalysis& a = merged.analysis;
    a.bpm_confidence = local.bpm_confidence;
    a.key_confidence = local.key_confidence;
    a.energy = local.energy;
    a.segments = local.segments;
    a.low_in = local.low_in;
    a.low_out = local.low_out;
    // For example a local version 3 against the cloud's 2 keeps 3, but an unmeasured cloud record
    // stays at 0.
    if (merged.measured && local.analyser_version > a.analyser_version)
        a.analyser_version = local.analyser_version;
    if (local.calibration.manual && !a.calibration.manual)
        a.calibration = local.calibration;
    // The cloud form always reads energy as 0, so the record's energy comes from the kept local
    // analysis.
    merged.energy = a.energy;
}
} // namespace

bool isBareFileName(const std::string& name)
{
    // "song.mp3" passes; "", ".", "..", "a/b.mp3", "a\\b.mp3" and any name with a control byte are
    // refused.
    if (name.empty() || name == "." || name == "..")
        return false;
    return std::none_of(name.begin(), name.end(),
                        [](char c)
                        {
                            const auto u = static_cast<unsigned char>(c);
                            return c == '/' || c == '\\' || u < 0x20 || u == 0x7f;
                        });
}

std::vector<TrackRecord> tracksFromCloudJson(const juce::String& body, juce::int64& updatedAt)
{
    // Reset first, so unparseable text or a non-object root reports 0 with an empty list.
    updatedAt = 0;
    std::vector<TrackRecord> records;
    const juce::var root = parseOutsideJson(body);
    const juce::DynamicObject* object = root.getDynamicObject();
    if (object == nullptr)
        return records;
    updatedAt = jsonInt64(object->getProperty("updatedAt"));
    // A missing or non-array "tracks" member gives an empty list but keeps the updatedAt already
    // read.
    if (const juce::Array<juce::var>* tracks = object->getProperty("tracks").getArray())
    {
        records.reserve(static_cast<std::size_t>(tracks->size()));
        for (const juce::var& element : *tracks)
        {
            TrackRecord record;
            if (readRecord(element, record))
                records.push_back(std::move(record));
        }
    }
    return records;
}

juce::String EngineAdapter::libraryToCloudJson() const
{
    juce::Array<juce::var> list;
    {
        const auto lock = lockTracks();
        // The objects are built under the lock; turning them into text happens after it is
        // released.
        list.ensureStorageAllocated(static_cast<int>(tracks.size()));
        for (const TrackRecord& r : tracks)
            list.add(trackObject(r));
    }
    auto* root = new juce::DynamicObject();
    root->setProperty("tracks", list);
    // Playlists are always sent as an empty array.
    root->setProperty("playlists", juce::Array<juce::var>());
    return writeJsonText(juce::var(root), false);
}

std::pair<int, int> EngineAdapter::mergeCloudTracks(const std::vector<TrackRecord>& cloudTracks)
{
    int added = 0;
    int updated = 0;
    std::vector<sarvel::TrackAnalysis> toStore;
    {
        std::lock_guard<std::mutex> lock(tracksMutex);
        for (const TrackRecord& cloud : cloudTracks)
        {
            // The name becomes a library path: a record that could name another folder stays out.
            if (!isBareFileName(cloud.fileName))
                continue;
            // If the cloud list repeats a name, the later occurrence finds the record the earlier
            // one added or updated and counts as updated.
            const auto local =
                std::find_if(tracks.begin(), tracks.end(),
                             [&cloud](const TrackRecord& r) { return r.fileName == cloud.fileName; });
            if (local != tracks.end())
            {
                // These local-only fields are saved before the whole record is overwritten by the
                // cloud copy; the samples are moved rather than copied.
                const std::string keptPath = local->path;
                auto keptSamples = std::move(local->samples);
                const bool keptMissing = local->missing;
                // AutoDJ finds the current track by its engine index: it stays until the rebuild.
                const int keptEngineIndex = local->engineIndex;
                const sarvel::TrackAnalysis localAnalysis = std::move(local->analysis);

                *local = cloud;
                local->path = keptPath;
                local->samples = std::move(keptSamples);
                local->missing = keptMissing;
                local->engineIndex = keptEngineIndex;
                // With no local path the analysis keeps the bare file name readRecord gave it.
                if (!keptPath.empty())
                    local->analysis.path = keptPath;
                keepLocalAnalysis(localAnalysis, *local);
                toStore.push_back(local->analysis);
                ++updated;
            }
            else
            {
                TrackRecord record = cloud;
                record.path.clear();
                record.missing = true;
                record.samples = {};
                record.engineIndex = -1;
                record.analysis.path = record.fileName;
                toStore.push_back(record.analysis);
                tracks.push_back(std::move(record));
                ++added;
            }
        }
        // The version changes only when something was merged, so a running AutoDJ rebuild that
        // compares tracksVersion starts over instead of swapping in a list built from the old one.
        if (added + updated > 0)
            ++tracksVersion;
    }
    // The upserts work on copies collected under the lock, so the library is written without
    // holding tracksMutex.
    for (const sarvel::TrackAnalysis& analysis : toStore)
        library.upsert(analysis);
    return {added, updated};
}
} // namespace tovanel
