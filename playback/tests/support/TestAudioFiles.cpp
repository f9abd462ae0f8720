/*
 * Produces test audio and writes it to files. referenceSample and makeReference generate a
 * two-channel chirp signal. writeAudioFile chooses a writer by file extension: WAV, FLAC and Ogg
 * go through JUCE's format writers in writeWithJuce, while MP3 and AAC go through FFmpeg in
 * writeWithFfmpeg. EncoderRun holds every FFmpeg allocation of one encoding run, so each early
 * return in writeWithFfmpeg frees them all through its destructor.
 */
#include "TestAudioFiles.h"

// The FFmpeg headers are C, so they need C linkage to link.
extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <cmath>

namespace tovanel::testsupport
{
namespace
{
constexpr double pi = 3.14159265358979323846;

bool writeWithJuce(juce::AudioFormat& format, const juce::File& file, const std::vector<float>& interleaved,
                   int channels, int sampleRate, int bits, int quality, juce::String& error)
{
    // A JUCE file output stream writes after any existing content, so the old file is removed
    // first to start fresh.
    file.deleteFile();
    auto stream = file.createOutputStream();
    if (stream == nullptr)
    {
        error = "cannot create " + file.getFullPathName();
        return false;
    }
    // If the writer is refused, the unique_ptr still owns the stream and frees it on return.
    std::unique_ptr<juce::AudioFormatWriter> writer(format.createWriterFor(
        stream.get(), sampleRate, static_cast<unsigned int>(channels), bits, {}, quality));
    if (writer == nullptr)
    {
        error = format.getFormatName() + " writer refused the settings";
        return false;
    }
    stream.release(); // the writer owns it now

    const int frames = static_cast<int>(interleaved.size()) / channels;
    // AudioBuffer gets at least one frame, and the write below is skipped for empty input, so that
    // input leaves a file with only a header. Example: four stereo values give two frames, and
    // channel 1 of frame 1 reads interleaved[3].
    juce::AudioBuffer<float> buffer(channels, std::max(frames, 1));
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < frames; ++i)
            buffer.setSample(ch, i, interleaved[static_cast<size_t>(i * channels + ch)]);
    if (frames > 0 && !writer->writeFromAudioSampleBuffer(buffer, 0, frames))
    {
        error = "writing " + file.getFullPathName() + " failed";
        return false;
    }
    return true;
}

// Owns what one FFmpeg encoding run allocates, so every way out frees it.
struct EncoderRun
{
    AVFormatContext* output = nullptr;
    AVCodecContext* encoder = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;

    // Each av_*_free call takes the member's address and leaves it null. The I/O handle must be
    // closed before its format context is freed.
    ~EncoderRun()
    {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&encoder);
        if (output != nullptr)
        {
            if (output->pb != nullptr)
                avio_closep(&output->pb);
            avformat_free_context(output);
        }
    }

    // Sending nullptr puts the encoder into draining. EAGAIN means the encoder needs more input
    // and EOF means it is fully drained; both end the loop normally.
    bool sendAndWrite(const AVFrame* toSend, AVStream* stream)
    {
        if (avcodec_send_frame(encoder, toSend) < 0)
            return false;
        for (;;)
        {
            const int r = avcodec_receive_packet(encoder, packet);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
                return true;
            if (r < 0)
                return false;
            // The muxer may change the stream's time base in avformat_write_header, so packet
            // times are converted from the encoder's 1/sampleRate.
            av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
            packet->stream_index = stream->index;
            if (av_interleaved_write_frame(output, packet) < 0)
                return false;
        }
    }
};

bool writeWithFfmpeg(const char* muxer, const char* encoderName, const juce::File& file,
                     const std::vector<float>& interleaved, int channels, int sampleRate, juce::String& error)
{
    file.deleteFile();
    const juce::String path = file.getFullPathName();
    EncoderRun run;
    const AVCodec* codec = avcodec_find_encoder_by_name(encoderName);
    if (codec == nullptr)
    {
        error = juce::String("no FFmpeg encoder ") + encoderName;
        return false;
    }
    // The muxer name picks the container: "mp3", "adts" for raw AAC, or "ipod" for .m4a.
    if (avformat_alloc_output_context2(&run.output, nullptr, muxer, path.toRawUTF8()) < 0 ||
        run.output == nullptr)
    {
        error = juce::String("no FFmpeg muxer ") + muxer;
        return false;
    }
    AVStream* stream = avformat_new_stream(run.output, nullptr);
    run.encoder = avcodec_alloc_context3(codec);
    if (stream == nullptr || run.encoder == nullptr)
    {
        error = "out of memory";
        return false;
    }
    // Planar float matches the per-channel plane filling below. The default layout for 1 channel
    // is mono and for 2 it is stereo.
    run.encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
    run.encoder->sample_rate = sampleRate;
    av_channel_layout_default(&run.encoder->ch_layout, channels);
    run.encoder->bit_rate = 192000;
    run.encoder->time_base = AVRational{1, sampleRate};
    // Containers that carry codec setup in their header get it from the encoder as global
    // extradata instead of inside the stream.
    if ((run.output->oformat->flags & AVFMT_GLOBALHEADER) != 0)
        run.encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(run.encoder, codec, nullptr) < 0 ||
        avcodec_parameters_from_context(stream->codecpar, run.encoder) < 0)
    {
        error = juce::String("cannot open encoder ") + encoderName;
        return false;
    }
    stream->time_base = run.encoder->time_base;
    if (avio_open(&run.output->pb, path.toRawUTF8(), AVIO_FLAG_WRITE) < 0 ||
        avformat_write_header(run.output, nullptr) < 0)
    {
        error = "cannot start " + path;
        return false;
    }

    run.frame = av_frame_alloc();
    run.packet = av_packet_alloc();
    // Encoders with a fixed frame size report it here. A value of 0 means any size is accepted,
    // and 1024 is then used.
    const int frameSize = run.encoder->frame_size > 0 ? run.encoder->frame_size : 1024;
    run.frame->format = AV_SAMPLE_FMT_FLTP;
    run.frame->sample_rate = sampleRate;
    run.frame->nb_samples = frameSize;
    av_channel_layout_copy(&run.frame->ch_layout, &run.encoder->ch_layout);
    // This allocates planes for frameSize samples. No later frame is larger, so the same buffers
    // serve every chunk.
    if (av_frame_get_buffer(run.frame, 0) < 0)
    {
        error = "out of memory";
        return false;
    }

    const int frames = static_cast<int>(interleaved.size()) / channels;
    // Example: 2,500 frames with a frame size of 1,024 are sent as 1,024, 1,024 and 452 samples,
    // with pts 0, 1,024 and 2,048 in units of 1/sampleRate.
    for (int pos = 0; pos < frames; pos += frameSize)
    {
        const int n = std::min(frameSize, frames - pos);
        // The encoder may still hold a reference to the previous frame's buffer; this gives the
        // loop its own buffer before it is overwritten.
        if (av_frame_make_writable(run.frame) < 0)
        {
            error = "out of memory";
            return false;
        }
        run.frame->nb_samples = n;
        run.frame->pts = pos;
        for (int ch = 0; ch < channels; ++ch)
        {
            auto* plane = reinterpret_cast<float*>(run.frame->extended_data[ch]);
            for (int i = 0; i < n; ++i)
                plane[i] = interleaved[static_cast<size_t>((pos + i) * channels + ch)];
        }
        if (!run.sendAndWrite(run.frame, stream))
        {
            error = "encoding " + path + " failed";
            return false;
        }
    }
    // The null frame flushes the samples the encoder still holds, and only then can the trailer be
    // written.
    if (!run.sendAndWrite(nullptr, stream) || av_write_trailer(run.output) < 0)
    {
        error = "finishing " + path + " failed";
        return false;
    }
    return true;
}
} // namespace

float referenceSample(int channel, double t, double duration)
{
    // Both fades ramp from 0 to 1 over 10 ms and the smaller one applies. Example: at t = 0.005
    // the gain is 0.5 × 0.5 = 0.25. A t past the duration is clamped to silence.
    const double fadeIn = std::min(1.0, t / 0.01);
    const double fadeOut = std::min(1.0, (duration - t) / 0.01);
    const double gain = 0.5 * std::max(0.0, std::min(fadeIn, fadeOut));
    const double f0 = channel == 0 ? 200.0 : 1500.0;
    const double f1 = channel == 0 ? 2000.0 : 300.0;
    // The phase is the integral of the linear frequency f0 + sweep·t. For channel 0 over 1 s, the
    // sweep is 1,800 Hz/s, so the frequency at t = 0.5 is 1,100 Hz. Any nonzero channel gets
    // channel 1's sweep.
    const double sweep = (f1 - f0) / duration;
    return static_cast<float>(gain * std::sin(2.0 * pi * (f0 * t + 0.5 * sweep * t * t)));
}

std::vector<float> makeReference(int channels, double sampleRate, int frames)
{
    std::vector<float> out(static_cast<size_t>(frames * channels));
    // Duration is frames / sampleRate, so the fade-out ends one sample period after the last
    // frame.
    const double duration = frames / sampleRate;
    for (int i = 0; i < frames; ++i)
        for (int ch = 0; ch < channels; ++ch)
            out[static_cast<size_t>(i * channels + ch)] = referenceSample(ch, i / sampleRate, duration);
    return out;
}

bool writeAudioFile(const juce::File& file, const std::vector<float>& interleaved, int channels,
                    int sampleRate, juce::String& error)
{
    // The extension is compared in lower case, so ".WAV" is accepted too. A file without an
    // extension ends in the error below with an empty name.
    const auto ext = file.getFileExtension().toLowerCase();
    if (ext == ".wav")
    {
        juce::WavAudioFormat format;
        return writeWithJuce(format, file, interleaved, channels, sampleRate, 24, 0, error);
    }
    if (ext == ".flac")
    {
        juce::FlacAudioFormat format;
        return writeWithJuce(format, file, interleaved, channels, sampleRate, 24, 0, error);
    }
    if (ext == ".ogg")
    {
        juce::OggVorbisAudioFormat format;
        // The last entry of the Vorbis quality options is taken as the highest.
        const int best = format.getQualityOptions().size() - 1;
        return writeWithJuce(format, file, interleaved, channels, sampleRate, 16, best, error);
    }
    if (ext == ".mp3")
        return writeWithFfmpeg("mp3", "libmp3lame", file, interleaved, channels, sampleRate, error);
    if (ext == ".aac")
        return writeWithFfmpeg("adts", "aac", file, interleaved, channels, sampleRate, error);
    if (ext == ".m4a")
        return writeWithFfmpeg("ipod", "aac", file, interleaved, channels, sampleRate, error);
    error = "no writer for " + ext;
    return false;
}
} // namespace tovanel::testsupport
