#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <vector>

namespace tovanel
{
/** Registers every format the program reads, "*.mp3;*.aac;*.flac;*.wav;*.ogg;*.m4a" and more: JUCE's
    basic formats (WAV, AIFF, FLAC, Ogg Vorbis, MP3) and AAC/M4A through FFmpeg. Call once on a new
    manager, before it is used from any other thread. */
void registerAudioFormats(juce::AudioFormatManager& formats);

/** Decodes a whole audio file to interleaved stereo float at 44,100 Hz (left, right, left, ...).

    The file is resampled from its own rate; its length in frames at the source rate, n, gives
    ceil(n × 44,100 / rate) + 64 output frames (the extra frames are silence or resampler tail). A mono
    file gives the same signal on both sides; of more channels the first two are used. On success
    `out` holds the frames, `seconds` their length and the result is true. On failure the result is
    false and `error` says "cannot decode: " + the file name + " (unsupported or corrupt)" when no
    registered format reads the file, " (empty file)" when it holds no samples, or " (not enough
    memory)" when the decoded track cannot be held; `out` is then left as it was.

    Safe to call from several threads at once; the engine adapter still runs one decode at a time. */
bool decodeToStereo44k(juce::AudioFormatManager& formats, const juce::File& file, std::vector<float>& out,
                       double& seconds, juce::String& error);
} // namespace tovanel
