/*
 * Encodes interleaved float samples as a RIFF WAVE file with a 44-byte header, decodes such files
 * back into floats, and offers a helper that saves test audio into a folder named by an
 * environment variable. writeWav builds the whole file in memory with the little-endian put
 * helpers and writes it in one call. readWav loads the whole file, walks its chunks with the get
 * helpers up to the data chunk, and scales each PCM or float sample to float. Paths arrive as
 * UTF-8 strings and go through pathFromUtf8 before any file is opened.
 */
#include "testmusic/wav.h"

#include "testmusic/song.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace testmusic
{
namespace
{
namespace fs = std::filesystem;

// UTF-8 text to a path the platform's file API understands (wide on Windows).
fs::path pathFromUtf8(const std::string& utf8)
{
    return fs::u8path(utf8);
}

// Appends the low 16 bits of v low byte first, as WAVE requires on every host; putU32 writes the
// low half first for the same reason.
void putU16(std::string& out, uint32_t v)
{
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
}

void putU32(std::string& out, uint32_t v)
{
    putU16(out, v & 0xffff);
    putU16(out, v >> 16);
}

// The caller must guarantee two readable bytes at p (four for getU32); the value is assembled
// little-endian whatever the host byte order.
uint32_t getU16(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8);
}

uint32_t getU32(const unsigned char* p)
{
    return getU16(p) | (getU16(p + 2) << 16);
}

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xfffe;
} // namespace

// Returns false with a message in error and leaves the file untouched when the arguments are
// rejected or the audio would overflow the 32-bit size fields.
bool writeWav(const std::string& path, const std::vector<float>& interleaved, int channels, int sampleRate,
              WavFormat format, std::string& error)
{
    if (channels < 1 || channels > 0xffff || sampleRate < 1)
    {
        error = "writeWav: bad channel count or sample rate";
        return false;
    }
    const uint32_t bytesPerSample = format == WavFormat::pcm16 ? 2 : 4;
    // A trailing partial frame is dropped: 5 samples in stereo give 2 frames, so only 4 samples
    // are written.
    const uint64_t frames = interleaved.size() / static_cast<size_t>(channels);
    const uint64_t dataBytes = frames * static_cast<uint64_t>(channels) * bytesPerSample;
    // The RIFF size field holds 36 + dataBytes in 32 bits, so the data must leave room for the
    // header under 2^32.
    if (dataBytes > 0xffffffffull - 44)
    {
        error = "writeWav: too much audio for a WAV file";
        return false;
    }

    std::string bytes;
    bytes.reserve(44 + static_cast<size_t>(dataBytes));
    bytes += "RIFF";
    // The RIFF size counts everything after its own field: the 44-byte header minus the 8 bytes of
    // "RIFF" and the size itself.
    putU32(bytes, static_cast<uint32_t>(36 + dataBytes));
    bytes += "WAVEfmt ";
    putU32(bytes, 16);
    putU16(bytes, format == WavFormat::pcm16 ? kFormatPcm : kFormatFloat);
    putU16(bytes, static_cast<uint32_t>(channels));
    putU32(bytes, static_cast<uint32_t>(sampleRate));
    // Byte rate, then block align: 48000 Hz stereo float gives 48000 * 2 * 4 = 384000 bytes per
    // second and an 8-byte frame.
    putU32(bytes, static_cast<uint32_t>(sampleRate) * static_cast<uint32_t>(channels) * bytesPerSample);
    putU16(bytes, static_cast<uint32_t>(channels) * bytesPerSample);
    putU16(bytes, bytesPerSample * 8);
    bytes += "data";
    putU32(bytes, static_cast<uint32_t>(dataBytes));
    const size_t samples = static_cast<size_t>(frames) * static_cast<size_t>(channels);
    for (size_t i = 0; i < samples; ++i)
    {
        if (format == WavFormat::pcm16)
        {
            const float clamped = std::min(1.0f, std::max(-1.0f, interleaved[i]));
            // Scaling by 32768 maps -1.0 to -32768 exactly; +1.0 would give 32768, one past the
            // int16 range, so it is capped at 32767.
            const long v = std::min(32767L, std::lround(clamped * 32768.0f));
            putU16(bytes, static_cast<uint32_t>(static_cast<int16_t>(v)) & 0xffff);
        }
        else
        {
            uint32_t bits = 0;
            // The float's bit pattern is copied as is and written low byte first.
            std::memcpy(&bits, &interleaved[i], 4);
            putU32(bytes, bits);
        }
    }

    // The file is opened only after the bytes are built, and the truncating mode replaces any
    // older file.
    std::ofstream out(pathFromUtf8(path), std::ios::binary | std::ios::trunc);
    if (!out)
    {
        error = "writeWav: cannot open " + path;
        return false;
    }
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
    {
        error = "writeWav: cannot write " + path;
        return false;
    }
    return true;
}

// The whole file is read into memory first, so every offset below is checked against its size.
bool readWav(const std::string& path, WavAudio& audio, std::string& error)
{
    std::ifstream in(pathFromUtf8(path), std::ios::binary);
    if (!in)
    {
        error = "readWav: cannot open " + path;
        return false;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t size = bytes.size();
    if (size < 12 || std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVE", 4) != 0)
    {
        error = "readWav: not a RIFF WAVE file: " + path;
        return false;
    }

    uint32_t format = 0, channels = 0, rate = 0, bits = 0;
    bool haveFormat = false;
    const unsigned char* data = nullptr;
    size_t dataSize = 0;
    size_t pos = 12;
    // Chunks other than "fmt " and "data" are skipped. The loop stops at the data chunk, so a
    // format chunk that comes after the data is never seen and the file is rejected.
    while (pos + 8 <= size)
    {
        const unsigned char* chunk = p + pos;
        // The length is kept in 64 bits so that comparing it with the bytes that remain cannot
        // wrap.
        const uint64_t length = getU32(chunk + 4);
        const size_t available = size - (pos + 8);
        if (std::memcmp(chunk, "fmt ", 4) == 0)
        {
            if (length < 16 || length > available)
            {
                error = "readWav: broken format chunk: " + path;
                return false;
            }
            format = getU16(chunk + 8);
            channels = getU16(chunk + 10);
            rate = getU32(chunk + 12);
            bits = getU16(chunk + 22);
            if (format == kFormatExtensible && length >= 40)
                format = getU16(chunk + 8 + 24); // the sub-format GUID starts with the plain tag
            haveFormat = true;
        }
        else if (std::memcmp(chunk, "data", 4) == 0)
        {
            data = chunk + 8;
            // A writer that stopped early leaves a length past the end: keep what is there.
            dataSize = static_cast<size_t>(std::min<uint64_t>(length, available));
            break;
        }
        pos += 8 + static_cast<size_t>(length) + (length & 1); // chunks are padded to even sizes
    }
    if (!haveFormat || data == nullptr)
    {
        error = "readWav: no format or no data chunk: " + path;
        return false;
    }
    const bool isFloat = format == kFormatFloat && (bits == 32 || bits == 64);
    const bool isPcm = format == kFormatPcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
    if (channels < 1 || rate < 1 || (!isFloat && !isPcm))
    {
        error = "readWav: unsupported format (tag " + std::to_string(format) + ", " + std::to_string(bits) +
                " bits, " + std::to_string(channels) + " channels): " + path;
        return false;
    }

    const size_t width = bits / 8;
    // Only whole frames are kept: 10 data bytes of 16-bit stereo hold 10 / 4 = 2 frames, so 4
    // samples are read and 2 bytes dropped.
    const size_t count = dataSize / (width * channels) * channels;
    audio.sampleRate = static_cast<int>(rate);
    audio.channels = static_cast<int>(channels);
    audio.samples.resize(count);
    // Integer samples are divided by their magnitude at full scale. 8-bit PCM is unsigned, so 0
    // gives -1.0, 128 gives 0 and 255 gives about 0.992.
    for (size_t i = 0; i < count; ++i)
    {
        const unsigned char* s = data + i * width;
        float v = 0.0f;
        if (isFloat && bits == 32)
        {
            const uint32_t u = getU32(s);
            std::memcpy(&v, &u, 4);
        }
        else if (isFloat)
        {
            const uint64_t u = getU32(s) | (static_cast<uint64_t>(getU32(s + 4)) << 32);
            double d = 0.0;
            std::memcpy(&d, &u, 8);
            v = static_cast<float>(d);
        }
        else if (bits == 8)
            v = (static_cast<int>(s[0]) - 128) / 128.0f;
        else if (bits == 16)
            v = static_cast<int16_t>(getU16(s)) / 32768.0f;
        else if (bits == 24)
        {
            // The sign bit of the top byte is spread into the fourth byte: bytes 00 00 80 give
            // -8388608, which decodes to -1.0.
            const int32_t u =
                static_cast<int32_t>(s[0] | (s[1] << 8) | (s[2] << 16) | (s[2] & 0x80 ? 0xff000000u : 0));
            v = static_cast<float>(u / 8388608.0);
        }
        else
            v = static_cast<float>(static_cast<int32_t>(getU32(s)) / 2147483648.0);
        audio.samples[i] = v;
    }
    return true;
}

std::string testOutputFolder()
{
    // An unset variable yields an empty string, which callers take as "no output folder".
    const char* folder = std::getenv("TOVANEL_TEST_OUTPUT");
    return folder != nullptr ? std::string(folder) : std::string();
}

// Returns false without writing when no folder is set. Directories are created first, and an error
// there is only seen as writeWav failing to open the file; the audio is stored as 32-bit float
// with the song's channel count and rate.
bool dumpForListening(const std::string& fileName, const std::vector<float>& interleaved)
{
    const std::string folder = testOutputFolder();
    if (folder.empty())
        return false;
    std::error_code ec;
    fs::create_directories(pathFromUtf8(folder), ec);
    std::string error;
    return writeWav((pathFromUtf8(folder) / pathFromUtf8(fileName)).u8string(), interleaved, kChannels,
                    kSampleRate, WavFormat::float32, error);
}
} // namespace testmusic
