/*
 * Tests parseEngineStatus, which reads the engine's JSON status text of a given length into an
 * EngineStatus. The tests cover every key, defaults for missing or mistyped keys, how numbers are
 * converted, and the refusal of anything but an object, which leaves the status untouched.
 */
#include "tovanel/EngineStatus.h"

#include <gtest/gtest.h>

#include <cstring>

using tovanel::EngineStatus;
using tovanel::parseEngineStatus;

namespace
{
// Passes the length from strlen, so each case is a NUL-terminated literal and the parser is given
// an explicit byte count.
bool parse(const char* text, EngineStatus& status)
{
    return parseEngineStatus(text, static_cast<int>(std::strlen(text)), status);
}
} // namespace

// Every key of the engine's status, in the form the engine writes it.
TEST(EngineStatusParse, ReadsEveryKey)
{
    EngineStatus s;
    ASSERT_TRUE(parse(R"({"current":"Track \u00e9A","next":"Track B","queue_pos":1,"queue_len":3,)"
                      R"("buffered_ahead_sec":7.25,"transitions_rendered":2,"last_transition":"blend",)"
                      R"("last_window_beats":16,"finished":false,"max_pull_ms":12.5,"master_bpm":124.0,)"
                      R"("leg_start_frame":5000000000,"leg_start_beat":48})",
                      s));
    EXPECT_EQ(s.current, "Track \xc3\xa9"
                         "A");
    EXPECT_EQ(s.next, "Track B");
    EXPECT_EQ(s.queuePos, 1);
    EXPECT_EQ(s.queueLen, 3);
    EXPECT_EQ(s.bufferedAheadSec, 7.25);
    EXPECT_EQ(s.transitionsRendered, 2);
    EXPECT_EQ(s.lastTransition, "blend");
    EXPECT_EQ(s.lastWindowBeats, 16);
    EXPECT_FALSE(s.finished);
    EXPECT_EQ(s.maxPullMs, 12.5);
    EXPECT_EQ(s.masterBpm, 124.0);
    // 5000000000 does not fit in 32 bits, so this checks that the full 64-bit value survives.
    EXPECT_EQ(s.legStartFrame, 5000000000LL);
    EXPECT_EQ(s.legStartBeat, 48);
    EXPECT_FALSE(s.valid) << "valid is the caller's";
}

// Missing keys and values of another type leave the defaults; reals in integer fields are truncated
// toward zero; only a JSON true is true.
TEST(EngineStatusParse, DefaultsAndConversions)
{
    struct Case
    {
        const char* text;
        int queuePos;
        int queueLen;
        double masterBpm;
        bool finished;
        long long legStartFrame;
        std::string current;
    };
    // Worked cases: 2.9 gives 2, -1.9 gives -1, and -3.9 gives -3. 1e12 clamps to INT_MAX and 1e30
    // to 9.2e18. The number 42 in a string field reads as "42", while null keeps the default -1.
    const Case cases[] = {
        {"{}", -1, 0, 0.0, false, 0, ""},
        {R"({"finished":true})", -1, 0, 0.0, true, 0, ""},
        {R"({"finished":1,"queue_pos":"2","master_bpm":"120"})", -1, 0, 0.0, false, 0, ""},
        {R"({"queue_pos":2.9,"queue_len":-1.9,"master_bpm":120,"leg_start_frame":-3.9})", 2, -1, 120.0, false,
         -3, ""},
        {R"({"queue_pos":1e12,"leg_start_frame":1e30})", 2147483647, 0, 0.0, false, 9200000000000000000LL,
         ""},
        {R"({"current":42,"queue_pos":null})", -1, 0, 0.0, false, 0, "42"},
    };
    for (const Case& c : cases)
    {
        EngineStatus s;
        ASSERT_TRUE(parse(c.text, s)) << c.text;
        EXPECT_EQ(s.queuePos, c.queuePos) << c.text;
        EXPECT_EQ(s.queueLen, c.queueLen) << c.text;
        EXPECT_EQ(s.masterBpm, c.masterBpm) << c.text;
        EXPECT_EQ(s.finished, c.finished) << c.text;
        EXPECT_EQ(s.legStartFrame, c.legStartFrame) << c.text;
        EXPECT_EQ(s.current, c.current) << c.text;
    }
}

// Anything but a JSON object is refused and leaves the status alone.
TEST(EngineStatusParse, RefusesAnythingButAnObject)
{
    for (const char* text : {"[1, 2]", "\"text\"", "12", "{\"current\": ", "not json", ""})
    {
        EngineStatus s;
        // Preset to 99 so the test can see that a refused parse writes nothing.
        s.queuePos = 99;
        EXPECT_FALSE(parse(text, s)) << text;
        EXPECT_EQ(s.queuePos, 99) << text;
    }
    EngineStatus s;
    // A null pointer is refused even with a nonzero length.
    EXPECT_FALSE(parseEngineStatus(nullptr, 5, s));
}
