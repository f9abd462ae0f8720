#ifndef SARVEL_SARVEL_H
#define SARVEL_SARVEL_H

/*
 * The mixing engine's outside surface: plain functions over an opaque handle that stands
 * for one engine instance. Every function but sarvel_create and
 * sarvel_rubberband_engine_version accepts a null handle and answers its error value.
 * Calls on one handle must be serialised by the caller; separate handles share nothing.
 * No exception leaves these functions.
 */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sarvel_engine sarvel_engine;

/* A new instance; kind non-zero selects the Rubber Band stretcher, 0 the phase vocoder. */
sarvel_engine* sarvel_create(int kind);

/* Frees the instance; null is ignored. */
void sarvel_destroy(sarvel_engine* engine);

/* Adds a track (samples at 44,100 Hz, 1 or 2 channels, copied). analysisJson may be null.
 * Answers the new track index, or -1 for a null handle or samples, frames < 1 or
 * channels other than 1 and 2. */
int sarvel_add_track(sarvel_engine* engine, const char* name, const float* samples, int frames, int channels,
                     double bpm, double firstBeatSec, const char* analysisJson, int mixInBeat);

/* Replaces the play order with count track indices. 0, or -1 when count <= 0, a pointer
 * is null or an index is not a track index (nothing changes then). */
int sarvel_set_queue(sarvel_engine* engine, const int* order, int count);

/* Starts the mix once. 0, or -1 for a null handle. */
int sarvel_start(sarvel_engine* engine);

/* Writes up to frames interleaved stereo frames to out; answers how many, or -1 when
 * frames <= 0 or a pointer is null. Fewer than asked marks the end of the mix. */
int sarvel_render(sarvel_engine* engine, float* out, int frames);

/* 1 done, 0 refused, -1 for a null handle. */
int sarvel_skip(sarvel_engine* engine);

/* 1 done, 0 refused, -1 for a null handle. */
int sarvel_mix_now(sarvel_engine* engine);

/* 1 once nothing more will be rendered (also for a null handle), else 0. */
int sarvel_is_finished(sarvel_engine* engine);

/* Copies the one-line status JSON and its NUL into buffer; answers its length, or -1
 * (buffer untouched) when size <= 0, a pointer is null or the text does not fit. */
int sarvel_status_json(sarvel_engine* engine, char* buffer, int size);

/* The Rubber Band Library's engine version as this engine configures it (3 for R3). */
int sarvel_rubberband_engine_version(void);

#ifdef __cplusplus
}
#endif

#endif
