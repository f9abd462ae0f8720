/*
 * Test helpers that build one fully populated TrackAnalysis and compare two records field by field
 * with googletest expectations. A round-trip check writes fullRecord(), reads it back and passes
 * both records to expectSameRecord, which covers every field, including each segment and the
 * calibration block.
 */
#pragma once

// Records shared by the analysis and library tests.

#include "sarvel/track_analysis.h"

#include <gtest/gtest.h>

namespace sarvel::fixtures
{
// A record with every field away from its default; its doubles have at most six decimals, so they
// survive the writer's number format exactly.
inline TrackAnalysis fullRecord()
{
    TrackAnalysis r;
    // The path mixes non-ASCII text with a quote, a backslash and a tab, so every kind of escaping
    // the writer does is exercised.
    r.path = "/音乐/夜曲 \"live\"\\take\t1.flac";
    r.title = "夜曲";
    r.artist = "周杰伦";
    r.duration_s = 226.5;
    r.has_bpm = true;
    r.bpm = 126.25;
    r.bpm_confidence = 0.875;
    r.first_beat_s = 0.123456;
    r.camelot = "8A";
    r.key_confidence = 0.5;
    r.energy = 7.25;
    r.loudness_db = -8.5;
    r.segments = {{"intro", 0, 16, 3.5}, {"chorus", 16, 48, 8.25}, {"outro", 48, 64, 2}};
    r.mix_in_beat = 8;
    // A negative mix-out beat, like the negative calibration offset below, checks that signs
    // survive the round trip.
    r.mix_out_beat = -4;
    r.low_in = 0.25;
    r.low_out = 0.625;
    r.analyser_version = 3;
    r.calibration.manual = true;
    r.calibration.first_beat_offset_s = -0.015;
    r.calibration.bpm_scale = 0.5;
    r.calibration.nudge_ms = 12.5;
    r.calibration.downbeat_beat = 2;
    r.source = "cloud";
    return r;
}

inline void expectSameRecord(const TrackAnalysis& a, const TrackAnalysis& b)
{
    EXPECT_EQ(a.path, b.path);
    EXPECT_EQ(a.title, b.title);
    EXPECT_EQ(a.artist, b.artist);
    // Doubles are compared exactly, so the short-decimal values chosen in fullRecord must read
    // back bit for bit.
    EXPECT_EQ(a.duration_s, b.duration_s);
    EXPECT_EQ(a.has_bpm, b.has_bpm);
    EXPECT_EQ(a.bpm, b.bpm);
    EXPECT_EQ(a.bpm_confidence, b.bpm_confidence);
    EXPECT_EQ(a.first_beat_s, b.first_beat_s);
    EXPECT_EQ(a.camelot, b.camelot);
    EXPECT_EQ(a.key_confidence, b.key_confidence);
    EXPECT_EQ(a.energy, b.energy);
    EXPECT_EQ(a.loudness_db, b.loudness_db);
    // ASSERT leaves the helper when the counts differ, so the loop below never indexes past the
    // shorter segment list.
    ASSERT_EQ(a.segments.size(), b.segments.size());
    for (std::size_t i = 0; i < a.segments.size(); ++i)
    {
        EXPECT_EQ(a.segments[i].kind, b.segments[i].kind);
        EXPECT_EQ(a.segments[i].start_beat, b.segments[i].start_beat);
        EXPECT_EQ(a.segments[i].end_beat, b.segments[i].end_beat);
        EXPECT_EQ(a.segments[i].energy, b.segments[i].energy);
    }
    EXPECT_EQ(a.mix_in_beat, b.mix_in_beat);
    EXPECT_EQ(a.mix_out_beat, b.mix_out_beat);
    EXPECT_EQ(a.low_in, b.low_in);
    EXPECT_EQ(a.low_out, b.low_out);
    EXPECT_EQ(a.analyser_version, b.analyser_version);
    EXPECT_EQ(a.calibration.manual, b.calibration.manual);
    EXPECT_EQ(a.calibration.first_beat_offset_s, b.calibration.first_beat_offset_s);
    EXPECT_EQ(a.calibration.bpm_scale, b.calibration.bpm_scale);
    EXPECT_EQ(a.calibration.nudge_ms, b.calibration.nudge_ms);
    EXPECT_EQ(a.calibration.downbeat_beat, b.calibration.downbeat_beat);
    EXPECT_EQ(a.source, b.source);
}

} // namespace sarvel::fixtures
