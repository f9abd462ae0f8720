#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <vector>

namespace tovanel::testsupport
{
/** The reference test signal at time t (seconds) of a signal lasting `duration` seconds: channel 0 is
    a linear chirp from 200 Hz up to 2,000 Hz, channel 1 one from 1,500 Hz down to 300 Hz, so that each
    channel lines up with itself at exactly one offset and the two cannot be mistaken for each other.
    Peak 0.5; 10 ms fades at both ends keep the encoders from ringing on a hard edge. */
float referenceSample(int channel, double t, double duration);

/** `frames` frames of the reference signal at `sampleRate`, interleaved, `channels` 1 or 2. */
std::vector<float> makeReference(int channels, double sampleRate, int frames);

/** Writes interleaved float frames to `file` in the format its extension names: ".wav" (24-bit PCM),
    ".flac" (24-bit) and ".ogg" (Vorbis, highest quality option) through JUCE's writers; ".mp3" (LAME, 192
   kb/s),
    ".aac" (AAC in ADTS) and ".m4a" (AAC in MPEG-4) through FFmpeg's encoders at 192 kb/s. False with
    a text in `error` when the format is unknown or writing fails. */
bool writeAudioFile(const juce::File& file, const std::vector<float>& interleaved, int channels,
                    int sampleRate, juce::String& error);
} // namespace tovanel::testsupport
