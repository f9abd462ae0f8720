#pragma once

#include "sarvel/track_analysis.h"

#include <string>
#include <vector>

namespace sarvel
{
// The persisted list of analysis records, one per `path` (compared byte for byte), stored as
// "library.json": a JSON array of the records' objects, indented by two spaces, ending in a line
// feed. Not thread safe: used by one thread at a time. Pointers handed out point into `records`
// and stay valid until the library next changes. Paths are UTF-8.
class TrackLibrary
{
  public:
    // In file order, then in order of addition.
    std::vector<TrackAnalysis> records;
    // The path given to the last load that succeeded.
    std::string path;

    // Replaces the records with those of the file. Only a file that does not exist counts as an
    // empty library (true); one that exists but cannot be opened or read (permissions, no free
    // descriptors, an I/O error, not a regular file) and a text that is not a JSON array answer
    // false and change nothing. Elements that are not objects with a non-empty "path" are dropped.
    bool load(const std::string& filePath);

    // Writes every record to the file. The text goes to a temporary file of a unique name in the
    // same folder that then replaces the old file, so an interrupted or failed save never leaves a
    // partial file and two programs saving at once never mix their texts; false when anything
    // fails, and the old file is then left as it was. A path that is a symbolic link is followed:
    // the file it names is replaced and the link stays.
    bool save(const std::string& filePath) const;

    // Adds the record, or replaces the first one with its path in place. An incoming record without
    // a manual calibration keeps the stored grid (bpm, bpm_confidence, first_beat_s, mix-in and
    // mix-out beats and the whole calibration) of a manually calibrated one. Never saves.
    void upsert(const TrackAnalysis& record);

    // Every record, in order.
    std::vector<TrackAnalysis*> entries();
    std::vector<const TrackAnalysis*> entries() const;

    // The first record with this path, or null.
    TrackAnalysis* findByPath(const std::string& recordPath);
    const TrackAnalysis* findByPath(const std::string& recordPath) const;

    // Every record without a measured beat grid, in order.
    std::vector<TrackAnalysis*> unmeasuredEntries();
    std::vector<const TrackAnalysis*> unmeasuredEntries() const;
};
} // namespace sarvel
