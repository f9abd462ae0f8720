#pragma once

#include <string>
#include <vector>

namespace testmusic
{
enum class WavFormat
{
    pcm16,  // 16-bit integer: samples clamped to -1 .. 1 and rounded to steps of 1 / 32768
    float32 // 32-bit IEEE float: exact
};

// Audio read back from a WAV file, as float.
struct WavAudio
{
    int sampleRate = 0;
    int channels = 0;
    std::vector<float> samples; // interleaved
};

// Writes interleaved float samples as a WAV file at the UTF-8 path `path`. A trailing
// partial frame is dropped. False with a text in `error` on failure.
bool writeWav(const std::string& path, const std::vector<float>& interleaved, int channels, int sampleRate,
              WavFormat format, std::string& error);

// Reads a WAV file (8-, 16-, 24- or 32-bit integer, 32- or 64-bit float, plain or
// extensible header) from the UTF-8 path `path`. False with a text in `error` on failure.
bool readWav(const std::string& path, WavAudio& audio, std::string& error);

// The folder named by the environment variable TOVANEL_TEST_OUTPUT (CTest sets it), or
// empty when it is not set.
std::string testOutputFolder();

// Writes interleaved stereo 44,100 Hz samples as a float WAV file named `fileName` into the
// test output folder, creating it, so a person can listen. Does nothing and answers false
// when the folder is not set or the file cannot be written.
bool dumpForListening(const std::string& fileName, const std::vector<float>& interleaved);
} // namespace testmusic
