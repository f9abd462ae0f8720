#pragma once

// The cloud library: the track list as the sync service stores it. EngineAdapter writes it
// (libraryToCloudJson) and merges what is read here (mergeCloudTracks).

#include "tovanel/TrackRecord.h"

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

namespace tovanel
{
/** A file name that may become a local path: not empty, no folder separator of either system, not
    "." or "..", no control character. A cloud record whose name fails this is never taken in. */
bool isBareFileName(const std::string& name);

/** Reads a pulled cloud library: one TrackRecord per element of "tracks" that is an object with a
    bare file name ("fileName", else "id" when that is a string); other elements are skipped. Each
    record is known only from the cloud: empty path, missing, no samples, engine index -1, measured
    exactly when its BPM is above 0, analysis filled from it (analyser version 2 when measured, else
    0) with the calibration it carries. `updatedAt` receives the document's "updatedAt" (0 when
    absent). Text that is not a JSON object, or is nested too deep, gives no records. Any thread. */
std::vector<TrackRecord> tracksFromCloudJson(const juce::String& text, juce::int64& updatedAt);
} // namespace tovanel
