/*
 * Drives the engine's C interface end to end through handles that destroy their engine on every
 * way out. The cases cover null handles and refused arguments, mono playback, shared sample
 * buffers, a queue extended while it plays, names and analysis text, the status JSON layout and
 * its truncation, rendering past the end, tracks without a tempo, and an allocation failure under
 * a lowered address-space limit. The helpers create an engine, add interleaved stereo tracks,
 * parse the status text into a JsonValue and pull render blocks until one comes back short. Each
 * case builds its own engines, and the order it needs is: add tracks, set the queue, start,
 * render.
 */
#include "engine_handle.h"
#include "player_test_tracks.h"

#include "sarvel/json.h"
#include "sarvel/sarvel.h"
#include "sarvel/shared_track.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Set from GCC's sanitizer macros or Clang's __has_feature; when it is set, the death test and its
// helpers below are not compiled.
#define PLAYERTEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PLAYERTEST_SANITIZED 1
#endif
#endif

#if !defined(PLAYERTEST_SANITIZED)
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#endif

namespace
{
using playertest::analysisJson;
using playertest::clickTrack;
using playertest::secondsForBeats;

using playertest::Engine;

Engine makeEngine()
{
    // Passes 1 to sarvel_create; the growing-queue case passes 0, which its comment calls the
    // engine's own stretcher.
    return Engine(sarvel_create(1));
}

int addStereo(sarvel_engine* engine, const std::string& name, const std::vector<float>& samples, double bpm,
              const char* analysis = nullptr, int mixInBeat = 0)
{
    // The frame count is half the float count because the samples are interleaved stereo; the
    // first-beat time is fixed at 0.
    return sarvel_add_track(engine, name.c_str(), samples.data(), static_cast<int>(samples.size() / 2), 2,
                            bpm, 0.0, analysis, mixInBeat);
}

sarvel::JsonValue status(sarvel_engine* engine)
{
    // The same 1600 bytes the layout cases use; the status text and its NUL must fit.
    char buffer[1600];
    const int length = sarvel_status_json(engine, buffer, sizeof buffer);
    EXPECT_GT(length, 0);
    sarvel::JsonValue value;
    std::string error;
    EXPECT_TRUE(
        sarvel::parseJson(std::string(buffer, length > 0 ? static_cast<size_t>(length) : 0), value, error))
        << error << " in " << buffer;
    return value;
}

std::string statusText(sarvel_engine* engine, const char* key)
{
    const sarvel::JsonValue value = status(engine);
    const sarvel::JsonValue* member = value.find(key);
    // A missing key reads as the marker <absent>, so any comparison with a real name fails
    // visibly.
    return member != nullptr ? member->str : std::string("<absent>");
}

double statusNumber(sarvel_engine* engine, const char* key)
{
    const sarvel::JsonValue value = status(engine);
    const sarvel::JsonValue* member = value.find(key);
    // NaN for a missing key never compares equal, so the check fails instead of matching zero.
    return member != nullptr ? member->number : NAN;
}

// Pulls in blocks of `block` frames until a pull runs short; answers every frame pulled.
std::vector<float> pullToEnd(sarvel_engine* engine, int block, std::vector<int>* counts = nullptr)
{
    std::vector<float> mix;
    std::vector<float> out(static_cast<size_t>(block) * 2);
    for (;;)
    {
        // The return value is the number of frames written. Anything below the block size,
        // including 0 or -1, ends the pull after this block.
        const int n = sarvel_render(engine, out.data(), block);
        if (counts != nullptr)
            counts->push_back(n);
        if (n > 0)
            mix.insert(mix.end(), out.begin(), out.begin() + 2 * n);
        if (n < block)
            break;
    }
    return mix;
}

TEST(Handle, NullHandleAnswersEachFunctionsErrorValue)
{
    float samples[4] = {0, 0, 0, 0};
    int order[1] = {0};
    char buffer[16] = "untouched";
    sarvel_destroy(nullptr);
    EXPECT_EQ(sarvel_add_track(nullptr, "a", samples, 2, 2, 120.0, 0.0, nullptr, 0), -1);
    EXPECT_EQ(sarvel_set_queue(nullptr, order, 1), -1);
    EXPECT_EQ(sarvel_start(nullptr), -1);
    EXPECT_EQ(sarvel_render(nullptr, samples, 2), -1);
    EXPECT_EQ(sarvel_skip(nullptr), -1);
    EXPECT_EQ(sarvel_mix_now(nullptr), -1);
    // A null handle reports finished (1), unlike the -1 of the other functions.
    EXPECT_EQ(sarvel_is_finished(nullptr), 1);
    EXPECT_EQ(sarvel_status_json(nullptr, buffer, sizeof buffer), -1);
    // The status buffer keeps its text when the handle is null.
    EXPECT_STREQ(buffer, "untouched");
}

TEST(Handle, BadTrackArgumentsAnswerMinusOneAndKeepTheNextIndex)
{
    Engine engine = makeEngine();
    ASSERT_NE(engine, nullptr);
    const std::vector<float> samples = clickTrack(120.0, 0.0, 1.0);
    const int frames = static_cast<int>(samples.size() / 2);
    struct Case
    {
        const float* samples;
        int frames;
        int channels;
    } cases[] = {{samples.data(), frames, 3},
                 {samples.data(), 0, 2},
                 {samples.data(), -5, 1},
                 {nullptr, frames, 2},
                 {samples.data(), frames, 0}};
    EXPECT_EQ(addStereo(engine.get(), "first", samples, 120.0), 0);
    for (const Case& c : cases)
        EXPECT_EQ(
            sarvel_add_track(engine.get(), "bad", c.samples, c.frames, c.channels, 120.0, 0.0, nullptr, 0),
            -1);
    // A refused add uses no index, so the next good track gets 1.
    EXPECT_EQ(addStereo(engine.get(), "second", samples, 120.0), 1);
    EXPECT_EQ(addStereo(engine.get(), "third", samples, 120.0), 2);
}

TEST(Handle, MonoTrackIsPlayedOnBothSidesSampleForSample)
{
    Engine engine = makeEngine();
    // At the master tempo the first track is copied unstretched from its first beat.
    std::vector<float> mono(static_cast<size_t>(secondsForBeats(120.0, 0.0, 20) * playertest::kRate));
    for (size_t i = 0; i < mono.size(); ++i)
        mono[i] = 0.5f * std::sin(static_cast<float>(i) * 0.01f);
    ASSERT_EQ(sarvel_add_track(engine.get(), "mono", mono.data(), static_cast<int>(mono.size()), 1, 120.0,
                               0.0, nullptr, 0),
              0);
    const int order[] = {0};
    ASSERT_EQ(sarvel_set_queue(engine.get(), order, 1), 0);
    ASSERT_EQ(sarvel_start(engine.get()), 0);
    std::vector<float> out(4096 * 2);
    ASSERT_EQ(sarvel_render(engine.get(), out.data(), 4096), 4096);
    for (size_t i = 0; i < 4096; ++i)
    {
        // Exact equality on both sides: the mono sample is duplicated with no change in gain.
        ASSERT_EQ(out[2 * i], mono[i]) << i;
        ASSERT_EQ(out[2 * i + 1], mono[i]) << i;
    }
}

// A shared hand-over holds the caller's very buffer (two instances and the caller: three owners,
// no copy) and mixes exactly what a copying hand-over of the same samples mixes; freeing the
// instances leaves the caller's buffer whole.
TEST(Handle, SharedTrackIsHeldOnceAndMixesLikeACopy)
{
    const std::vector<float> a = clickTrack(120.0, 0.0, secondsForBeats(120.0, 0.0, 40));
    const std::vector<float> b = clickTrack(124.0, 0.1, secondsForBeats(124.0, 0.1, 40), 0.3f);
    // Each shared buffer gets its own copy, so the vectors a and b stay available to compare
    // against.
    const sarvel::SampleBuffer sharedA{std::vector<float>(a)};
    const sarvel::SampleBuffer sharedB{std::vector<float>(b)};
    const std::string jsonA = analysisJson("a", 120.0, true, 24);
    const std::string jsonB = analysisJson("b", 124.0, true, 24);

    Engine copied = makeEngine();
    ASSERT_EQ(addStereo(copied.get(), "a", a, 120.0, jsonA.c_str(), 8), 0);
    ASSERT_EQ(sarvel_add_track(copied.get(), "b", b.data(), static_cast<int>(b.size() / 2), 2, 124.0, 0.1,
                               jsonB.c_str(), 8),
              1);
    std::vector<float> expected;
    {
        Engine shared = makeEngine();
        Engine again = makeEngine();
        for (sarvel_engine* e : {shared.get(), again.get()})
        {
            // Each add takes one more owner of the same buffer instead of copying it.
            ASSERT_EQ(sarvel::addSharedTrack(e, "a", sharedA, 120.0, 0.0, jsonA.c_str(), 8), 0);
            ASSERT_EQ(sarvel::addSharedTrack(e, "b", sharedB, 124.0, 0.1, jsonB.c_str(), 8), 1);
        }
        EXPECT_EQ(sharedA.owners(), 3);
        EXPECT_EQ(sharedB.owners(), 3);
        const int order[] = {0, 1};
        for (sarvel_engine* e : {copied.get(), shared.get()})
        {
            ASSERT_EQ(sarvel_set_queue(e, order, 2), 0);
            ASSERT_EQ(sarvel_start(e), 0);
        }
        expected = pullToEnd(copied.get(), 4096);
        const std::vector<float> mixed = pullToEnd(shared.get(), 4096);
        ASSERT_EQ(mixed.size(), expected.size());
        // A bytewise comparison, so even a sign-of-zero difference would show.
        EXPECT_EQ(std::memcmp(mixed.data(), expected.data(), mixed.size() * sizeof(float)), 0);
    }
    // The inner engines are destroyed at the end of the block above, leaving only the local owner,
    // whose samples must be unchanged.
    EXPECT_EQ(sharedA.owners(), 1);
    EXPECT_EQ(sharedA.toVector(), a);
}

// A queue handed over a few tracks at a time, each extension made before the instance plays the
// track two places before its end, mixes exactly like the whole queue handed over at once: the
// playback service starts on the first decoded tracks and extends the queue as the rest decode.
TEST(Handle, QueueExtendedAheadOfThePlayheadMixesLikeTheWholeQueue)
{
    const double bpms[] = {120.0, 124.0, 118.0, 126.0, 121.0};
    std::vector<sarvel::SampleBuffer> audio;
    std::vector<std::string> analyses;
    for (int i = 0; i < 5; ++i)
    {
        // Each track has a different tempo and level, so each one's part of the mix can be told
        // apart.
        audio.emplace_back(clickTrack(bpms[i], 0.05, secondsForBeats(bpms[i], 0.05, 28), 0.2f + 0.1f * i));
        analyses.push_back(analysisJson(std::string(1, static_cast<char>('a' + i)), bpms[i], true, 20));
    }
    const auto add = [&](sarvel_engine* e, int i)
    {
        const std::string name(1, static_cast<char>('a' + i));
        return sarvel::addSharedTrack(e, name.c_str(), audio[static_cast<size_t>(i)], bpms[i], 0.05,
                                      analyses[static_cast<size_t>(i)].c_str(), 4);
    };
    const int order[] = {0, 1, 2, 3, 4};

    // The engine's own stretcher: the mix is compared, not its sound, and it is quicker.
    Engine whole(sarvel_create(0));
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(add(whole.get(), i), i);
    ASSERT_EQ(sarvel_set_queue(whole.get(), order, 5), 0);
    ASSERT_EQ(sarvel_start(whole.get()), 0);
    const std::vector<float> expected = pullToEnd(whole.get(), 4096);

    Engine growing(sarvel_create(0));
    // A null handle reports position -1.
    EXPECT_EQ(sarvel::queuePosition(nullptr), -1);
    int queued = 3;
    for (int i = 0; i < queued; ++i)
        ASSERT_EQ(add(growing.get(), i), i);
    ASSERT_EQ(sarvel_set_queue(growing.get(), order, queued), 0);
    ASSERT_EQ(sarvel_start(growing.get()), 0);
    std::vector<float> mixed;
    std::vector<float> out(4096 * 2);
    int extensions = 0;
    for (;;)
    {
        const int position = sarvel::queuePosition(growing.get());
        // queuePosition must agree with queue_pos in the status JSON at every step.
        EXPECT_EQ(position, static_cast<int>(statusNumber(growing.get(), "queue_pos")));
        // Extends the queue once the playhead is within two places of its end: with 3 queued,
        // position 1 triggers adding track 3.
        if (queued < 5 && position + 2 >= queued)
        {
            ASSERT_EQ(add(growing.get(), queued), queued);
            ++queued;
            ASSERT_EQ(sarvel_set_queue(growing.get(), order, queued), 0);
            ++extensions;
            // Checks again before rendering, so several tracks could be added back to back if the
            // playhead had already advanced.
            continue;
        }
        const int n = sarvel_render(growing.get(), out.data(), 4096);
        if (n > 0)
            mixed.insert(mixed.end(), out.begin(), out.begin() + 2 * n);
        if (n < 4096)
            break;
    }
    // Exactly two extensions, adding tracks 3 and 4.
    EXPECT_EQ(extensions, 2);
    ASSERT_EQ(mixed.size(), expected.size());
    EXPECT_EQ(std::memcmp(mixed.data(), expected.data(), mixed.size() * sizeof(float)), 0);
}

// Samples that are not all finite are not shared but go through the copying hand-over; an empty
// buffer or a null handle is refused like a bad copy.
TEST(Handle, SharedTrackRefusalsAndNonFiniteSamples)
{
    Engine engine = makeEngine();
    EXPECT_EQ(sarvel::addSharedTrack(engine.get(), "empty", sarvel::SampleBuffer(), 120.0, 0.0, nullptr, 0),
              -1);
    const sarvel::SampleBuffer one{0.25f, -0.25f};
    EXPECT_EQ(sarvel::addSharedTrack(nullptr, "null", one, 120.0, 0.0, nullptr, 0), -1);
    const sarvel::SampleBuffer odd{0.5f, NAN, 0.5f, 0.5f};
    // A NaN sample sends the track through the copying path: it is still added, but the buffer
    // gains no owner.
    EXPECT_EQ(sarvel::addSharedTrack(engine.get(), "odd", odd, 120.0, 0.0, nullptr, 0), 0);
    EXPECT_EQ(odd.owners(), 1);
    EXPECT_EQ(sarvel::addSharedTrack(engine.get(), "one", one, 120.0, 0.0, nullptr, 0), 1);
    EXPECT_EQ(one.owners(), 2);
    // What the maker found travels with the buffer: a copy of it is not shared either, and an
    // infinity counts as a number that is not finite.
    const sarvel::SampleBuffer oddCopy = odd;
    EXPECT_FALSE(oddCopy.allFinite());
    EXPECT_EQ(sarvel::addSharedTrack(engine.get(), "odd again", oddCopy, 120.0, 0.0, nullptr, 0), 2);
    // The buffer and its copy share storage, and the engine adds no owner of its own.
    EXPECT_EQ(odd.owners(), 2); // itself and its copy: the engine holds copies
    const sarvel::SampleBuffer infinite{0.5f, INFINITY};
    EXPECT_FALSE(infinite.allFinite());
    EXPECT_EQ(sarvel::addSharedTrack(engine.get(), "infinite", infinite, 120.0, 0.0, nullptr, 0), 3);
    EXPECT_EQ(infinite.owners(), 1);
    EXPECT_TRUE(one.allFinite());
    EXPECT_TRUE(sarvel::SampleBuffer().allFinite());
}

TEST(Handle, NameAndAnalysisTextAreKeptApart)
{
    const std::vector<float> samples = clickTrack(128.0, 0.0, secondsForBeats(128.0, 0.0, 40));
    // Two measured records at one tempo with a hot outro into a hot intro: the planner
    // brakes. Any analysis it cannot use leaves an unmeasured record and a pure fade.
    const std::string hot =
        ",\"segments\":[{\"kind\":\"outro\",\"start_beat\":0,\"end_beat\":40,\"energy\":8}]";
    struct Case
    {
        const char* label;
        std::string firstAnalysis;
        const char* expectedType;
    } cases[] = {
        {"usable text with another path", analysisJson("elsewhere/a.flac", 128.0, true, 0, "", 5.0, "", hot),
         "brake"},
        {"no path", "{\"has_bpm\":true,\"bpm\":128,\"analyser_version\":2}", "purefade"},
        {"empty path", "{\"path\":\"\",\"has_bpm\":true,\"bpm\":128,\"analyser_version\":2}", "purefade"},
        {"array", "[" + analysisJson("a", 128.0, true, 0, "", 5.0, "", hot) + "]", "purefade"},
        {"malformed", "{\"path\":\"a\",", "purefade"},
        {"empty text", "", "purefade"},
    };
    const std::string second = analysisJson("b", 128.0, true, 0, "", 5.0, "", hot);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        Engine engine = makeEngine();
        // The quotes in the name must come back unescaped after the status JSON is parsed.
        ASSERT_EQ(addStereo(engine.get(), "Track \"A\"", samples, 128.0, c.firstAnalysis.c_str()), 0);
        ASSERT_EQ(addStereo(engine.get(), "Track B", samples, 128.0, second.c_str()), 1);
        const int order[] = {0, 1};
        ASSERT_EQ(sarvel_set_queue(engine.get(), order, 2), 0);
        ASSERT_EQ(sarvel_start(engine.get()), 0);
        EXPECT_EQ(statusText(engine.get(), "current"), "Track \"A\"");
        EXPECT_EQ(statusText(engine.get(), "next"), "Track B");
        pullToEnd(engine.get(), 4096);
        // The planner's choice shows whether the first record was used: brake if it was, purefade
        // if it was not.
        EXPECT_EQ(statusText(engine.get(), "last_transition"), c.expectedType);
    }
}

TEST(Handle, NullNameAndTempoZeroWithoutAnalysis)
{
    Engine engine = makeEngine();
    const std::vector<float> samples = clickTrack(120.0, 0.0, 3.0);
    // A null name and tempo 0 with no analysis are accepted; the status then shows an empty name.
    ASSERT_EQ(sarvel_add_track(engine.get(), nullptr, samples.data(), static_cast<int>(samples.size() / 2), 2,
                               0.0, 0.0, nullptr, 0),
              0);
    const int order[] = {0};
    ASSERT_EQ(sarvel_set_queue(engine.get(), order, 1), 0);
    EXPECT_EQ(statusText(engine.get(), "current"), "");
}

TEST(Handle, QueueRefusalsKeepTheEarlierQueue)
{
    Engine engine = makeEngine();
    const std::vector<float> samples = clickTrack(120.0, 0.0, 2.0);
    for (const char* name : {"t0", "t1"})
        ASSERT_GE(addStereo(engine.get(), name, samples, 120.0), 0);
    const int good[] = {1, 0};
    ASSERT_EQ(sarvel_set_queue(engine.get(), good, 2), 0);
    const int outside[] = {0, 2};
    const int negative[] = {-1};
    // Zero or negative length, a null order, an index past the last track and a negative index are
    // each refused.
    EXPECT_EQ(sarvel_set_queue(engine.get(), good, 0), -1);
    EXPECT_EQ(sarvel_set_queue(engine.get(), good, -3), -1);
    EXPECT_EQ(sarvel_set_queue(engine.get(), nullptr, 2), -1);
    EXPECT_EQ(sarvel_set_queue(engine.get(), outside, 2), -1);
    EXPECT_EQ(sarvel_set_queue(engine.get(), negative, 1), -1);
    // The earlier queue {1, 0} remains: t1 is current and the length is still 2.
    EXPECT_EQ(statusText(engine.get(), "current"), "t1");
    EXPECT_EQ(statusNumber(engine.get(), "queue_len"), 2.0);
}

TEST(Handle, UnstartedOrEmptyInstancesRenderNothingAndRefuse)
{
    std::vector<float> out(64 * 2, 7.0f);
    Engine empty = makeEngine();
    // An engine with no tracks starts, answers 0 everywhere and does not report finished.
    EXPECT_EQ(sarvel_start(empty.get()), 0);
    EXPECT_EQ(sarvel_render(empty.get(), out.data(), 64), 0);
    EXPECT_EQ(sarvel_skip(empty.get()), 0);
    EXPECT_EQ(sarvel_mix_now(empty.get()), 0);
    EXPECT_EQ(sarvel_is_finished(empty.get()), 0);

    Engine unstarted = makeEngine();
    const std::vector<float> samples = clickTrack(120.0, 0.0, 10.0);
    ASSERT_EQ(addStereo(unstarted.get(), "t", samples, 120.0), 0);
    ASSERT_EQ(addStereo(unstarted.get(), "u", samples, 120.0), 1);
    const int order[] = {0, 1};
    ASSERT_EQ(sarvel_set_queue(unstarted.get(), order, 2), 0);
    // Before start, render writes nothing, as the 7.0 fill checked below shows.
    EXPECT_EQ(sarvel_render(unstarted.get(), out.data(), 64), 0);
    EXPECT_EQ(sarvel_skip(unstarted.get()), 0);
    EXPECT_EQ(sarvel_mix_now(unstarted.get()), 0);
    for (float v : out)
        ASSERT_EQ(v, 7.0f);
    // A zero frame count or a null output buffer is an error, distinct from the 0 returned when
    // there is nothing to render.
    EXPECT_EQ(sarvel_render(unstarted.get(), out.data(), 0), -1);
    EXPECT_EQ(sarvel_render(unstarted.get(), nullptr, 64), -1);
}

TEST(Handle, StatusBufferMustHoldTextAndNul)
{
    Engine engine = makeEngine();
    char buffer[1600];
    const int length = sarvel_status_json(engine.get(), buffer, sizeof buffer);
    ASSERT_GT(length, 0);
    EXPECT_EQ(std::strlen(buffer), static_cast<size_t>(length));

    std::vector<char> exact(static_cast<size_t>(length), 'x');
    // A buffer exactly as long as the text has no room for the NUL, so the call is refused and the
    // buffer left untouched.
    EXPECT_EQ(sarvel_status_json(engine.get(), exact.data(), length), -1);
    for (char c : exact)
        ASSERT_EQ(c, 'x');
    std::vector<char> fits(static_cast<size_t>(length) + 1, 'x');
    EXPECT_EQ(sarvel_status_json(engine.get(), fits.data(), length + 1), length);
    EXPECT_EQ(std::string(fits.data()), std::string(buffer));
    // A zero size or a null buffer is refused as well.
    EXPECT_EQ(sarvel_status_json(engine.get(), buffer, 0), -1);
    EXPECT_EQ(sarvel_status_json(engine.get(), nullptr, 1600), -1);
}

TEST(Handle, StatusStaysValidJsonWithinItsBufferWhateverTheNames)
{
    const std::string chinese = "\xE6\xAD\xA3\xE5\x9C\xA8\xE6\x92\xAD\xE6\x94\xBE"; // three-byte characters
    std::string longChinese;
    while (longChinese.size() < 3000)
        longChinese += chinese;
    // Control characters that JSON text cannot carry raw, so the writer must escape them.
    const std::string controls = std::string("tab\there\nnew\x01one") + "\x1f";
    struct Case
    {
        std::string current;
        std::string next;
    } cases[] = {{controls, "quote \" and back\\slash"},
                 {longChinese, "short"},
                 {"short", longChinese},
                 {longChinese, longChinese + "x"},
                 {std::string(5000, '"'), std::string(5000, '\x02')}};
    const std::vector<float> samples = clickTrack(120.0, 0.0, 2.0);
    for (const Case& c : cases)
    {
        Engine engine = makeEngine();
        ASSERT_EQ(addStereo(engine.get(), c.current, samples, 120.0), 0);
        ASSERT_EQ(addStereo(engine.get(), c.next, samples, 120.0), 1);
        const int order[] = {0, 1};
        ASSERT_EQ(sarvel_set_queue(engine.get(), order, 2), 0);
        char buffer[1600];
        const int length = sarvel_status_json(engine.get(), buffer, sizeof buffer);
        ASSERT_GT(length, 0);
        // At most 1599 characters, so the NUL fits in the 1600-byte buffer.
        ASSERT_LE(length, 1599);
        const sarvel::JsonValue value = status(engine.get());
        const std::string current = value.find("current")->str;
        const std::string next = value.find("next")->str;
        // Each name is whole or a prefix cut before a character; short names stay whole.
        EXPECT_EQ(c.current.compare(0, current.size(), current), 0);
        EXPECT_EQ(c.next.compare(0, next.size(), next), 0);
        if (c.current.size() < 100)
        {
            EXPECT_EQ(current, c.current);
        }
        if (c.next.size() < 100)
        {
            EXPECT_EQ(next, c.next);
        }
        if (c.current == longChinese || c.next == longChinese)
        {
            // With a long name present, the text must use most of the buffer rather than cut the
            // name short early.
            EXPECT_GT(length, 1500) << "the names use the room there is";
        }
        // A current name containing the multibyte test string's lead byte must keep a length that
        // is a multiple of three, so no character is split.
        EXPECT_EQ(current.size() % 3 == 0 || c.current.find('\xE6') == std::string::npos, true);
        // The key count stays at 13 however long the names are, so truncation never drops a
        // member.
        EXPECT_EQ(value.members.size(), 13u);
    }
}

TEST(Handle, StatusLayoutBeforeStart)
{
    Engine engine = makeEngine();
    char buffer[1600];
    ASSERT_GT(sarvel_status_json(engine.get(), buffer, sizeof buffer), 0);
    // The exact text fixes the key order, the spacing and the decimal places of each number.
    EXPECT_STREQ(buffer,
                 "{\"current\": \"\", \"next\": \"\", \"queue_pos\": 0, \"queue_len\": 0, "
                 "\"buffered_ahead_sec\": 0.00, \"transitions_rendered\": 0, \"last_transition\": \"\", "
                 "\"last_window_beats\": 0, \"finished\": false, \"max_pull_ms\": 0.0, "
                 "\"master_bpm\": 0.000, \"leg_start_frame\": 0, \"leg_start_beat\": 0}");
}

TEST(Handle, RubberBandEngineVersionIsTheFinerEngine)
{
    // Called twice to show the answer does not change between calls.
    EXPECT_EQ(sarvel_rubberband_engine_version(), 3);
    EXPECT_EQ(sarvel_rubberband_engine_version(), 3);
}

TEST(Handle, RenderAfterTheEndAnswersShortThenZero)
{
    Engine engine = makeEngine();
    const std::vector<float> samples = clickTrack(128.0, 0.0, secondsForBeats(128.0, 0.0, 20));
    ASSERT_EQ(addStereo(engine.get(), "only", samples, 128.0), 0);
    const int order[] = {0};
    ASSERT_EQ(sarvel_set_queue(engine.get(), order, 1), 0);
    ASSERT_EQ(sarvel_start(engine.get()), 0);
    std::vector<int> counts;
    const std::vector<float> mix = pullToEnd(engine.get(), 4096, &counts);
    // 20 beats at the track's own tempo, copied unstretched.
    EXPECT_EQ(mix.size() / 2, static_cast<size_t>(std::llround(20 * 44100.0 * 60.0 / 128.0)));
    ASSERT_GE(counts.size(), 2u);
    // The last block comes back short but nonzero; the next render answers 0, and the engine
    // reports finished.
    EXPECT_LT(counts.back(), 4096);
    EXPECT_GT(counts.back(), 0);
    std::vector<float> out(4096 * 2);
    EXPECT_EQ(sarvel_render(engine.get(), out.data(), 4096), 0);
    EXPECT_EQ(sarvel_is_finished(engine.get()), 1);
}

// Tracks without a tempo: the first one makes the master tempo 0. Nothing may divide by
// zero or hang; each such track plays unstretched and the joins are pure fades.
TEST(Handle, TracksWithoutTempoPlayThroughWithoutHanging)
{
    const std::vector<float> beatless = clickTrack(0.0, 0.0, 12.0, 0.0f, 0.2f);
    const std::vector<float> beats = clickTrack(124.0, 0.0, secondsForBeats(124.0, 0.0, 48));
    struct Case
    {
        const char* label;
        std::vector<double> tempos;
    } cases[] = {{"first without tempo", {0.0, 124.0, 124.0}}, {"middle without tempo", {124.0, 0.0, 124.0}},
                 {"last without tempo", {124.0, 124.0, 0.0}},  {"all without tempo", {0.0, 0.0}},
                 {"only one, without tempo", {0.0}},           {"not a number", {NAN, 124.0}}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        Engine engine = makeEngine();
        std::vector<int> order;
        for (size_t i = 0; i < c.tempos.size(); ++i)
        {
            // NaN > 0 is false, so the NaN case takes the beatless audio.
            const bool has = c.tempos[i] > 0.0;
            order.push_back(
                addStereo(engine.get(), "t" + std::to_string(i), has ? beats : beatless, c.tempos[i]));
        }
        ASSERT_EQ(sarvel_set_queue(engine.get(), order.data(), static_cast<int>(order.size())), 0);
        ASSERT_EQ(sarvel_start(engine.get()), 0);
        std::vector<int> counts;
        const std::vector<float> mix = pullToEnd(engine.get(), 4096, &counts);
        EXPECT_EQ(sarvel_is_finished(engine.get()), 1);
        // Fewer than 2000 blocks of 4096 frames, about three minutes of audio, shows the render
        // does not run on forever.
        EXPECT_LT(counts.size(), 2000u);
        for (float v : mix)
            ASSERT_TRUE(std::isfinite(v) && std::fabs(v) <= 1.0f);
        // Every track is heard: the mix is at least as long as the beatless tracks alone.
        size_t beatlessCount = 0;
        for (double t : c.tempos)
            beatlessCount += t > 0.0 ? 0 : 1;
        // Each beatless track is 12 s long; at least half of it, 264600 frames, must reach the
        // mix.
        EXPECT_GE(mix.size() / 2, beatlessCount * static_cast<size_t>(0.5 * 12.0 * 44100.0));
        // After the end, skip and mix-now answer 0, and the status still parses.
        EXPECT_EQ(sarvel_skip(engine.get()), 0);
        EXPECT_EQ(sarvel_mix_now(engine.get()), 0);
        (void)status(engine.get());
    }
}

#if !defined(PLAYERTEST_SANITIZED)
size_t virtualBytes()
{
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    // The first field of statm is the total program size in pages; multiplying by the page size
    // gives bytes.
    return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// An allocation failure inside the interface is answered with the error value, and the
// instance stays usable.
TEST(HandleDeathTest, AllocationFailureAnswersMinusOne)
{
    // The threadsafe style starts a fresh copy of the binary for the child instead of forking a
    // process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child caps its address space at its current size plus 128 MiB, then adds a
    // 60-million-frame mono track (240 MB of floats, more than the headroom). That add must answer
    // -1, and a following 1000-frame add must still succeed as index 0. Exit code 0 reports that
    // both held.
    EXPECT_EXIT(
        {
            sarvel_engine* engine = sarvel_create(1);
            const size_t frames = 60u * 1000u * 1000u;
            std::vector<float> mono(frames, 0.25f);
            rlimit limit{};
            limit.rlim_cur = virtualBytes() + 128u * 1024u * 1024u;
            limit.rlim_max = RLIM_INFINITY;
            setrlimit(RLIMIT_AS, &limit);
            const int failed = sarvel_add_track(engine, "huge", mono.data(), static_cast<int>(frames), 1,
                                                120.0, 0.0, nullptr, 0);
            const int small = sarvel_add_track(engine, "small", mono.data(), 1000, 1, 120.0, 0.0, nullptr, 0);
            sarvel_destroy(engine);
            std::exit(failed == -1 && small == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
#endif
} // namespace
