#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <vector>

namespace tovanel
{
/** Registers every format the program reads, "*.mp3;*.aac;*.flac;*.wav;*.ogg;*.m4a" and more: JUCE's
    basic formats (WAV, AIFF, FLAC, Ogg Vorbis; its MP3 decoder is not built) and MP3/AAC/M4A through
    FFmpeg. Call once on a new manager, before it is used from any other thread. */
void registerAudioFormats(juce::AudioFormatManager& formats);

/** Decodes a whole audio file to interleaved stereo float at 44,100 Hz (left, right, left, ...).

    Only a regular file is opened (a FIFO or a device would block or never end). The file is resampled
    from its own rate; its length in frames at the source rate, n, gives ceil(n × 44,100 / rate) + 64
    output frames (the extra frames are silence or resampler tail), at most INT_MAX. The work and the
    memory follow the data, never the header: an uncompressed (WAV, AIFF) file whose data ends before
    the length its header states gives the frames it holds (n is then where its sound ends); a
    compressed one, whose decoder cannot tell, fails once its decoder has given two minutes more than
    it could still hold after the file's last byte. Samples that are not finite become 0. A mono file gives
   the same signal on both sides; of more channels the first two are used. On success `out` holds the frames,
   `seconds` their length and the result is true. On failure the result is false and `error` says "cannot
   decode: " + the file name + " (unsupported or corrupt)" when the file is not a regular file, no registered
   format reads it or its header is impossible (rate outside 1 kHz to 1 MHz, more than 64 channels or 64
   bits), " (empty file)" when it holds no samples, " (holds less audio than its header states)" for the
   compressed file above, " (read error)" when reading the file fails, or " (not enough memory)" when the
   decoded track cannot be held; `out` is then left as it was.

    Safe to call from several threads at once; the engine adapter still runs one decode at a time. */
bool decodeToStereo44k(juce::AudioFormatManager& formats, const juce::File& file, std::vector<float>& out,
                       double& seconds, juce::String& error);
} // namespace tovanel
