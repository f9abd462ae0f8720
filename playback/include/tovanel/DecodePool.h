#pragma once

#include "sarvel/sample_buffer.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <vector>

namespace tovanel
{
/** One file as decodeInOrder decoded it: decodeToStereo44k's answer. */
struct DecodedFile
{
    bool ok = false;
    sarvel::SampleBuffer samples; // interleaved stereo at 44,100 Hz
    double seconds = 0.0;
    juce::String error; // decodeToStereo44k's text when ok is false
};

/** Threads for decoding: the machine's cores, at least 1 and at most 8. */
int decodeThreadCount();

/** Decodes the files on up to `threads` worker threads at once and hands each result to `take` on the
    calling thread, in list order, as soon as it and every file before it are done: what comes first in
    the list is decoded first. At most 2 × threads files are decoding or waiting to be taken at any
    moment, so memory stays bounded however long the list. Once `take` returns false or `stop` (when
    given) is set, no further decode starts and `take` is not called again. Returns when every worker
    has ended. */
void decodeInOrder(juce::AudioFormatManager& formats, const std::vector<juce::File>& files, int threads,
                   const std::function<bool(std::size_t index, DecodedFile&& result)>& take,
                   const std::atomic<bool>* stop = nullptr);
} // namespace tovanel
