#include "tovanel/AudioDecoding.h"

#include "tovanel/FfmpegAudioFormat.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovanel
{
namespace
{
constexpr double outputRate = 44100.0;
constexpr int blockFrames = 1024;
constexpr juce::int64 tailFrames = 64;
// The engine counts a track's frames in an int: nothing longer can be played, so no decode goes past it.
constexpr juce::int64 maxOutputFrames = INT_MAX;
// Rates a real file can have; a header outside them is damaged (and would make the frame counts absurd).
constexpr double minSourceRate = 1000.0;
constexpr double maxSourceRate = 1000000.0;
// JUCE's PCM readers copy through a fixed buffer of 5,760 bytes and never advance when one frame is
// larger; 64 channels of 64 bits stay well below that.
constexpr unsigned maxChannels = 64;
constexpr unsigned maxBitsPerSample = 64;

// ceil(length × 44,100 / rate), range-checked: at most maxOutputFrames. In integers when the rate is
// whole (as every real file's is), so that a length that converts exactly is not pushed one frame up.
juce::int64 framesAt44k(juce::int64 length, double sourceRate)
{
    if (length <= 0)
        return 0;
    const auto wholeRate = static_cast<juce::int64>(sourceRate); // sourceRate is within the checked range
    if (static_cast<double>(wholeRate) == sourceRate && length <= maxOutputFrames)
        return std::min(maxOutputFrames, (length * 44100 + wholeRate - 1) / wholeRate);
    const long double frames =
        std::ceil(static_cast<long double>(length) * outputRate / static_cast<long double>(sourceRate));
    return frames >= static_cast<long double>(maxOutputFrames) ? maxOutputFrames
                                                               : static_cast<juce::int64>(frames);
}

/** A file opened for reading only when it is a regular file: a FIFO, a device or a folder would block
    or never end. Once watched, it tells the decoding loop whether a read failed or came back short
    (the reader has had the last byte of the file). */
class RegularFileStream : public juce::InputStream
{
  public:
    /** Null unless the path names a regular file that could be opened. */
    static std::unique_ptr<RegularFileStream> open(const juce::File& file)
    {
        // Non-blocking, so that opening a FIFO returns at once; the type is checked on the open
        // descriptor, so the file cannot be swapped between the check and the reads.
        const int fd = ::open(file.getFullPathName().toRawUTF8(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return nullptr;
        struct stat info
        {
        };
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        {
            ::close(fd);
            return nullptr;
        }
        return std::unique_ptr<RegularFileStream>(new RegularFileStream(fd, info.st_size));
    }

    ~RegularFileStream() override { ::close(fd); }

    juce::int64 getTotalLength() override { return length; }
    bool isExhausted() override { return position >= length; }
    juce::int64 getPosition() override { return position; }

    bool setPosition(juce::int64 newPosition) override
    {
        position = std::max<juce::int64>(0, newPosition);
        return true;
    }

    int read(void* destBuffer, int maxBytesToRead) override
    {
        if (maxBytesToRead <= 0)
            return 0;
        auto* dest = static_cast<char*>(destBuffer);
        const juce::int64 start = position;
        int done = 0;
        while (done < maxBytesToRead)
        {
            const ssize_t n = ::pread(fd, dest + done, static_cast<size_t>(maxBytesToRead - done),
                                      static_cast<off_t>(position));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
            {
                failed = true;
                break;
            }
            if (n == 0)
                break;
            done += static_cast<int>(n);
            position += n;
        }
        if (done < maxBytesToRead)
            readShort = true;
        for (const Overlay& o : overlays)
            for (int i = 0; i < 4; ++i)
                if (o.offset + i >= start && o.offset + i < start + done)
                    dest[o.offset + i - start] = static_cast<char>((o.value >> (8 * i)) & 0xff);
        return done;
    }

    /** From now on every read shows these four bytes (a little-endian value) at that offset. */
    void overlay(juce::int64 offset, std::uint32_t value) { overlays.push_back({offset, value}); }

    /** Forgets the short reads made so far (opening a reader may look at the end of the file). */
    void startWatching() { readShort = false; }

    bool readFailed() const { return failed; }
    bool hasReadShort() const { return readShort; }

  private:
    RegularFileStream(int descriptor, juce::int64 size) : fd(descriptor), length(size) {}

    struct Overlay
    {
        juce::int64 offset;
        std::uint32_t value;
    };

    int fd;
    juce::int64 length;
    juce::int64 position = 0;
    bool failed = false;
    bool readShort = false;
    std::vector<Overlay> overlays;
};

// The WAVE_FORMAT_EXTENSIBLE channel mask bits of the speakers the format defines (front left up to
// top back right); no other bit names a speaker.
constexpr std::uint32_t knownSpeakerBits = 0x3ffff;

/** JUCE 7's WAV reader makes a channel layout of a WAVE_FORMAT_EXTENSIBLE header while it opens the
    file: a speaker for every bit of the channel mask (read as an int and taken through std::abs,
    undefined for the top bit alone), then a numbered channel for each further channel, whose type
    goes past the last one its enumeration holds once there are more than 128 (undefined behaviour).
    This walks the chunks as that reader does, before it does: a file that would reach such a layout
    with more channels than any real one (more than maxChannels, refused anyway) gives false; in any
    other the reader is shown each such mask with the bits of known speakers only. An RF64 file whose
    data length overflows the reader's arithmetic gives false as well. The stream is back at its
    start afterwards. */
bool tameWavChannelMasks(RegularFileStream& in)
{
    // What JUCE's readShort, readInt and readInt64 give, unsigned: 0 for a read cut short.
    const auto valueAt = [&in](juce::int64 at, int count)
    {
        unsigned char b[8] = {};
        in.setPosition(at);
        std::uint64_t value = 0;
        if (in.read(b, count) == count)
            for (int i = count - 1; i >= 0; --i)
                value = (value << 8) | b[i];
        return value;
    };
    const auto isTag = [](std::uint64_t value, const char* tag)
    { return value == static_cast<std::uint32_t>(juce::ByteOrder::littleEndianInt(tag)); };
    const auto finish = [&in](bool result)
    {
        in.setPosition(0);
        return result;
    };

    juce::int64 pos = 4;
    std::uint64_t end = 0;
    juce::int64 dataLength = 0;
    const std::uint64_t first = valueAt(0, 4);
    const bool isRF64 = isTag(first, "RF64");
    if (isRF64)
        pos += 4;
    else if (isTag(first, "RIFF"))
    {
        end = valueAt(pos, 4) + static_cast<std::uint64_t>(pos + 4);
        pos += 4;
    }
    else
        return finish(true);

    const juce::int64 startOfRiffChunk = pos;
    if (!isTag(valueAt(pos, 4), "WAVE"))
        return finish(true);
    pos += 4;
    if (isRF64)
    {
        const bool ds64 = isTag(valueAt(pos, 4), "ds64");
        pos += 4;
        if (ds64)
        {
            const auto length = static_cast<std::uint32_t>(valueAt(pos, 4));
            pos += 4;
            if (length < 28)
                return finish(true);
            const juce::int64 chunkEnd = pos + length + (length & 1);
            end = valueAt(pos, 8) + static_cast<std::uint64_t>(startOfRiffChunk);
            dataLength = static_cast<juce::int64>(valueAt(pos + 8, 8));
            pos = chunkEnd;
        }
    }

    while (static_cast<std::uint64_t>(pos) < end && pos < in.getTotalLength())
    {
        const std::uint64_t type = valueAt(pos, 4);
        const auto length = static_cast<std::uint32_t>(valueAt(pos + 4, 4));
        const juce::int64 body = pos + 8;
        juce::int64 chunkEnd = body + length + (length & 1);

        if (isTag(type, "fmt "))
        {
            const auto format = static_cast<unsigned>(valueAt(body, 2));
            const auto channels = static_cast<unsigned>(valueAt(body + 2, 2));
            if (format == 0xfffe && length >= 40)
            {
                if (channels > maxChannels)
                    return finish(false);
                const auto mask = static_cast<std::uint32_t>(valueAt(body + 20, 4));
                in.overlay(body + 20, mask & knownSpeakerBits);
            }
            else if (format == 0x674f || format == 0x6750 || format == 0x6751 || format == 0x676f ||
                     format == 0x6770 || format == 0x6771)
                return finish(true); // Ogg Vorbis in a WAV: the reader stops here
        }
        else if (isTag(type, "data"))
        {
            if (isRF64 && dataLength > 0)
            {
                // The reader adds the stated length to its position in a signed 64-bit value:
                // undefined when it does not fit, and no file holds that much.
                if (dataLength > std::numeric_limits<juce::int64>::max() - body - 1)
                    return finish(false);
                if (dataLength >= in.getTotalLength())
                    break; // the reader goes past the end of the file
                chunkEnd = body + dataLength + (dataLength & 1);
            }
        }
        else
        {
            bool known = false;
            for (const char* tag :
                 {"bext", "smpl", "inst", "INST", "cue ", "axml", "iXML", "LIST", "acid", "Trkn"})
                known = known || isTag(type, tag);
            if (!known && chunkEnd <= body)
                break;
        }
        pos = chunkEnd;
    }
    return finish(true);
}

/** The reader's audio, at the file's own rate, as a source for the resampler: two channels (a mono
    file on both), non-finite samples replaced by 0, and silence once the data has ended.

    Readers pad with silence up to the length their header states, however much data the file holds;
    this source follows the data instead. A PCM reader reads exactly the bytes of the frames asked
    for, so a short read means the data has ended: the file's frames end after the last sound read
    (exactEnd). A decoder of compressed data reads ahead and can tell nothing: once it has had the
    last byte of the file it is allowed two minutes more of audio from what it holds buffered; past
    that, the header promised more than the file holds (bounded). */
class CheckedReaderSource : public juce::AudioSource
{
  public:
    enum class DataEnd
    {
        exactEnd,
        bounded
    };

    CheckedReaderSource(juce::AudioFormatReader& source, RegularFileStream& in, DataEnd kind)
        : reader(source), stream(in), dataEnd(kind),
          allowance(static_cast<juce::int64>(source.sampleRate * bufferedSecondsAllowed))
    {
        stream.startWatching();
    }

    void prepareToPlay(int, double) override {}
    void releaseResources() override {}

    void getNextAudioBlock(const juce::AudioSourceChannelInfo& info) override
    {
        info.clearActiveBufferRegion();
        const juce::int64 limit =
            stopped() ? std::min(realFrames, reader.lengthInSamples) : reader.lengthInSamples;
        const int n = static_cast<int>(std::clamp<juce::int64>(limit - position, 0, info.numSamples));
        if (n > 0)
        {
            reader.read(info.buffer, info.startSample, n, position, true, true);
            noteWhatWasRead(info, n);
        }
        position += info.numSamples;
    }

    /** The data ended before the stated length; framesHeld is where (trailing exact zeros left out). */
    bool dataEnded() const { return ended; }
    juce::int64 framesHeld() const { return realFrames; }
    /** A compressed file's decoder went on past its allowance: the header promised too much. */
    bool claimUnmet() const { return unmet; }
    bool readFailed() const { return stream.readFailed(); }

  private:
    static constexpr double bufferedSecondsAllowed = 120.0;

    bool stopped() const { return ended || unmet; }

    void noteWhatWasRead(const juce::AudioSourceChannelInfo& info, int n)
    {
        const int channels = std::min(2, info.buffer->getNumChannels());
        for (int ch = 0; ch < channels; ++ch)
        {
            float* samples = info.buffer->getWritePointer(ch, info.startSample);
            for (int i = 0; i < n; ++i)
            {
                if (!std::isfinite(samples[i]))
                    samples[i] = 0.0f;
                if (samples[i] != 0.0f)
                    lastSoundFrame = std::max(lastSoundFrame, position + i);
            }
        }
        if (stopped())
            return;
        if (dataEnd == DataEnd::bounded)
        {
            // The decoder may have read the whole file while it was opened.
            if (!stream.hasReadShort() && !stream.isExhausted())
                return;
            if (exhaustedAt < 0)
                exhaustedAt = position + n;
            else if (position + n > exhaustedAt + allowance)
            {
                unmet = true;
                realFrames = 0;
            }
            return;
        }
        if (!stream.hasReadShort())
            return;
        // What the reader gave after the data ended is its own silence: the data ends after the last
        // sound it gave, and nothing more is read.
        ended = true;
        realFrames = lastSoundFrame + 1;
        for (int ch = 0; ch < channels; ++ch)
        {
            float* samples = info.buffer->getWritePointer(ch, info.startSample);
            for (int i = 0; i < n; ++i)
                if (position + i >= realFrames)
                    samples[i] = 0.0f;
        }
    }

    juce::AudioFormatReader& reader;
    RegularFileStream& stream;
    const DataEnd dataEnd;
    const juce::int64 allowance;
    juce::int64 position = 0;
    juce::int64 lastSoundFrame = -1;
    juce::int64 realFrames = 0;
    juce::int64 exhaustedAt = -1;
    bool ended = false;
    bool unmet = false;
};

struct OpenedReader
{
    std::unique_ptr<juce::AudioFormatReader> reader;
    RegularFileStream* stream = nullptr; // owned by the reader
    CheckedReaderSource::DataEnd dataEnd = CheckedReaderSource::DataEnd::bounded;
};

// The first registered format that handles the file's extension and reads it, as the format manager
// chooses, but reading through a RegularFileStream.
OpenedReader openReader(juce::AudioFormatManager& formats, const juce::File& file)
{
    OpenedReader opened;
    for (int i = 0; i < formats.getNumKnownFormats(); ++i)
    {
        juce::AudioFormat* format = formats.getKnownFormat(i);
        if (!format->canHandleFile(file))
            continue;
        auto stream = RegularFileStream::open(file);
        if (stream == nullptr)
            return opened;
        if (dynamic_cast<juce::WavAudioFormat*>(format) != nullptr && !tameWavChannelMasks(*stream))
            continue;
        RegularFileStream* raw = stream.get();
        opened.reader.reset(format->createReaderFor(stream.release(), true));
        if (opened.reader == nullptr)
            continue;
        opened.stream = raw;
        opened.dataEnd = format->isCompressed() ? CheckedReaderSource::DataEnd::bounded
                                                : CheckedReaderSource::DataEnd::exactEnd;
        return opened;
    }
    return opened;
}

bool plausible(const juce::AudioFormatReader& reader)
{
    return reader.sampleRate >= minSourceRate && reader.sampleRate <= maxSourceRate &&
           reader.numChannels >= 1 && reader.numChannels <= maxChannels &&
           reader.bitsPerSample <= maxBitsPerSample;
}
} // namespace

void registerAudioFormats(juce::AudioFormatManager& formats)
{
    // JUCE's own MP3 decoder is left out of the build (it reads out of bounds on crafted files); MP3
    // comes through FFmpeg with AAC and M4A.
    formats.registerBasicFormats();
    formats.registerFormat(new FfmpegAudioFormat(), false);
}

bool decodeToStereo44k(juce::AudioFormatManager& formats, const juce::File& file, std::vector<float>& out,
                       double& seconds, juce::String& error)
{
    const auto fail = [&error, &file](const char* reason)
    {
        error = "cannot decode: " + file.getFileName() + " " + reason;
        return false;
    };

    OpenedReader opened = openReader(formats, file);
    if (opened.reader == nullptr)
        return fail("(unsupported or corrupt)");
    juce::AudioFormatReader& reader = *opened.reader;
    const juce::int64 length = reader.lengthInSamples;
    if (length < 1 || !(reader.sampleRate > 0.0))
        return fail("(empty file)");
    if (!plausible(reader))
        return fail("(unsupported or corrupt)");
    const double sourceRate = reader.sampleRate;

    juce::int64 frames = std::min(maxOutputFrames, framesAt44k(length, sourceRate) + tailFrames);

    CheckedReaderSource source(reader, *opened.stream, opened.dataEnd);
    juce::ResamplingAudioSource resampler(&source, false, 2);
    resampler.setResamplingRatio(sourceRate / outputRate);
    resampler.prepareToPlay(blockFrames, outputRate);

    // Room for what the file can hold, not for what its header claims: the vector grows with the data.
    std::vector<float> decoded;
    try
    {
        const juce::int64 fileBound =
            std::min<juce::int64>(opened.stream->getTotalLength(), INT_MAX / 32) * 16;
        decoded.reserve(
            static_cast<size_t>(std::min(frames, framesAt44k(fileBound, sourceRate) + tailFrames)) * 2);

        juce::AudioBuffer<float> block(2, blockFrames);
        block.clear();
        for (juce::int64 done = 0; done < frames;)
        {
            const int n = static_cast<int>(std::min<juce::int64>(blockFrames, frames - done));
            resampler.getNextAudioBlock(juce::AudioSourceChannelInfo(&block, 0, n));
            if (source.readFailed())
            {
                resampler.releaseResources();
                return fail("(read error)");
            }
            if (source.claimUnmet())
            {
                resampler.releaseResources();
                return fail("(holds less audio than its header states)");
            }
            const float* left = block.getReadPointer(0);
            const float* right = block.getReadPointer(1);
            for (int i = 0; i < n; ++i)
            {
                // The resampler's filters turn nothing non-finite into something finite, but a
                // sample that is not a number must never reach the engine.
                decoded.push_back(std::isfinite(left[i]) ? left[i] : 0.0f);
                decoded.push_back(std::isfinite(right[i]) ? right[i] : 0.0f);
            }
            done += n;
            if (source.dataEnded())
                frames = std::min(frames, framesAt44k(source.framesHeld(), sourceRate) + tailFrames);
        }
        resampler.releaseResources();
        if (static_cast<juce::int64>(decoded.size() / 2) > frames)
            decoded.resize(static_cast<size_t>(frames) * 2);
        if (decoded.capacity() > decoded.size() + decoded.size() / 8)
            decoded.shrink_to_fit();
    }
    catch (const std::bad_alloc&)
    {
        resampler.releaseResources();
        return fail("(not enough memory)");
    }
    if (source.dataEnded() && source.framesHeld() < 1)
        return fail("(empty file)");

    out = std::move(decoded);
    seconds = static_cast<double>(out.size() / 2) / outputRate;
    return !out.empty();
}
} // namespace tovanel
