#include "tovanel/FfmpegAudioFormat.h"

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/intreadwrite.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstring>
#include <vector>

namespace tovanel
{
namespace
{
constexpr int ioBufferSize = 32768;

// FFmpeg reads through the JUCE stream the reader owns, so files are opened the way JUCE opens them
// (Unicode names included) and a stream that is not a file works as well.
int readFromStream(void* opaque, uint8_t* buffer, int size)
{
    auto* in = static_cast<juce::InputStream*>(opaque);
    const int n = in->read(buffer, size);
    return n > 0 ? n : AVERROR_EOF;
}

int64_t seekInStream(void* opaque, int64_t offset, int whence)
{
    auto* in = static_cast<juce::InputStream*>(opaque);
    const auto total = in->getTotalLength();
    switch (whence & ~AVSEEK_FORCE)
    {
    case AVSEEK_SIZE:
        return total >= 0 ? total : AVERROR(ENOSYS);
    case SEEK_SET:
        break;
    case SEEK_CUR:
        offset += in->getPosition();
        break;
    case SEEK_END:
        if (total < 0)
            return AVERROR(ENOSYS);
        offset += total;
        break;
    default:
        return AVERROR(EINVAL);
    }
    if (offset < 0 || !in->setPosition(offset))
        return AVERROR(EINVAL);
    return in->getPosition();
}

bool isOfferedContainer(const AVInputFormat* format)
{
    if (format == nullptr || format->name == nullptr)
        return false;
    const juce::String name(format->name);
    return name == "aac" || name == "mp3" || name.contains("mp4") || name.contains("m4a");
}

/** One pass of demuxing and decoding from the top of the stream. */
class DecoderSession
{
  public:
    ~DecoderSession() { close(); }

    /** Opens the container and the decoder of its best audio stream; false when there is none. */
    bool open(juce::InputStream& in)
    {
        close();
        if (!in.setPosition(0))
            return false;

        auto* ioBuffer = static_cast<unsigned char*>(av_malloc(ioBufferSize));
        if (ioBuffer == nullptr)
            return false;
        io = avio_alloc_context(ioBuffer, ioBufferSize, 0, &in, readFromStream, nullptr, seekInStream);
        if (io == nullptr)
        {
            av_free(ioBuffer);
            return false;
        }

        container = avformat_alloc_context();
        if (container == nullptr)
            return false;
        container->pb = io;
        container->flags |= AVFMT_FLAG_CUSTOM_IO;
        if (avformat_open_input(&container, nullptr, nullptr, nullptr) < 0)
        {
            container = nullptr; // freed by FFmpeg on failure
            return false;
        }
        // Probing finds a format for almost any bytes; only the containers these files come in count.
        if (!isOfferedContainer(container->iformat))
            return false;
        if (avformat_find_stream_info(container, nullptr) < 0)
            return false;

        const AVCodec* codec = nullptr;
        streamIndex = av_find_best_stream(container, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        if (streamIndex < 0 || codec == nullptr)
            return false;
        for (unsigned i = 0; i < container->nb_streams; ++i)
            if (static_cast<int>(i) != streamIndex)
                container->streams[i]->discard = AVDISCARD_ALL;

        decoder = avcodec_alloc_context3(codec);
        if (decoder == nullptr || avcodec_parameters_to_context(decoder, stream()->codecpar) < 0 ||
            avcodec_open2(decoder, codec, nullptr) < 0)
            return false;

        packet = av_packet_alloc();
        frame = av_frame_alloc();
        return packet != nullptr && frame != nullptr;
    }

    void close()
    {
        swr_free(&converter);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&decoder);
        if (container != nullptr)
            avformat_close_input(&container);
        if (io != nullptr)
        {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
        streamIndex = -1;
        inputEnded = false;
        converterFormat = -1;
    }

    AVStream* stream() const { return container->streams[streamIndex]; }
    int sampleRate() const { return stream()->codecpar->sample_rate; }
    int channels() const { return stream()->codecpar->ch_layout.nb_channels; }

    /** Frames of audio the stream's packets hold, counted without decoding: their durations less the
        start and end padding that the container tells the decoder to drop. */
    juce::int64 countFrames()
    {
        const int rate = sampleRate();
        const AVRational perSample{1, rate};
        juce::int64 total = 0;
        while (av_read_frame(container, packet) >= 0)
        {
            if (packet->stream_index == streamIndex && (packet->flags & AV_PKT_FLAG_DISCARD) == 0)
            {
                juce::int64 frames = packet->duration > 0
                                         ? av_rescale_q(packet->duration, stream()->time_base, perSample)
                                         : stream()->codecpar->frame_size;
                size_t sideSize = 0;
                if (const uint8_t* skip =
                        av_packet_get_side_data(packet, AV_PKT_DATA_SKIP_SAMPLES, &sideSize);
                    skip != nullptr && sideSize >= 8)
                    frames -=
                        static_cast<juce::int64>(AV_RL32(skip)) + static_cast<juce::int64>(AV_RL32(skip + 4));
                total += std::max<juce::int64>(0, frames);
            }
            av_packet_unref(packet);
        }
        return total;
    }

    /** Decodes the next frame of audio into planar float buffers (resized to the frame); false at
        the end of the stream or on an error that ends decoding. */
    bool decodeNext(std::vector<std::vector<float>>& planes, int& count)
    {
        for (;;)
        {
            const int received = avcodec_receive_frame(decoder, frame);
            if (received == 0)
            {
                const bool converted = convert(planes, count);
                av_frame_unref(frame);
                if (!converted)
                    return false;
                if (count > 0)
                    return true;
                continue;
            }
            if (received != AVERROR(EAGAIN) || inputEnded)
                return false;

            if (av_read_frame(container, packet) < 0)
            {
                avcodec_send_packet(decoder, nullptr); // drain what the decoder still holds
                inputEnded = true;
                continue;
            }
            if (packet->stream_index == streamIndex)
                avcodec_send_packet(decoder, packet); // a damaged packet is skipped, decoding goes on
            av_packet_unref(packet);
        }
    }

  private:
    bool convert(std::vector<std::vector<float>>& planes, int& count)
    {
        const int frameChannels = frame->ch_layout.nb_channels;
        if (frameChannels <= 0 || frame->nb_samples <= 0)
        {
            count = 0;
            return true;
        }
        if (converter == nullptr || converterFormat != frame->format)
        {
            swr_free(&converter);
            if (swr_alloc_set_opts2(&converter, &frame->ch_layout, AV_SAMPLE_FMT_FLTP, frame->sample_rate,
                                    &frame->ch_layout, static_cast<AVSampleFormat>(frame->format),
                                    frame->sample_rate, 0, nullptr) < 0 ||
                swr_init(converter) < 0)
                return false;
            converterFormat = frame->format;
        }

        const int capacity = frame->nb_samples + 64;
        planes.resize(static_cast<size_t>(std::max(frameChannels, static_cast<int>(planes.size()))));
        std::vector<uint8_t*> out(static_cast<size_t>(frameChannels));
        for (int ch = 0; ch < frameChannels; ++ch)
        {
            planes[static_cast<size_t>(ch)].resize(static_cast<size_t>(capacity));
            out[static_cast<size_t>(ch)] = reinterpret_cast<uint8_t*>(planes[static_cast<size_t>(ch)].data());
        }
        count = swr_convert(converter, out.data(), capacity,
                            const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
        return count >= 0;
    }

    AVIOContext* io = nullptr;
    AVFormatContext* container = nullptr;
    AVCodecContext* decoder = nullptr;
    SwrContext* converter = nullptr;
    int converterFormat = -1;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int streamIndex = -1;
    bool inputEnded = false;
};

class FfmpegReader : public juce::AudioFormatReader
{
  public:
    FfmpegReader(juce::InputStream* in, const juce::String& formatName)
        : juce::AudioFormatReader(in, formatName)
    {
    }

    ~FfmpegReader() override { session.close(); } // before the base class deletes the stream

    /** Counts the stream's length, then opens it again for decoding and decodes the first frame, so
        that a stream that cannot be decoded is refused here rather than read as silence. */
    bool open()
    {
        if (input == nullptr || !session.open(*input))
            return false;
        sampleRate = session.sampleRate();
        numChannels = static_cast<unsigned int>(session.channels());
        if (sampleRate <= 0 || numChannels == 0)
            return false;
        bitsPerSample = 32;
        usesFloatingPointData = true;
        lengthInSamples = session.countFrames();

        if (!restart())
            return false;
        return lengthInSamples == 0 || pendingCount > 0;
    }

    bool readSamples(int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                     juce::int64 startSampleInFile, int numSamples) override
    {
        clearSamplesBeyondAvailableLength(destChannels, numDestChannels, startOffsetInDestBuffer,
                                          startSampleInFile, numSamples, lengthInSamples);
        if (numSamples <= 0)
            return true;

        if (startSampleInFile < nextSample && !restart())
            ended = true;

        while (nextSample < startSampleInFile && !ended)
        {
            if (pendingOffset == pendingCount && !decodeMore())
                break;
            const auto skip =
                std::min<juce::int64>(pendingCount - pendingOffset, startSampleInFile - nextSample);
            pendingOffset += static_cast<int>(skip);
            nextSample += skip;
        }

        int done = 0;
        while (done < numSamples && nextSample == startSampleInFile + done && !ended)
        {
            if (pendingOffset == pendingCount && !decodeMore())
                break;
            const int n = std::min(pendingCount - pendingOffset, numSamples - done);
            for (int ch = 0; ch < numDestChannels; ++ch)
            {
                if (destChannels[ch] == nullptr)
                    continue;
                auto* dest = reinterpret_cast<float*>(destChannels[ch]) + startOffsetInDestBuffer + done;
                if (ch < static_cast<int>(planes.size()))
                    std::memcpy(dest, planes[static_cast<size_t>(ch)].data() + pendingOffset,
                                static_cast<size_t>(n) * sizeof(float));
                else
                    std::fill(dest, dest + n, 0.0f);
            }
            pendingOffset += n;
            nextSample += n;
            done += n;
        }

        // The stream ended before its counted length: the rest is silence.
        for (int ch = 0; ch < numDestChannels; ++ch)
            if (destChannels[ch] != nullptr && done < numSamples)
            {
                auto* dest = reinterpret_cast<float*>(destChannels[ch]) + startOffsetInDestBuffer;
                std::fill(dest + done, dest + numSamples, 0.0f);
            }
        return true;
    }

  private:
    bool restart()
    {
        pendingOffset = pendingCount = 0;
        nextSample = 0;
        ended = !session.open(*input);
        if (!ended)
            decodeMore();
        return !ended;
    }

    bool decodeMore()
    {
        pendingOffset = pendingCount = 0;
        if (ended)
            return false;
        if (!session.decodeNext(planes, pendingCount))
        {
            pendingCount = 0;
            ended = true;
            return false;
        }
        return true;
    }

    DecoderSession session;
    std::vector<std::vector<float>> planes; // the decoded frame, one plane per channel
    int pendingOffset = 0;                  // first sample of the frame not yet handed out
    int pendingCount = 0;                   // samples in the frame
    juce::int64 nextSample = 0;             // position in the file of planes[...][pendingOffset]
    bool ended = false;
};
} // namespace

FfmpegAudioFormat::FfmpegAudioFormat()
    : juce::AudioFormat("AAC/M4A/MP3 file", juce::StringArray{".aac", ".m4a", ".mp3"})
{
    // The libraries' messages (probing, damaged packets) would only clutter standard error; failures
    // reach the caller as a missing reader.
    av_log_set_level(AV_LOG_QUIET);
}

FfmpegAudioFormat::~FfmpegAudioFormat() = default;

juce::Array<int> FfmpegAudioFormat::getPossibleSampleRates()
{
    return {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 64000, 88200, 96000};
}

juce::Array<int> FfmpegAudioFormat::getPossibleBitDepths()
{
    return {16, 24, 32};
}

juce::AudioFormatReader* FfmpegAudioFormat::createReaderFor(juce::InputStream* sourceStream,
                                                            bool deleteStreamIfOpeningFails)
{
    if (sourceStream == nullptr)
        return nullptr;
    auto reader = std::make_unique<FfmpegReader>(sourceStream, getFormatName());
    if (reader->open())
        return reader.release();
    if (!deleteStreamIfOpeningFails)
        reader->input = nullptr; // the caller keeps its stream
    return nullptr;
}

juce::AudioFormatWriter* FfmpegAudioFormat::createWriterFor(juce::OutputStream*, double, unsigned int, int,
                                                            const juce::StringPairArray&, int)
{
    return nullptr;
}
} // namespace tovanel
