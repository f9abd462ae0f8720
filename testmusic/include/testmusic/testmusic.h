#pragma once

// Synthesised test music with a known beat grid, test signals, the measurements tests make
// on audio, and WAV files.
#include "testmusic/measure.h"
#include "testmusic/signals.h"
#include "testmusic/song.h"
#include "testmusic/wav.h"
