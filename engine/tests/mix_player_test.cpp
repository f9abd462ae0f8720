/*
 * Tests `MixPlayer`, using click tracks of a chosen tempo and length queued in insertion order.
 * Each test pulls interleaved stereo frames in blocks of at most 4096 and checks the player's
 * public state: the legs rendered ahead, transition reports, frames consumed and dropped, current
 * beat and queue position, together with the status JSON. The cases cover beat counting, the
 * choice of mix-out beat, rendering ahead and trimming, skip and mix-now at each place a playhead
 * can stand, the transition limit, the mode without legs, auto DJ, a first track without tempo,
 * and a long soak through the C handle.
 */
#include "player_test_tracks.h"

#include "sarvel/json.h"
#include "sarvel/mix_player.h"
#include "sarvel/sarvel.h"
#include "sarvel/track_analysis.h"
#include "testmusic/song.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace
{
using playertest::clickTrack;
using playertest::secondsForBeats;
using sarvel::Leg;
using sarvel::LegLocation;
using sarvel::MixConfig;
using sarvel::MixPlayer;
using sarvel::TrackAnalysis;
using sarvel::TrackAudio;

// 128 BPM makes 16 beats 7.5 s (less than the eight seconds kept ahead) and a beat a
// fraction of a frame off a whole number, so every rounding rule shows.
constexpr double kBpm = 128.0;
// 20671.875 frames per beat at 44100 Hz. Sixteen beats are exactly 330750 frames, while 4 beats
// (82687.5) and 12 beats (248062.5) need rounding.
const double kBeat = 44100.0 * 60.0 / kBpm;

// llround takes halves away from zero, so nearest(4 * kBeat) is 82688 and nearest(12 * kBeat) is
// 248063.
uint64_t nearest(double x)
{
    return static_cast<uint64_t>(std::llround(x));
}

// By default a 64-beat track at the master tempo, with 0 as both the analysis mix-out beat and the
// mix-in beat given to addTrack.
struct TrackParams
{
    std::string name;
    double bpm = kBpm;
    int beats = 64;
    int mixOutBeat = 0;
    int mixInBeat = 0;
};

void addTrack(MixPlayer& player, const TrackParams& params)
{
    TrackAudio audio;
    audio.name = params.name;
    audio.bpm = params.bpm;
    audio.firstBeatSec = 0.0;
    // The length is `beats` beats at the track's tempo. A tempo of zero or below falls back to
    // kBpm, so a length still comes out.
    audio.samples =
        clickTrack(params.bpm, 0.0, secondsForBeats(params.bpm > 0 ? params.bpm : kBpm, 0.0, params.beats));
    TrackAnalysis analysis;
    analysis.path = params.name;
    analysis.title = params.name;
    analysis.bpm = params.bpm;
    analysis.mix_out_beat = params.mixOutBeat;
    player.addTrack(std::move(audio), std::move(analysis), params.mixInBeat);
}

// The queue is every added track in insertion order, 0..n-1.
std::unique_ptr<MixPlayer> makePlayer(const std::vector<TrackParams>& paramsList,
                                      MixConfig config = MixConfig())
{
    auto player = std::make_unique<MixPlayer>(config);
    std::vector<int> order;
    for (const TrackParams& params : paramsList)
    {
        addTrack(*player, params);
        order.push_back(static_cast<int>(order.size()));
    }
    player->setQueue(std::move(order));
    return player;
}

// Pulls until the playhead stands at `frame` (or the mix ends).
void pullTo(MixPlayer& player, uint64_t frame)
{
    std::vector<float> out(4096 * 2);
    while (player.framesConsumed < frame)
    {
        // Never asks for more than is left, so the playhead ends exactly on `frame` unless a pull
        // returns 0 first, which also stops the loop once the mix has ended.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(4096, frame - player.framesConsumed));
        if (player.pullFrames(out.data(), want) == 0)
            break;
    }
}

std::vector<float> pullAll(MixPlayer& player, std::vector<size_t>* counts = nullptr)
{
    std::vector<float> mix;
    std::vector<float> out(4096 * 2);
    for (;;)
    {
        // Every count goes into `counts`, including the last short one (possibly 0). Each frame is
        // two floats.
        const size_t n = player.pullFrames(out.data(), 4096);
        if (counts != nullptr)
            counts->push_back(n);
        mix.insert(mix.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(2 * n));
        if (n < 4096)
            return mix;
    }
}

sarvel::JsonValue parseStatus(const MixPlayer& player)
{
    sarvel::JsonValue value;
    std::string error;
    // The status text must be valid JSON; on failure an empty Null value comes back.
    EXPECT_TRUE(sarvel::parseJson(player.statusJson(), value, error)) << error;
    return value;
}

// 150 s at 120 BPM is 300 beats. 149.99 s rounds down to 299. A first beat at 1 s removes two
// beats, leaving 298. 0.4 s is less than one 0.5 s beat. A tempo of zero or below, or a first beat
// after the audio ends, gives 0, and so does an index outside the track list.
TEST(MixPlayer, BeatCountFollowsTheGrid)
{
    struct Case
    {
        double bpm;
        double firstBeatSec;
        double seconds;
        int expected;
    } cases[] = {{120.0, 0.0, 150.0, 300}, {120.0, 0.0, 149.99, 299}, {120.0, 1.0, 150.0, 298},
                 {120.0, 0.0, 0.4, 0},     {0.0, 0.0, 150.0, 0},      {-120.0, 0.0, 150.0, 0},
                 {120.0, 200.0, 150.0, 0}};
    MixPlayer player{MixConfig()};
    for (const Case& c : cases)
    {
        TrackAudio audio;
        audio.bpm = c.bpm;
        audio.firstBeatSec = c.firstBeatSec;
        audio.samples.assign(static_cast<size_t>(std::llround(c.seconds * 44100.0)) * 2, 0.0f);
        player.addTrack(std::move(audio), TrackAnalysis(), 0);
    }
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(player.beatCount(static_cast<int>(i)), cases[i].expected) << i;
    EXPECT_EQ(player.beatCount(-1), 0);
    EXPECT_EQ(player.beatCount(99), 0);
}

// The rows fit one rule. A positive analysis beat moves back six beats, with zero as the floor:
// 200 becomes 194, 7 becomes 1, and 3 becomes 0. A value of zero or below gives the last beat
// minus twelve: 300 becomes 288.
TEST(MixPlayer, MixOutBeatFollowsTheAnalysis)
{
    struct Case
    {
        int analysisMixOut;
        int beats;
        int expected;
    } cases[] = {{200, 310, 194}, {0, 300, 288}, {-4, 300, 288}, {3, 300, 0}, {6, 300, 0}, {7, 300, 1}};
    for (const Case& c : cases)
    {
        auto player = makePlayer({{"a", kBpm, c.beats, c.analysisMixOut}, {"b", kBpm, 40}});
        player->start();
        EXPECT_EQ(player->mixOutBeat, c.expected) << c.analysisMixOut;
    }
}

TEST(MixPlayer, MixOutAtTheRenderPositionMakesTheTransitionTheNextPiece)
{
    // Mix-out at 3 comes back as beat 0, the render position at start, so the first piece rendered
    // is already the transition and one report exists.
    auto player = makePlayer({{"a", kBpm, 64, 3}, {"b", kBpm, 64}});
    player->start();
    std::vector<float> out(2 * 16);
    ASSERT_EQ(player->pullFrames(out.data(), 16), 16u);
    ASSERT_GE(player->legs.size(), 1u);
    EXPECT_TRUE(player->legs.front().isTransition);
    EXPECT_EQ(player->legs.front().beat, 0);
    EXPECT_EQ(player->reports.size(), 1u);
}

// With no track to follow, no mix-out beat is set (-1).
TEST(MixPlayer, OneTrackPlaysInLegsToItsLastBeat)
{
    auto player = makePlayer({{"solo", kBpm, 40}});
    player->start();
    EXPECT_EQ(player->mixOutBeat, -1);
    std::vector<float> out(4096 * 2);

    ASSERT_EQ(player->pullFrames(out.data(), 4096), 4096u);
    // Nothing was buffered, and one 16-beat piece (7.5 s) is short of eight seconds.
    ASSERT_EQ(player->legs.size(), 2u);
    EXPECT_EQ(player->currentBeat, 32);
    EXPECT_EQ(player->legs[1].startFrame, nearest(16 * kBeat));
    EXPECT_FALSE(player->finished);

    size_t legsBefore = player->legs.size();
    size_t pulls = 1;
    bool sawFinishWhileBuffered = false;
    std::vector<size_t> counts;
    for (;;)
    {
        const size_t n = player->pullFrames(out.data(), 4096);
        counts.push_back(n);
        ++pulls;
        // After the first pull, each later pull renders at most one piece.
        EXPECT_LE(player->legs.size(), legsBefore + 1) << "at most one piece per later pull";
        legsBefore = player->legs.size();
        if (player->finished && player->bufferedSeconds() > 1.0)
            sawFinishWhileBuffered = true;
        if (n < 4096)
            break;
    }
    EXPECT_TRUE(sawFinishWhileBuffered) << "finished is raised when the last piece is rendered";
    EXPECT_EQ(player->legs.back().beat, 32);
    EXPECT_EQ(player->currentBeat, 40);
    // Legs at beats 0, 16 and 32: 330750 + 330750 + 165375 = 826875 frames. That leaves 3579
    // frames for the 202nd pull, hence the nonzero last count.
    const uint64_t total = 2 * nearest(16 * kBeat) + nearest(8 * kBeat);
    EXPECT_EQ(player->framesConsumed, total);
    EXPECT_GT(counts.back(), 0u);
    EXPECT_EQ(player->pullFrames(out.data(), 4096), 0u);
    EXPECT_EQ(parseStatus(*player).find("finished")->boolean, true);
}

TEST(MixPlayer, LastPullHandsOutTheRestAndLeavesTheOutputUntouched)
{
    auto player = makePlayer({{"solo", kBpm, 20}});
    player->start();
    // 330750 + 82688 = 413438 frames in a 16-beat leg and a 4-beat leg.
    const uint64_t total = nearest(16 * kBeat) + nearest(4 * kBeat);
    pullTo(*player, total - 10);
    ASSERT_TRUE(player->finished);
    ASSERT_EQ(player->framesConsumed, total - 10);
    std::vector<float> out(4096 * 2, 42.0f);
    EXPECT_EQ(player->pullFrames(out.data(), 4096), 10u);
    // The final pull writes its 10 frames (20 floats) and nothing past them.
    for (size_t i = 20; i < out.size(); ++i)
        ASSERT_EQ(out[i], 42.0f) << i;
    EXPECT_EQ(player->pullFrames(out.data(), 4096), 0u);
}

TEST(MixPlayer, PlayedAudioIsTheTrackItselfAcrossTrims)
{
    // 130 beats at the master tempo: about a minute, so the buffer is trimmed, and the
    // output must still be the source sample for sample.
    auto player = makePlayer({{"long", kBpm, 130}});
    // Taken before start() so the comparison uses the source as added.
    const std::vector<float> source = player->tracks[0].samples.toVector();
    player->start();
    size_t largestBuffer = 0;
    uint64_t lastDropped = 0;
    int trims = 0;
    std::vector<float> mix;
    std::vector<float> out(4096 * 2);
    for (;;)
    {
        const size_t n = player->pullFrames(out.data(), 4096);
        mix.insert(mix.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(2 * n));
        largestBuffer = std::max(largestBuffer, player->bufferFrames());
        if (player->framesDropped != lastDropped)
        {
            ++trims;
            lastDropped = player->framesDropped;
            // After a trim, every leg still kept ends beyond the dropped frames, so legs wholly
            // before them must have been removed.
            for (const Leg& leg : player->legs)
                EXPECT_GT(leg.endFrame, player->framesDropped);
        }
        if (n < 4096)
            break;
    }
    EXPECT_GE(trims, 1);
    // Thirty seconds handed out, a leg kept for mix-now, eight seconds and a piece ahead.
    EXPECT_LT(largestBuffer, static_cast<size_t>((30.0 + 8.0 + 3 * 7.5) * 44100.0));
    ASSERT_EQ(mix.size(), 2 * static_cast<size_t>(nearest(130 * kBeat)));
    for (size_t i = 0; i < mix.size(); ++i)
        ASSERT_EQ(mix[i], source[i]) << i;
}

// Inputs within ±0.95 pass unchanged. Beyond that the curve is odd: 1.0 gives about 0.98161 and
// -2.0 gives -1. From 0.95 to 3 it never decreases and stays within 1.
TEST(MixPlayer, SoftClipperShape)
{
    struct Case
    {
        float in;
        float out;
        float tolerance;
    } cases[] = {{0.95f, 0.95f, 0.0f},     {-0.95f, -0.95f, 0.0f}, {0.5f, 0.5f, 0.0f},
                 {1.0f, 0.98161f, 1e-5f},  {-2.0f, -1.0f, 1e-6f},  {0.0f, 0.0f, 0.0f},
                 {-1.0f, -0.98161f, 1e-5f}};
    for (const Case& c : cases)
        EXPECT_NEAR(sarvel::softClip(c.in), c.out, c.tolerance) << c.in;
    for (float x = 0.95f; x < 3.0f; x += 0.01f)
    {
        EXPECT_LT(sarvel::softClip(x), 1.0f + 1e-7f);
        EXPECT_GE(sarvel::softClip(x + 0.01f), sarvel::softClip(x));
    }
}

TEST(MixPlayer, StatusNamesAreEscapedAndDescribeTheRenderPosition)
{
    auto player = makePlayer({{"Say \"hi\"", kBpm, 40}, {"back\\slash", kBpm, 40}});
    // Even before start(), the status names the current and next tracks with JSON escaping, in
    // "key": value pairs separated by ", ".
    const std::string before = player->statusJson();
    EXPECT_NE(before.find("\"current\": \"Say \\\"hi\\\"\", \"next\": \"back\\\\slash\""), std::string::npos)
        << before;
    player->start();
    std::vector<float> out(4096 * 2);
    player->pullFrames(out.data(), 4096);
    const sarvel::JsonValue status = parseStatus(*player);
    EXPECT_EQ(status.find("current")->str, "Say \"hi\"");
    EXPECT_EQ(status.find("master_bpm")->number, 128.0);
    // Mix-out at beat 28: the first pull rendered 16 beats and the 12 up to it.
    EXPECT_NEAR(status.find("buffered_ahead_sec")->number,
                static_cast<double>(nearest(16 * kBeat) + nearest(12 * kBeat) - 4096) / 44100.0, 0.006);
    EXPECT_EQ(status.find("queue_len")->number, 2.0);
}

TEST(MixPlayer, SkipRefusals)
{
    std::vector<float> out(4096 * 2);
    {
        auto player = makePlayer({{"a", kBpm, 40}, {"b", kBpm, 40}});
        EXPECT_FALSE(player->skipNow()) << "before start";
        player->start();
        pullTo(*player, 1000);
        ASSERT_TRUE(player->skipNow());
        const std::string status = player->statusJson();
        // A refused skip changes nothing, and the status text stays identical.
        EXPECT_FALSE(player->skipNow()) << "on the last queued track";
        EXPECT_EQ(player->statusJson(), status);
    }
    {
        auto player = makePlayer({{"a", kBpm, 20}});
        player->start();
        pullAll(*player);
        ASSERT_TRUE(player->finished);
        EXPECT_FALSE(player->skipNow()) << "after finishing";
    }
}

// Skip acts from the render position, wherever the playhead is.
TEST(MixPlayer, SkipTransitionsFromTheRenderPositionAtEveryPlace)
{
    // Tracks of 64 beats mix out at beat 52: lead 52..58, window 58..64, then 6 post beats.
    const uint64_t transitionStart = 3 * nearest(16 * kBeat) + nearest(4 * kBeat);
    const uint64_t windowStart = transitionStart + nearest(6 * kBeat);
    struct Case
    {
        const char* place;
        uint64_t playhead;
    } cases[] = {{"leg", 100000},
                 {"lead", transitionStart + 30000},
                 {"window", windowStart + 30000},
                 {"post", windowStart + nearest(8 * kBeat)}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.place);
        auto player = makePlayer({{"a", kBpm, 64}, {"b", kBpm, 64}, {"c", kBpm, 64}});
        player->start();
        pullTo(*player, c.playhead);
        const size_t from = player->queuePos;
        const int fromBeat = player->currentBeat;
        const size_t reportsBefore = player->reports.size();
        // A skip starts a new frame timeline: consumed and dropped counts return to zero, and one
        // transition leg begins at the render beat, which need not be the playhead's beat, with a
        // 41344-frame lead.
        ASSERT_TRUE(player->skipNow());
        EXPECT_EQ(player->framesConsumed, 0u);
        EXPECT_EQ(player->framesDropped, 0u);
        ASSERT_EQ(player->legs.size(), 1u);
        const Leg& leg = player->legs[0];
        EXPECT_TRUE(leg.isTransition);
        EXPECT_EQ(leg.startFrame, 0u);
        EXPECT_EQ(leg.beat, fromBeat);
        EXPECT_EQ(leg.windowStartFrame, nearest(2 * kBeat)) << "a two-beat lead";
        EXPECT_EQ(player->legStartFrame, nearest(2 * kBeat));
        EXPECT_EQ(player->queuePos, from + 1);
        EXPECT_EQ(player->reports.size(), reportsBefore + 1);
        EXPECT_EQ(player->reports.back().from, player->tracks[from].name);
    }
}

// Each refusal, checked by comparing status text, must leave the player unchanged.
TEST(MixPlayer, MixNowRefusals)
{
    auto player = makePlayer({{"a", kBpm, 64}, {"b", kBpm, 64}});
    EXPECT_FALSE(player->mixNow()) << "before start";
    player->start();
    EXPECT_FALSE(player->mixNow()) << "nothing handed out yet";
    pullTo(*player, 50000);
    ASSERT_TRUE(player->skipNow());
    const std::string status = player->statusJson();
    EXPECT_FALSE(player->mixNow()) << "right after a skip nothing was handed out";
    EXPECT_EQ(player->statusJson(), status);
    // The skip moved the queue to b, the last track, on a new timeline, so 10000 frames are pulled
    // anew and no next track is left.
    pullTo(*player, 10000);
    const size_t legs = player->legs.size();
    const std::string later = player->statusJson();
    EXPECT_FALSE(player->mixNow()) << "no track follows the render position";
    EXPECT_EQ(player->legs.size(), legs);
    EXPECT_EQ(player->statusJson(), later);
}

TEST(MixPlayer, MixNowInNonLegModeIsRefused)
{
    MixConfig config;
    config.legMode = false;
    auto player = makePlayer({{"a", kBpm, 64}, {"b", kBpm, 64}, {"c", kBpm, 64}}, config);
    player->start();
    pullTo(*player, 20000);
    EXPECT_FALSE(player->mixNow());
}

// Mix-now at every place a playhead can be; tracks of 64 beats mix out at beat 52.
TEST(MixPlayer, MixNowStartsFromTheLastBeatBoundary)
{
    // Boundaries are found by flooring to the beat grid. 400000 is 69250 frames, or 3.35 beats,
    // into the second leg, so the cut is at beat 19. A playhead anywhere in a window falls back to
    // the window start, beat 58. After the window, beats count on track b from the window start:
    // 154031 frames, or 7.45 beats, gives beat 7.
    const uint64_t transitionStart = 3 * nearest(16 * kBeat) + nearest(4 * kBeat);
    const uint64_t windowStart = transitionStart + nearest(6 * kBeat);
    const uint64_t windowEnd = windowStart + nearest(6 * kBeat);
    struct Case
    {
        const char* place;
        uint64_t playhead;
        uint64_t boundary;
        size_t queuePos; // whose transition out it is
        int beat;        // of that track at the boundary
        bool reportKept; // the first transition's report survives
    } cases[] = {
        {"plain leg", 400000, nearest(16 * kBeat) + nearest(3 * kBeat), 0, 19, false},
        {"leg start", nearest(16 * kBeat), nearest(16 * kBeat), 0, 16, false},
        {"lead", transitionStart + 25000, transitionStart + nearest(kBeat), 0, 53, false},
        {"window", windowStart + 1, windowStart, 0, 58, false},
        {"window end", windowEnd - 1, windowStart, 0, 58, false},
        {"post", windowEnd + 30000, windowStart + nearest(7 * kBeat), 1, 7, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.place);
        auto player = makePlayer({{"a", kBpm, 64}, {"b", kBpm, 64}, {"c", kBpm, 64}});
        player->start();
        pullTo(*player, c.playhead);
        ASSERT_EQ(player->framesConsumed, c.playhead);
        LegLocation loc;
        ASSERT_TRUE(player->locateLeg(c.playhead, loc));
        EXPECT_EQ(loc.frame, c.boundary);
        EXPECT_EQ(static_cast<size_t>(loc.queuePos), c.queuePos);
        EXPECT_EQ(loc.beat, c.beat);

        // Mix-now rewinds consumption to the boundary and drops pieces that start past it. It adds
        // a transition with no lead and replaces the first report unless the cut lies after that
        // transition.
        ASSERT_TRUE(player->mixNow());
        EXPECT_EQ(player->framesConsumed, c.boundary);
        const Leg& last = player->legs.back();
        EXPECT_TRUE(last.isTransition);
        EXPECT_EQ(last.startFrame, c.boundary);
        EXPECT_EQ(last.windowStartFrame, c.boundary) << "no lead";
        EXPECT_EQ(static_cast<size_t>(last.queuePos), c.queuePos);
        EXPECT_EQ(last.beat, c.beat);
        EXPECT_EQ(player->legStartFrame, c.boundary);
        EXPECT_EQ(player->queuePos, c.queuePos + 1);
        for (const Leg& leg : player->legs)
            EXPECT_LE(leg.startFrame, c.boundary);
        EXPECT_EQ(player->reports.size(), c.reportKept ? 2u : 1u);
        EXPECT_EQ(player->reports.back().index, static_cast<int>(player->reports.size()) - 1);
        EXPECT_EQ(player->reports.back().from, player->tracks[c.queuePos].name);

        // The frames from the boundary on are handed out anew: the lead-less transition
        // begins with the outgoing beat it starts on.
        std::vector<float> out(4096 * 2);
        EXPECT_EQ(player->pullFrames(out.data(), 4096), 4096u);
        EXPECT_EQ(player->framesConsumed, c.boundary + 4096);
    }
}

TEST(MixPlayer, MixNowInAWindowDropsTheTransitionsRenderedAhead)
{
    // Track b is so short that its own transition out follows right after the one that
    // brought it in: both are rendered while the first window plays.
    auto player = makePlayer({{"a", kBpm, 40}, {"b", kBpm, 20}, {"c", kBpm, 64}, {"d", kBpm, 64}});
    player->start();
    // 330750 + 248063 + 124031 = 702844, where the a-to-b window opens. b's own mix-out at beat 8
    // is already rendered by then.
    const uint64_t windowStart = nearest(16 * kBeat) + nearest(12 * kBeat) + nearest(6 * kBeat);
    pullTo(*player, windowStart + 20000);
    const sarvel::JsonValue before = parseStatus(*player);
    ASSERT_EQ(before.find("transitions_rendered")->number, 2.0);
    // Cutting inside the first window drops the b-to-c transition rendered ahead and keeps the
    // report from a, so the count falls from 2 to 1.
    ASSERT_TRUE(player->mixNow());
    const sarvel::JsonValue after = parseStatus(*player);
    EXPECT_EQ(after.find("transitions_rendered")->number, 1.0);
    EXPECT_EQ(player->reports[0].from, "a");
    EXPECT_EQ(player->legs.back().windowStartFrame, windowStart);
    EXPECT_EQ(player->framesConsumed, windowStart);
}

TEST(MixPlayer, MixNowAfterATrimFindsItsBoundaryStillBuffered)
{
    // A long single leg run: the playhead passes the thirty-second trim point inside a leg.
    auto player = makePlayer({{"a", kBpm, 200}, {"b", kBpm, 64}});
    player->start();
    std::vector<float> out(4096 * 2);
    // Pulls until the first trim, which must fall inside a's long leg run, with every pull full.
    while (player->framesDropped == 0)
        ASSERT_EQ(player->pullFrames(out.data(), 4096), 4096u);
    const uint64_t dropped = player->framesDropped;
    ASSERT_TRUE(player->mixNow());
    // The boundary found lies at or after the dropped frames, so the frames from it on are still
    // buffered.
    EXPECT_GE(player->framesConsumed, dropped);
    EXPECT_EQ(player->pullFrames(out.data(), 4096), 4096u);
}

TEST(MixPlayer, IncomingMixedInFarBeforeItsFirstBeatStillLeadsToTheNext)
{
    // b enters 20 beats before its first beat, so after its transition the render position
    // is beat -8, and its own transition out is due at once.
    auto player = makePlayer({{"a", kBpm, 40}, {"b", kBpm, 10, 0, -20}, {"c", kBpm, 40}});
    player->start();
    pullAll(*player);
    ASSERT_EQ(player->reports.size(), 2u);
    EXPECT_EQ(player->reports[1].from, "b");
    EXPECT_EQ(player->reports[1].to, "c");
    EXPECT_EQ(player->queuePos, 2u);
}

TEST(MixPlayer, TransitionLimitFinishesTheMix)
{
    // After one transition the mix finishes on b, and c never plays.
    MixConfig config;
    config.maxTransitions = 1;
    auto player = makePlayer({{"a", kBpm, 30}, {"b", kBpm, 30}, {"c", kBpm, 30}}, config);
    player->start();
    pullAll(*player);
    EXPECT_TRUE(player->finished);
    EXPECT_EQ(player->reports.size(), 1u);
    EXPECT_EQ(player->queuePos, 1u);
}

TEST(MixPlayer, NonLegModeChainsTransitions)
{
    MixConfig config;
    config.legMode = false;
    auto player = makePlayer({{"a", kBpm, 64, 0, 4}, {"b", kBpm, 64, 0, 8}, {"c", kBpm, 64, 0, 2}}, config);
    player->start();
    ASSERT_EQ(player->legs.size(), 1u);
    EXPECT_FALSE(player->legs[0].isTransition);
    EXPECT_EQ(player->legs[0].beat, 4);
    // The first plain piece runs 12 beats, from mix-in beat 4 to beat 16.
    EXPECT_EQ(player->legs[0].endFrame, nearest(12 * kBeat));
    EXPECT_EQ(player->currentBeat, 16);
    EXPECT_EQ(player->legStartBeat, 4);
    pullAll(*player);
    ASSERT_EQ(player->reports.size(), 2u);
    EXPECT_EQ(player->reports[0].to, "b");
    EXPECT_EQ(player->reports[1].to, "c");
    // Each transition's lead starts where the previous piece ended.
    EXPECT_EQ(player->legs.back().startFrame, nearest(12 * kBeat) + nearest(18 * kBeat));
    // The totals show two transition pieces of 18 beats (372094 frames) each, chained with nothing
    // between them.
    EXPECT_EQ(player->framesConsumed, nearest(12 * kBeat) + 2 * nearest(18 * kBeat));
}

TEST(MixPlayer, EngineAutoDJAppendsTheBestRankedTrack)
{
    MixConfig config;
    config.autoDJ = true;
    config.maxTransitions = 2;
    auto player = std::make_unique<MixPlayer>(config);
    // t0 and t2 share t0's key and artist, t1 differs in key, and t3 shares the key with another
    // artist.
    const char* keys[] = {"8A", "3B", "8A", "8A"};
    const char* artists[] = {"same", "other", "same", "other"};
    for (int i = 0; i < 4; ++i)
    {
        addTrack(*player, {"t" + std::to_string(i), kBpm, 40});
        player->analyses.back().camelot = keys[i];
        player->analyses.back().artist = artists[i];
    }
    player->setQueue({0});
    player->start();
    // At the start no artist counts as recent yet: t2 and t3 tie and the path decides.
    ASSERT_EQ(player->queue.size(), 2u);
    EXPECT_EQ(player->queue[1], 2);
    // The appended track counts as the next one, so t0 mixes out at 40 - 12.
    EXPECT_EQ(player->mixOutBeat, 40 - 12);
    pullAll(*player);
    // From t2, t0 has the key but its artist was just played; t3 wins.
    ASSERT_GE(player->queue.size(), 3u);
    EXPECT_EQ(player->queue[2], 3);
    ASSERT_EQ(player->reports.size(), 2u);
    EXPECT_EQ(player->reports[1].to, "t3");
    EXPECT_TRUE(player->finished);
}

// A first track without a tempo leaves the mix without a master tempo: it plays whole,
// the next one enters over its last frames by a pure fade and then plays at its own tempo.
TEST(MixPlayer, FirstTrackWithoutTempoPlaysWholeIntoTheNext)
{
    auto player = std::make_unique<MixPlayer>(MixConfig());
    TrackAudio free;
    free.name = "free";
    free.bpm = 0.0;
    free.samples = clickTrack(0.0, 0.0, 10.0);
    player->addTrack(std::move(free), TrackAnalysis(), 0);
    addTrack(*player, {"beat", 124.0, 40});
    player->setQueue({0, 1});
    player->start();
    EXPECT_EQ(player->masterBpm, 0.0);
    EXPECT_EQ(player->mixOutBeat, 0);

    std::vector<float> out(4096 * 2);
    ASSERT_EQ(player->pullFrames(out.data(), 4096), 4096u);
    ASSERT_GE(player->legs.size(), 1u);
    const Leg transition = player->legs[0];
    const double beat = 44100.0 * 60.0 / 124.0;
    ASSERT_TRUE(transition.isTransition);
    // One beat at 124 BPM is about 21338.7 frames, so the six-beat window is 128032 frames. It is
    // placed at the very end of the free track, and the leg starts right at the window, with no
    // lead.
    EXPECT_EQ(transition.windowFrames, nearest(6 * beat));
    EXPECT_EQ(transition.windowStartFrame, 441000u - nearest(6 * beat));
    EXPECT_EQ(player->legStartFrame, transition.windowStartFrame);
    EXPECT_TRUE(player->reports[0].fallback);
    EXPECT_FALSE(player->mixNow()) << "no master grid to cut on";

    pullAll(*player);
    // 12 + 16 + 12 beats at 124 BPM, or 256065 + 341419 + 256065 frames, cover all 40 beats of the
    // incoming track, played from the window start.
    const uint64_t incoming = nearest(12 * beat) + nearest(16 * beat) + nearest(12 * beat);
    EXPECT_EQ(player->framesConsumed, transition.windowStartFrame + incoming);
    EXPECT_TRUE(player->finished);
}

// Twelve tracks of about a minute at varied tempos, pulled through the handle as the
// playback service does: the buffer stays bounded and no sample leaves [-1, 1].
TEST(MixPlayerSoak, TwelveTracksThroughTheHandle)
{
    // The mix is driven only through the C functions, with each track's analysis passed as compact
    // JSON text.
    sarvel_engine* engine = sarvel_create(1);
    ASSERT_NE(engine, nullptr);
    const double tempos[] = {124.0, 118.0, 130.0, 126.0, 121.0, 128.0,
                             119.5, 125.0, 131.0, 122.0, 127.0, 124.0};
    std::vector<int> order;
    for (int i = 0; i < 12; ++i)
    {
        // Loud songs with sections, so the planner picks every kind of transition and the
        // overlaps in the windows pass full scale.
        testmusic::SongParams params;
        params.bpm = tempos[i];
        params.firstBeatSec = 0.2;
        params.lengthSec = 50.0 + i;
        // Sections span the whole beats in the song, with the fraction truncated: 50 s at 124 BPM
        // gives 103.
        params.sections = testmusic::typicalSections(static_cast<int>(params.lengthSec * params.bpm / 60.0));
        params.lowShareStart = i % 3 == 0 ? 0.7 : 0.4;
        params.lowShareEnd = i % 2 == 0 ? 0.7 : 0.3;
        params.seed = static_cast<uint64_t>(i) + 1;
        params.rootPitchClass = (i * 5) % 12;
        params.peakLevel = 0.9f;
        const std::vector<float> samples = testmusic::synthesiseSong(params).samples;

        TrackAnalysis analysis;
        analysis.path = "soak/" + std::to_string(i) + ".wav";
        analysis.has_bpm = true;
        analysis.bpm = params.bpm;
        analysis.first_beat_s = params.firstBeatSec;
        analysis.camelot = testmusic::camelotKey(params.rootPitchClass, params.minor);
        for (const testmusic::Section& section : params.sections)
            analysis.segments.push_back({section.kind, section.startBeat, section.endBeat, section.energy});
        analysis.low_in = params.lowShareStart;
        analysis.low_out = params.lowShareEnd;
        analysis.analyser_version = 2;
        const std::string text = sarvel::writeJson(sarvel::analysisToJson(analysis), -1);
        const std::string name = "soak " + std::to_string(i);
        // Frames are the interleaved sample count over two channels; indexes must come back in
        // order from 0.
        const int index =
            sarvel_add_track(engine, name.c_str(), samples.data(), static_cast<int>(samples.size() / 2), 2,
                             params.bpm, params.firstBeatSec, text.c_str(), 0);
        ASSERT_EQ(index, i);
        order.push_back(index);
    }
    ASSERT_EQ(sarvel_set_queue(engine, order.data(), 12), 0);
    ASSERT_EQ(sarvel_start(engine), 0);

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Large blocks are mapped separately and counted in hblkhd.
    const auto heapInUse = []
    {
        // Heap in use is the small-block total plus the separately mapped large blocks; the peak
        // is kept from the start to the end of the mix.
        const struct mallinfo2 info = mallinfo2();
        return info.uordblks + info.hblkhd;
    };
    const size_t heapAtStart = heapInUse();
    size_t heapPeak = heapAtStart;
#endif
    std::vector<float> out(4096 * 2);
    uint64_t total = 0;
    size_t pulls = 0;
    float peak = 0.0f;
    std::set<std::string> types;
    for (;;)
    {
        const int n = sarvel_render(engine, out.data(), 4096);
        // Every 64th pull the status is parsed and any non-empty last-transition kind is
        // collected. The polling runs before `n` is checked, so it also covers the final pull.
        if (pulls % 64 == 0)
        {
            char text[1600];
            ASSERT_GT(sarvel_status_json(engine, text, sizeof text), 0);
            sarvel::JsonValue status;
            std::string error;
            ASSERT_TRUE(sarvel::parseJson(text, status, error)) << error;
            if (!status.find("last_transition")->str.empty())
                types.insert(status.find("last_transition")->str);
        }
        ASSERT_GE(n, 0);
        ++pulls;
        for (int i = 0; i < 2 * n; ++i)
        {
            // No sample may fall outside [-1, 1], even where the overlapping windows pass full
            // scale.
            ASSERT_TRUE(out[static_cast<size_t>(i)] >= -1.0f && out[static_cast<size_t>(i)] <= 1.0f);
            peak = std::max(peak, std::fabs(out[static_cast<size_t>(i)]));
        }
        total += static_cast<uint64_t>(n);
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        heapPeak = std::max(heapPeak, heapInUse());
#endif
        if (n < 4096)
            break;
        // Ends a run that never reaches a short pull.
        ASSERT_LT(pulls, 1000000u);
    }
    EXPECT_EQ(sarvel_is_finished(engine), 1);
    EXPECT_GT(peak, 0.95f) << "the clipper was exercised";
    // Twelve tracks minus what the transitions overlap: well over eight minutes.
    EXPECT_GT(static_cast<double>(total) / 44100.0, 8.0 * 60.0);
    char buffer[1600];
    ASSERT_GT(sarvel_status_json(engine, buffer, sizeof buffer), 0);
    // Twelve tracks make eleven transitions, and the exact text pins the status layout of "key":
    // value followed by ", ".
    EXPECT_NE(std::string(buffer).find("\"transitions_rendered\": 11,"), std::string::npos) << buffer;
    EXPECT_GE(types.size(), 3u) << "the sections and low shares lead to several kinds of transition";
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Without trimming the mix alone would grow past 170 MB; trimmed it stays near a
    // minute of audio (about 21 MB) plus the stretchers' work blocks.
    EXPECT_LT(heapPeak - heapAtStart, size_t(64) * 1024 * 1024);
#endif
    // The handle is released only here, so an earlier ASSERT failure returns without destroying
    // it.
    sarvel_destroy(engine);
}
} // namespace
