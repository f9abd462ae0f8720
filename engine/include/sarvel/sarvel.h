#ifndef SARVEL_SARVEL_H
#define SARVEL_SARVEL_H

/*
 * The mixing engine's outside surface: plain functions over an opaque handle that stands
 * for one engine instance. Every function but sarvel_create and
 * sarvel_rubberband_engine_version accepts a null handle and answers its error value.
 * Calls on one handle must be serialised by the caller; separate handles share nothing.
 * No exception leaves these functions: an allocation failure or any other exception inside
 * one is answered with its error value (-1; 1 for sarvel_is_finished; null for
 * sarvel_create; 0 for sarvel_rubberband_engine_version; sarvel_destroy just returns).
 */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sarvel_engine sarvel_engine;

/* A new instance; kind non-zero selects the Rubber Band stretcher, 0 the phase vocoder.
 * Null only when the instance cannot be allocated. */
sarvel_engine* sarvel_create(int kind);

/* Frees the instance; null is ignored. */
void sarvel_destroy(sarvel_engine* engine);

/* Adds a track (samples at 44,100 Hz, 1 or 2 channels, copied; mono is played on both
 * sides; samples that are not finite are copied as 0). name and analysisJson may be null; an analysis text that is not a JSON object
 * with a non-empty "path" is ignored and the analysis is built from bpm and firstBeatSec.
 * A bpm outside 10 to 1000 (0 for a file without analysis, or not a number) marks a track
 * without a tempo: it counts no beats, plays whole and unstretched, and is joined to its
 * neighbours without beat sync; as the first track it leaves the mix without a master
 * tempo (every track then plays at its own tempo and mix-now is refused).
 * Beats are held to the track's own: with B whole beats from its first beat to its end (0
 * without a tempo), the mix-in beat (mixInBeat, and "mix_in_beat" of the analysis) is
 * limited to [0, B - 1] (0 when B is 0) and the analysis' "mix_out_beat" to [0, B] (0
 * meaning none is known).
 * Answers the new track index, or -1 for a null handle or samples, frames < 1 or channels
 * other than 1 and 2. */
int sarvel_add_track(sarvel_engine* engine, const char* name, const float* samples, int frames, int channels,
                     double bpm, double firstBeatSec, const char* analysisJson, int mixInBeat);

/* Replaces the play order with count track indices. 0, or -1 when count <= 0, a pointer
 * is null or an index is not a track index (nothing changes then). */
int sarvel_set_queue(sarvel_engine* engine, const int* order, int count);

/* Starts the mix once (nothing happens without a queue). 0, or -1 for a null handle. */
int sarvel_start(sarvel_engine* engine);

/* Writes up to frames soft-clipped interleaved stereo frames to out; answers how many, or
 * -1 when frames <= 0 or a pointer is null. Fewer than asked marks the end of the mix; the
 * rest of out is left as it was. An instance that was never started answers 0. */
int sarvel_render(sarvel_engine* engine, float* out, int frames);

/* Jumps to a transition into the next track from the render position, dropping what was
 * buffered. 1 done, 0 refused (not started, finished or no next track), -1 for a null
 * handle. */
int sarvel_skip(sarvel_engine* engine);

/* Mixes the next track in from the last beat boundary at or before the playhead. 1 done,
 * 0 refused, -1 for a null handle. */
int sarvel_mix_now(sarvel_engine* engine);

/* 1 once nothing more will be rendered (also for a null handle), else 0. */
int sarvel_is_finished(sarvel_engine* engine);

/* Copies the one-line status JSON (at most 1599 bytes, so 1600 always hold it) and its NUL
 * into buffer; answers its length, or -1 (buffer untouched) when size <= 0, a pointer is
 * null or the text with its NUL does not fit. */
int sarvel_status_json(sarvel_engine* engine, char* buffer, int size);

/* The Rubber Band Library's engine version as this engine configures it (3 for R3); each
 * call builds and frees a stretcher. 0 if that fails. */
int sarvel_rubberband_engine_version(void);

#ifdef __cplusplus
}
#endif

#endif
