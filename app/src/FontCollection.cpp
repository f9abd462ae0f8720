/*
 * Reads OpenType/TrueType fonts and TrueType collections (tag ttcf) to list each face's family
 * name and to copy one chosen face out as a standalone font. faceOffsets finds each face's table
 * directory, tableRecords reads and bounds-checks its tables, and familyOfFace decodes the name
 * table; extractFace reuses these to rebuild a single-face file. Reader's u16/u32 do no bounds
 * checks, so every read is guarded by has() first. findSystemFontFile separately locates a font
 * file by name among the system font folders.
 */
#include "tovanel/FontCollection.h"

#include <cstdint>
#include <vector>

namespace tovanel::FontCollection
{
namespace
{
// Big-endian reads that refuse to step outside the data.
struct Reader
{
    const std::uint8_t* data;
    std::size_t size;

    bool has(std::size_t offset, std::size_t length) const
    {
        // Written as length <= size - offset so that offset + length cannot overflow; offset <=
        // size is tested first so the subtraction cannot wrap.
        return offset <= size && length <= size - offset;
    }
    std::uint16_t u16(std::size_t at) const
    {
        return static_cast<std::uint16_t>((data[at] << 8) | data[at + 1]);
    }
    std::uint32_t u32(std::size_t at) const
    {
        return (std::uint32_t(data[at]) << 24) | (std::uint32_t(data[at + 1]) << 16) |
               (std::uint32_t(data[at + 2]) << 8) | std::uint32_t(data[at + 3]);
    }
};

struct TableRecord
{
    std::uint32_t tag, checksum, offset, length;
};

constexpr std::uint32_t tagOf(const char (&t)[5])
{
    return (std::uint32_t(std::uint8_t(t[0])) << 24) | (std::uint32_t(std::uint8_t(t[1])) << 16) |
           (std::uint32_t(std::uint8_t(t[2])) << 8) | std::uint32_t(std::uint8_t(t[3]));
}

// Offsets of the faces' table directories: one per face of a collection, or 0 for a plain font.
std::vector<std::size_t> faceOffsets(const Reader& r)
{
    std::vector<std::size_t> offsets;
    if (!r.has(0, 12))
        return offsets;
    if (r.u32(0) != tagOf("ttcf"))
    {
        offsets.push_back(0);
        return offsets;
    }
    // The collection header keeps the face count at byte 8 and the 4-byte face offsets from byte
    // 12; more than 4096 faces is treated as malformed and yields no faces.
    const std::uint32_t count = r.u32(8);
    if (count > 4096 || !r.has(12, std::size_t(count) * 4))
        return offsets;
    for (std::uint32_t i = 0; i < count; ++i)
        offsets.push_back(r.u32(12 + std::size_t(i) * 4));
    return offsets;
}

// The face's table records; empty when any of them lies outside the data.
std::vector<TableRecord> tableRecords(const Reader& r, std::size_t faceOffset)
{
    std::vector<TableRecord> records;
    if (!r.has(faceOffset, 12))
        return records;
    const std::uint16_t numTables = r.u16(faceOffset + 4);
    if (!r.has(faceOffset + 12, std::size_t(numTables) * 16))
        return records;
    for (std::uint16_t i = 0; i < numTables; ++i)
    {
        const std::size_t at = faceOffset + 12 + std::size_t(i) * 16;
        TableRecord t{r.u32(at), r.u32(at + 4), r.u32(at + 8), r.u32(at + 12)};
        // One out-of-range table discards the whole face, so callers may copy any returned table
        // without checking again.
        if (!r.has(t.offset, t.length))
            return {};
        records.push_back(t);
    }
    return records;
}

juce::String familyOfFace(const Reader& r, std::size_t faceOffset)
{
    for (const TableRecord& t : tableRecords(r, faceOffset))
    {
        if (t.tag != tagOf("name") || t.length < 6)
            continue;
        const std::size_t base = t.offset;
        // Name table header: record count at +2, offset of the string storage from the table start
        // at +4; the 12-byte records start at +6.
        const std::uint16_t count = r.u16(base + 2);
        const std::size_t strings = base + r.u16(base + 4);
        if (6 + std::size_t(count) * 12 > t.length)
            return {};
        juce::String windowsEnglish, windowsAny, mac;
        for (std::uint16_t i = 0; i < count; ++i)
        {
            const std::size_t rec = base + 6 + std::size_t(i) * 12;
            const std::uint16_t platform = r.u16(rec), encoding = r.u16(rec + 2), language = r.u16(rec + 4),
                                nameId = r.u16(rec + 6), length = r.u16(rec + 8), offset = r.u16(rec + 10);
            // Only name ID 1 (the family name) is used, and a string whose bytes fall outside the
            // data is skipped.
            if (nameId != 1 || !r.has(strings + offset, length))
                continue;
            const std::uint8_t* text = r.data + strings + offset;
            // Windows Unicode names are UTF-16 big-endian; the k + 1 < length test drops a
            // trailing odd byte, and each 16-bit unit is appended as one character.
            if (platform == 3 && (encoding == 1 || encoding == 10))
            {
                juce::String name;
                for (std::size_t k = 0; k + 1 < length; k += 2)
                    name += static_cast<juce::juce_wchar>((text[k] << 8) | text[k + 1]);
                if (language == 0x409 && windowsEnglish.isEmpty())
                    windowsEnglish = name;
                else if (windowsAny.isEmpty())
                    windowsAny = name;
            }
            else if (platform == 1 && encoding == 0 && mac.isEmpty())
            {
                mac = juce::String(reinterpret_cast<const char*>(text), length);
            }
        }
        // Preference: the US English Windows name, then the first other Windows name, then the Mac
        // Roman one; only the first usable name table is consulted.
        if (windowsEnglish.isNotEmpty())
            return windowsEnglish;
        return windowsAny.isNotEmpty() ? windowsAny : mac;
    }
    return {};
}

void put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v)
{
    out[at] = std::uint8_t(v >> 8);
    out[at + 1] = std::uint8_t(v);
}
void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out[at + std::size_t(i)] = std::uint8_t(v >> (24 - 8 * i));
}
} // namespace

juce::StringArray familyNames(const juce::MemoryBlock& fontData)
{
    const Reader r{static_cast<const std::uint8_t*>(fontData.getData()), fontData.getSize()};
    juce::StringArray names;
    // One entry per face, in collection order; a face without a readable family name adds an empty
    // string.
    for (std::size_t offset : faceOffsets(r))
        names.add(familyOfFace(r, offset));
    return names;
}

juce::MemoryBlock extractFace(const juce::MemoryBlock& fontData, const juce::String& family)
{
    const Reader r{static_cast<const std::uint8_t*>(fontData.getData()), fontData.getSize()};
    for (std::size_t faceOffset : faceOffsets(r))
    {
        if (familyOfFace(r, faceOffset) != family)
            continue;
        const std::vector<TableRecord> tables = tableRecords(r, faceOffset);
        if (tables.empty())
            return {};
        // Tables are packed back to back after the new directory, each padded to a multiple of 4:
        // two tables of lengths 5 and 8 give a 12 + 32 = 44 byte header, offsets 44 and 52, and 60
        // bytes in all.
        const std::size_t headerSize = 12 + tables.size() * 16;
        std::size_t total = headerSize;
        for (const TableRecord& t : tables)
            total += (std::size_t(t.length) + 3) & ~std::size_t(3);

        std::vector<std::uint8_t> out(total, 0);
        std::copy(r.data + faceOffset, r.data + faceOffset + 12, out.begin()); // version and search fields
        std::size_t next = headerSize;
        for (std::size_t i = 0; i < tables.size(); ++i)
        {
            const TableRecord& t = tables[i];
            const std::size_t rec = 12 + i * 16;
            put32(out, rec, t.tag);
            put32(out, rec + 4, t.checksum);
            // Offsets are rewritten for the new layout; tags, checksums and lengths are kept from
            // the source.
            put32(out, rec + 8, static_cast<std::uint32_t>(next));
            put32(out, rec + 12, t.length);
            std::copy(r.data + t.offset, r.data + t.offset + t.length, out.begin() + std::ptrdiff_t(next));
            next += (std::size_t(t.length) + 3) & ~std::size_t(3);
        }
        put16(out, 4, static_cast<std::uint32_t>(tables.size()));
        return juce::MemoryBlock(out.data(), out.size());
    }
    return {};
}

juce::File findSystemFontFile(const juce::String& fileName)
{
    // The known Noto folders are tried first. Otherwise a recursive search of /usr/share/fonts
    // takes the first match, and a default File means nothing was found.
    for (const char* folder : {"/usr/share/fonts/opentype/noto", "/usr/share/fonts/noto-cjk",
                               "/usr/share/fonts/google-noto-cjk", "/usr/share/fonts/truetype/noto"})
    {
        const juce::File candidate = juce::File(folder).getChildFile(fileName);
        if (candidate.existsAsFile())
            return candidate;
    }
    const juce::Array<juce::File> found =
        juce::File("/usr/share/fonts").findChildFiles(juce::File::findFiles, true, fileName);
    return found.isEmpty() ? juce::File() : found.getFirst();
}
} // namespace tovanel::FontCollection
