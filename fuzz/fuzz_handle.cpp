// The engine handle interface driven by random call sequences with hostile arguments. Oracles: every
// answer is one the interface header allows, every rendered sample is finite and within [-1, 1], and
// the status is strict JSON (valid UTF-8) of at most 1599 bytes.
#include "ByteReader.h"
#include "FuzzOracle.h"

#include "sarvel/json.h"
#include "sarvel/sarvel.h"

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace
{
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
// Each table mixes values the engine must refuse or tame (NaN, infinity, negatives, extremes) with
// ordinary ones, and a byte picks one of them by modulo.
const double hostileTempos[] = {0.0,  nan,   inf,  -120.0, 1e20,  120.0, 128.0,
                                60.0, 999.0, 10.0, 1e-300, 126.0, 87.5};
const double hostileSeconds[] = {0.0, nan, -inf, -3.0, 1e9, 0.05, 0.5, 1.25, 2.0, 1e-9};
const int hostileBeats[] = {0, 1, -1, INT_MIN, INT_MAX, 10000, 4, 8, 16, 2, 6};
const int renderSizes[] = {0, -5, 1, 7, 512, 4096};
const int statusSizes[] = {0, -1, 1, 10, 200, 1600};
const float hostileSamples[] = {std::numeric_limits<float>::quiet_NaN(),
                                std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity(),
                                1e30f,
                                -1e30f,
                                2.0f,
                                0.0f};
// These caps keep each input fast: at most 24 renders per input, 6 tracks per engine, and 4
// seconds of audio per track at 44100 frames a second.
constexpr int maxRenderCalls = 24;
constexpr int maxTracks = 6;
constexpr int maxTrackFrames = 44100 * 4;

// Click-track audio with hostile samples sprinkled in where the bytes say.
std::vector<float> samplesFor(fuzzsupport::ByteReader& in, int frames, int channels, double clickBpm)
{
    std::vector<float> samples(static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels));
    // Frames per beat, for example 120 bpm gives 22050. The caller keeps clickBpm within (20,
    // 400), so beat is finite and positive for fmod.
    const double beat = 44100.0 * 60.0 / clickBpm;
    for (int i = 0; i < frames; ++i)
    {
        const double inBeat = std::fmod(static_cast<double>(i), beat);
        const float v = static_cast<float>(0.05 * std::sin(0.031 * i) +
                                           (inBeat < 400 ? 0.6 * std::exp(-inBeat / 90.0) : 0.0));
        for (int ch = 0; ch < channels; ++ch)
            samples[static_cast<std::size_t>(i * channels + ch)] = v;
    }
    // Up to 7 samples are overwritten with hostile values at byte-chosen positions. An empty
    // buffer skips this, which avoids a modulo by zero.
    const int poisoned = in.byte() % 8;
    for (int k = 0; k < poisoned && !samples.empty(); ++k)
        samples[in.u32() % samples.size()] = in.pick(hostileSamples);
    return samples;
}

std::string analysisFor(fuzzsupport::ByteReader& in, const std::string& name)
{
    // Outcome 0 passes no analysis (a null pointer), 1 passes arbitrary bytes, and 2 or 3 pass a
    // well-formed record whose beat numbers come from hostileBeats.
    switch (in.byte() % 4)
    {
    case 0:
        return {};
    case 1:
        return in.text(200); // anything at all
    default:
    {
        std::string text =
            "{\"path\":\"" + name + "x\",\"bpm\":" + std::to_string(in.pick(hostileBeats)) +
            ",\"has_bpm\":true,\"analyser_version\":2,\"mix_in_beat\":" +
            std::to_string(in.pick(hostileBeats)) +
            ",\"mix_out_beat\":" + std::to_string(in.pick(hostileBeats)) +
            ",\"segments\":[{\"kind\":\"drop\",\"start_beat\":" + std::to_string(in.pick(hostileBeats)) +
            ",\"end_beat\":" + std::to_string(in.pick(hostileBeats)) +
            ",\"energy\":9}],\"energy\":" + std::to_string(in.byte() % 12) + ",\"camelot\":\"" +
            std::to_string(in.byte() % 14) + (in.byte() % 2 ? "A" : "B") + "\"}";
        return text;
    }
    }
}

void checkStatus(sarvel_engine* engine, fuzzsupport::ByteReader& in)
{
    const int size = in.pick(statusSizes);
    // The buffer is prefilled with 0x7f so a refused call can be checked as untouched. The largest
    // statusSize, 1600, equals the buffer length.
    std::vector<char> buffer(1600, '\x7f');
    const int answer = sarvel_status_json(engine, buffer.data(), size);
    if (engine == nullptr || size <= 0)
    {
        FUZZ_CHECK(answer == -1);
        return;
    }
    // A success returns the text length without its terminator, which must fit below size. With
    // sizes up to 1600, that caps the text at 1599 bytes.
    FUZZ_CHECK(answer == -1 || (answer >= 0 && answer < size));
    if (answer < 0)
    {
        FUZZ_CHECK(buffer[0] == '\x7f'); // untouched
        return;
    }
    FUZZ_CHECK(answer <= 1599);
    FUZZ_CHECK(buffer[static_cast<std::size_t>(answer)] == '\0');
    const std::string text(buffer.data(), static_cast<std::size_t>(answer));
    FUZZ_CHECK(fuzzsupport::isValidUtf8(text));
    sarvel::JsonValue value;
    std::string error;
    FUZZ_CHECK(sarvel::parseJson(text, value, error));
    FUZZ_CHECK(value.type == sarvel::JsonValue::Object && value.members.size() == 13);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzzsupport::ByteReader in(data, size);
    sarvel_engine* engine = nullptr;
    int tracks = 0;
    int renderCalls = 0;
    // The buffer holds 4096 stereo frames, the largest render size.
    std::vector<float> out(2 * 4096);
    while (!in.empty())
    {
        switch (in.byte() % 10)
        {
        case 0:
            sarvel_destroy(engine);
            // One new engine in eight is left null to exercise the null-handle answers. tracks
            // resets because a new engine starts with none.
            engine = in.byte() % 8 == 0 ? nullptr : sarvel_create(in.byte() % 2);
            tracks = 0;
            break;
        case 1:
        {
            if (tracks >= maxTracks)
                break;
            const int channels = in.byte() % 4;
            // One time in sixteen, the frame count is negative.
            const int frames = in.byte() % 16 == 0 ? -static_cast<int>(in.byte())
                                                   : static_cast<int>(in.u32() % maxTrackFrames);
            const bool nullSamples = in.byte() % 16 == 0;
            const std::string name = in.text(48);
            const bool nullName = in.byte() % 8 == 0;
            const double bpm = in.pick(hostileTempos);
            const double firstBeat = in.pick(hostileSeconds);
            const std::string analysis = analysisFor(in, name);
            const int mixIn = in.pick(hostileBeats);
            const std::vector<float> samples =
                samplesFor(in, std::max(frames, 0), std::max(channels, 1),
                           std::isfinite(bpm) && bpm > 20 && bpm < 400 ? bpm : 120.0);
            const int answer =
                sarvel_add_track(engine, nullName ? nullptr : name.c_str(),
                                 nullSamples || samples.empty() ? nullptr : samples.data(), frames, channels,
                                 bpm, firstBeat, analysis.empty() ? nullptr : analysis.c_str(), mixIn);
            // Only a missing engine, null samples, fewer than one frame or a channel count other
            // than 1 or 2 may cause a refusal. Any name, tempo, first beat or analysis text must
            // still be accepted, with the answer being the next track index.
            const bool valid =
                engine != nullptr && !nullSamples && frames >= 1 && (channels == 1 || channels == 2);
            FUZZ_CHECK(answer == (valid ? tracks : -1));
            if (valid)
                ++tracks;
            break;
        }
        case 2:
        {
            // count ranges from -1 to 8 and each entry from -1 to 8. The call must succeed only
            // when count is positive and every used entry names an added track.
            const int count = static_cast<int>(in.byte() % 10) - 1;
            std::vector<int> order(8);
            bool inRange = true;
            for (int i = 0; i < std::max(count, 0); ++i)
            {
                order[static_cast<std::size_t>(i)] = static_cast<int>(in.byte() % 10) - 1;
                inRange = inRange && order[static_cast<std::size_t>(i)] >= 0 &&
                          order[static_cast<std::size_t>(i)] < tracks;
            }
            const int answer = sarvel_set_queue(engine, order.data(), count);
            FUZZ_CHECK(answer == (engine != nullptr && count > 0 && inRange ? 0 : -1));
            break;
        }
        case 3:
            FUZZ_CHECK(sarvel_start(engine) == (engine != nullptr ? 0 : -1));
            break;
        case 4:
        case 5:
        {
            // The render cap counts across engine re-creations, for the whole input.
            if (renderCalls++ >= maxRenderCalls)
                break;
            const int frames = in.pick(renderSizes);
            // Prefilling with 5.0 lets the check below show that nothing past the returned frame
            // count was written.
            std::fill(out.begin(), out.end(), 5.0f);
            const int answer = sarvel_render(engine, out.data(), frames);
            if (engine == nullptr || frames <= 0)
            {
                FUZZ_CHECK(answer == -1);
                break;
            }
            FUZZ_CHECK(answer >= 0 && answer <= frames);
            for (int i = 0; i < 2 * answer; ++i)
                FUZZ_CHECK(std::isfinite(out[static_cast<std::size_t>(i)]) &&
                           std::abs(out[static_cast<std::size_t>(i)]) <= 1.0f);
            for (std::size_t i = 2 * static_cast<std::size_t>(answer); i < out.size(); ++i)
                FUZZ_CHECK(out[i] == 5.0f); // the rest is left as it was
            break;
        }
        case 6:
        {
            const int answer = sarvel_skip(engine);
            FUZZ_CHECK(engine == nullptr ? answer == -1 : (answer == 0 || answer == 1));
            break;
        }
        case 7:
        {
            const int answer = sarvel_mix_now(engine);
            FUZZ_CHECK(engine == nullptr ? answer == -1 : (answer == 0 || answer == 1));
            break;
        }
        case 8:
        {
            const int answer = sarvel_is_finished(engine);
            // is_finished answers 1 for a null engine, unlike the other calls, which answer -1.
            FUZZ_CHECK(engine == nullptr ? answer == 1 : (answer == 0 || answer == 1));
            break;
        }
        case 9:
            checkStatus(engine, in);
            break;
        }
    }
    // The engine is destroyed whether or not it is null, as case 0 also does before creating a new
    // one.
    sarvel_destroy(engine);
    return 0;
}
