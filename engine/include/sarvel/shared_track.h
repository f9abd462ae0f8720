#pragma once

#include "sarvel/sample_buffer.h"
#include "sarvel/sarvel.h"

namespace sarvel
{
// Adds a track as sarvel_add_track does for interleaved stereo, but shares the caller's buffer
// instead of copying it: the track's audio then exists once, however many instances and records
// hold it. Same arguments (frames = samples.size() / 2, 2 channels) and answers. Samples that are
// not all finite numbers are not shared: they go through sarvel_add_track's own copy.
int addSharedTrack(sarvel_engine* engine, const char* name, const SampleBuffer& samples, double bpm,
                   double firstBeatSec, const char* analysisJson, int mixInBeat);

// The queue position the instance plays (the outgoing track during a transition), as its status's
// "queue_pos" gives it, without writing and reading the status text; -1 for no instance.
int queuePosition(const sarvel_engine* engine);
} // namespace sarvel
