#include "sarvel/track_library.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#if defined(__unix__) || defined(__APPLE__)
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#define SARVEL_POSIX_FILES 1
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

void removeQuietly(const fs::path& file)
{
    std::error_code ignored;
    fs::remove(file, ignored);
}

bool isManual(const TrackAnalysis& record)
{
    return record.calibration.manual;
}

enum class ReadResult
{
    read,
    absent,
    unreadable
};

// The whole file in 8192-byte blocks. Only a file that does not exist is absent; one that exists
// and cannot be opened or read (permissions, no free descriptors, an I/O error, not a regular
// file) is unreadable, so the caller never takes it for an empty library.
ReadResult readWholeFile(const std::string& filePath, std::string& text)
{
#if defined(SARVEL_POSIX_FILES)
    // Non-blocking, so that a FIFO under the name cannot hold the open for ever.
    const int fd = ::open(fromUtf8(filePath).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? ReadResult::absent : ReadResult::unreadable;
    struct stat info
    {
    };
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    {
        ::close(fd);
        return ReadResult::unreadable;
    }
    char block[8192];
    while (true)
    {
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
        {
            ::close(fd);
            return ReadResult::unreadable;
        }
        if (got == 0)
            break;
        text.append(block, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return ReadResult::read;
#else
    std::error_code ignored;
    const fs::path file = fromUtf8(filePath);
    if (!fs::exists(fs::symlink_status(file, ignored)))
        return ReadResult::absent;
    if (!fs::is_regular_file(file, ignored))
        return ReadResult::unreadable;
    std::ifstream in(file, std::ios::in);
    if (!in.is_open())
        return ReadResult::unreadable;
    char block[8192];
    while (in.read(block, sizeof block) || in.gcount() > 0)
        text.append(block, static_cast<std::size_t>(in.gcount()));
    return in.bad() ? ReadResult::unreadable : ReadResult::read;
#endif
}

// Where a save must write: through symbolic links to the file they name, so that a linked library
// stays linked and the new text lands next to its real file.
fs::path saveTarget(const fs::path& given)
{
    fs::path target = given;
    std::error_code error;
    for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(target, error)); ++hops)
    {
        const fs::path next = fs::read_symlink(target, error);
        if (error)
            break;
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
    return target;
}
} // namespace

bool TrackLibrary::load(const std::string& filePath)
{
    std::string text;
    switch (readWholeFile(filePath, text))
    {
    case ReadResult::absent:
        // A first start has no file yet.
        records.clear();
        path = filePath;
        return true;
    case ReadResult::unreadable:
        return false;
    case ReadResult::read:
        break;
    }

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

    const fs::path target = saveTarget(fromUtf8(filePath));
#if defined(SARVEL_POSIX_FILES)
    // A name of its own in the target's folder, so that two programs saving at once never write
    // into each other's temporary file; each rename then puts one whole file in place.
    std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(&pattern[0]);
    if (fd < 0)
        return false;
    const fs::path temporary = pattern;
    {
        // The new file keeps the mode of the one it replaces (mkstemp makes it private).
        struct stat old
        {
        };
        ::fchmod(fd, ::stat(target.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644);
        bool written = true;
        for (std::size_t done = 0; done < text.size() && written;)
        {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            written = n > 0;
            if (written)
                done += static_cast<std::size_t>(n);
        }
        if (::fsync(fd) != 0)
            written = false;
        if (::close(fd) != 0 || !written)
        {
            removeQuietly(temporary);
            return false;
        }
    }
#else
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
#endif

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
