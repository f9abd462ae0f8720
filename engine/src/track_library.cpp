#include "sarvel/track_library.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace sarvel
{
namespace
{
namespace fs = std::filesystem;

// Paths arrive as UTF-8; u8path keeps them so on platforms whose narrow encoding differs.
fs::path fromUtf8(const std::string& text)
{
    return fs::u8path(text);
}

// Puts the file's content on the disk before it replaces the old one, so a power cut cannot leave
// an empty file under the old name. Best effort: without it the save is still safe against the
// program dying half-way, only not against a power cut.
void syncFileToDisk(const fs::path& file)
{
#if defined(__unix__) || defined(__APPLE__)
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd >= 0)
    {
        ::fsync(fd);
        ::close(fd);
    }
#else
    (void)file;
#endif
}

void removeQuietly(const fs::path& file)
{
    std::error_code ignored;
    fs::remove(file, ignored);
}

bool isManual(const TrackAnalysis& record)
{
    return record.calibration.manual;
}
} // namespace

bool TrackLibrary::load(const std::string& filePath)
{
    std::ifstream in(fromUtf8(filePath), std::ios::in);
    if (!in.is_open())
    {
        // A first start has no file yet.
        records.clear();
        path = filePath;
        return true;
    }

    std::string text;
    char block[8192];
    while (true)
    {
        in.read(block, sizeof block);
        const std::streamsize got = in.gcount();
        if (got <= 0)
            break;
        text.append(block, static_cast<std::size_t>(got));
        if (!in)
            break;
    }
    in.close();

    JsonValue root;
    std::string error;
    if (!parseJson(text, root, error) || root.type != JsonValue::Array)
        return false;

    std::vector<TrackAnalysis> kept;
    kept.reserve(root.items.size());
    for (const JsonValue& item : root.items)
    {
        TrackAnalysis record;
        if (analysisFromJson(item, record))
            kept.push_back(std::move(record));
    }
    records = std::move(kept);
    path = filePath;
    return true;
}

bool TrackLibrary::save(const std::string& filePath) const
{
    if (filePath.empty())
        return false;

    std::vector<JsonValue> items;
    items.reserve(records.size());
    for (const TrackAnalysis& record : records)
        items.push_back(analysisToJson(record));
    std::string text = writeJson(JsonValue(std::move(items)), 2);
    text.push_back('\n');

    const fs::path target = fromUtf8(filePath);
    fs::path temporary = target;
    temporary += ".tmp";

    {
        // Text mode on purpose: on Windows the file gets CR LF line ends, which the reader skips.
        std::ofstream out(temporary, std::ios::out | std::ios::trunc);
        if (!out.is_open())
            return false;
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.flush();
        out.close();
        if (out.fail())
        {
            removeQuietly(temporary);
            return false;
        }
    }
    syncFileToDisk(temporary);

    std::error_code renameError;
    fs::rename(temporary, target, renameError);
    if (renameError)
    {
        removeQuietly(temporary);
        return false;
    }
    return true;
}

void TrackLibrary::upsert(const TrackAnalysis& record)
{
    TrackAnalysis* stored = findByPath(record.path);
    if (stored == nullptr)
    {
        records.push_back(record);
        return;
    }
    if (isManual(*stored) && !isManual(record))
    {
        // A re-import must not throw away the grid the user calibrated by hand.
        TrackAnalysis merged = record;
        merged.bpm = stored->bpm;
        merged.bpm_confidence = stored->bpm_confidence;
        merged.first_beat_s = stored->first_beat_s;
        merged.mix_in_beat = stored->mix_in_beat;
        merged.mix_out_beat = stored->mix_out_beat;
        merged.calibration = stored->calibration;
        *stored = std::move(merged);
        return;
    }
    *stored = record;
}

std::vector<TrackAnalysis*> TrackLibrary::entries()
{
    std::vector<TrackAnalysis*> result;
    result.reserve(records.size());
    for (TrackAnalysis& record : records)
        result.push_back(&record);
    return result;
}

std::vector<const TrackAnalysis*> TrackLibrary::entries() const
{
    std::vector<const TrackAnalysis*> result;
    result.reserve(records.size());
    for (const TrackAnalysis& record : records)
        result.push_back(&record);
    return result;
}

TrackAnalysis* TrackLibrary::findByPath(const std::string& recordPath)
{
    for (TrackAnalysis& record : records)
        if (record.path == recordPath)
            return &record;
    return nullptr;
}

const TrackAnalysis* TrackLibrary::findByPath(const std::string& recordPath) const
{
    for (const TrackAnalysis& record : records)
        if (record.path == recordPath)
            return &record;
    return nullptr;
}

std::vector<TrackAnalysis*> TrackLibrary::unmeasuredEntries()
{
    std::vector<TrackAnalysis*> result;
    for (TrackAnalysis& record : records)
        if (!hasMeasuredGrid(record))
            result.push_back(&record);
    return result;
}

std::vector<const TrackAnalysis*> TrackLibrary::unmeasuredEntries() const
{
    std::vector<const TrackAnalysis*> result;
    for (const TrackAnalysis& record : records)
        if (!hasMeasuredGrid(record))
            result.push_back(&record);
    return result;
}
} // namespace sarvel
