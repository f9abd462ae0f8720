#include "sarvel/sarvel.h"

#include "sarvel/json.h"
#include "sarvel/mix_player.h"
#include "sarvel/rubberband_stretcher.h"
#include "sarvel/shared_track.h"
#include "sarvel/track_analysis.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

// The handle is the player itself; the C side only ever sees the incomplete type.
struct sarvel_engine
{
    explicit sarvel_engine(const sarvel::MixConfig& config) : player(config) {}
    sarvel::MixPlayer player;
};

namespace
{
sarvel::MixConfig configForKind(int kind)
{
    sarvel::MixConfig config;
    config.stretcherKind = kind != 0 ? 1 : 0;
    config.preBeats = 6;
    config.postBeats = 6;
    config.introBeats = 12;
    config.aheadSeconds = 8.0;
    config.maxTransitions = 0;
    config.legMode = true;
    config.autoDJ = false;
    return config;
}

// A tempo or first-beat time that is not a finite number would poison every frame count
// derived from it; such a track is held as one without a tempo.
double finiteOrZero(double value)
{
    return std::isfinite(value) ? value : 0.0;
}

float finiteSample(float value)
{
    return std::isfinite(value) ? value : 0.0f;
}

// Hands a track with its samples in place to the player; the analysis comes from the text when it
// is a usable one, else from the grid. Answers the new index.
int addToPlayer(sarvel_engine* engine, sarvel::TrackAudio&& audio, double bpm, double firstBeatSec,
                const char* analysisJson, int mixInBeat)
{
    audio.bpm = finiteOrZero(bpm);
    audio.firstBeatSec = finiteOrZero(firstBeatSec);
    audio.sampleRate = 44100.0;

    sarvel::TrackAnalysis analysis;
    analysis.path = audio.name;
    analysis.has_bpm = bpm > 0.0;
    analysis.bpm = bpm;
    analysis.first_beat_s = firstBeatSec;
    analysis.analyser_version = 0;

    if (analysisJson != nullptr && analysisJson[0] != '\0')
    {
        sarvel::JsonValue value;
        std::string error;
        if (sarvel::parseJson(std::string(analysisJson), value, error))
        {
            sarvel::TrackAnalysis fromText;
            if (sarvel::analysisFromJson(value, fromText))
                analysis = std::move(fromText);
        }
    }

    sarvel::MixPlayer& player = engine->player;
    const int index = static_cast<int>(player.tracks.size());
    player.addTrack(std::move(audio), std::move(analysis), mixInBeat);
    // Beats outside the track would have the mix play silence for hours (a mix-out beat far
    // beyond the end) or overflow beat arithmetic (a mix-in beat near the int limits): both are
    // held to the track's own beats.
    const int beats = player.beatCount(index);
    const int lastBeat = std::max(beats - 1, 0);
    player.mixInBeats.back() = std::clamp(player.mixInBeats.back(), 0, lastBeat);
    sarvel::TrackAnalysis& stored = player.analyses.back();
    stored.mix_in_beat = std::clamp(stored.mix_in_beat, 0, lastBeat);
    stored.mix_out_beat = std::clamp(stored.mix_out_beat, 0, beats);
    return index;
}
} // namespace

extern "C"
{

    sarvel_engine* sarvel_create(int kind)
    {
        try
        {
            return new sarvel_engine(configForKind(kind));
        }
        catch (...)
        {
            return nullptr;
        }
    }

    void sarvel_destroy(sarvel_engine* engine)
    {
        try
        {
            delete engine;
        }
        catch (...)
        {
        }
    }

    int sarvel_add_track(sarvel_engine* engine, const char* name, const float* samples, int frames,
                         int channels, double bpm, double firstBeatSec, const char* analysisJson,
                         int mixInBeat)
    {
        if (engine == nullptr || samples == nullptr || frames < 1 || (channels != 1 && channels != 2))
            return -1;
        try
        {
            sarvel::TrackAudio audio;
            audio.name = name != nullptr ? std::string(name) : std::string();
            std::vector<float> copy(static_cast<size_t>(frames) * 2);
            // One sample that is not a number would poison every stretcher, filter and output
            // stage it passes through: such samples are held as silence.
            if (channels == 2)
            {
                for (size_t i = 0; i < copy.size(); ++i)
                    copy[i] = finiteSample(samples[i]);
            }
            else
            {
                for (size_t i = 0; i < static_cast<size_t>(frames); ++i)
                {
                    copy[2 * i] = finiteSample(samples[i]);
                    copy[2 * i + 1] = copy[2 * i];
                }
            }
            audio.samples = std::move(copy);
            return addToPlayer(engine, std::move(audio), bpm, firstBeatSec, analysisJson, mixInBeat);
        }
        catch (...)
        {
            return -1;
        }
    }

    int sarvel_set_queue(sarvel_engine* engine, const int* order, int count)
    {
        if (engine == nullptr || order == nullptr || count <= 0)
            return -1;
        try
        {
            const size_t trackCount = engine->player.tracks.size();
            for (int i = 0; i < count; ++i)
                if (order[i] < 0 || static_cast<size_t>(order[i]) >= trackCount)
                    return -1;
            engine->player.setQueue(std::vector<int>(order, order + count));
            return 0;
        }
        catch (...)
        {
            return -1;
        }
    }

    int sarvel_start(sarvel_engine* engine)
    {
        if (engine == nullptr)
            return -1;
        try
        {
            engine->player.start();
            return 0;
        }
        catch (...)
        {
            return -1;
        }
    }

    int sarvel_render(sarvel_engine* engine, float* out, int frames)
    {
        if (engine == nullptr || out == nullptr || frames <= 0)
            return -1;
        try
        {
            return static_cast<int>(engine->player.pullFrames(out, static_cast<size_t>(frames)));
        }
        catch (...)
        {
            return -1;
        }
    }

    int sarvel_skip(sarvel_engine* engine)
    {
        if (engine == nullptr)
            return -1;
        try
        {
            return engine->player.skipNow() ? 1 : 0;
        }
        catch (...)
        {
            return -1;
        }
    }

    int sarvel_mix_now(sarvel_engine* engine)
    {
        if (engine == nullptr)
            return -1;
        try
        {
            return engine->player.mixNow() ? 1 : 0;
        }
        catch (...)
        {
            return -1;
        }
    }

    int sarvel_is_finished(sarvel_engine* engine)
    {
        if (engine == nullptr)
            return 1;
        return engine->player.finished ? 1 : 0;
    }

    int sarvel_status_json(sarvel_engine* engine, char* buffer, int size)
    {
        if (engine == nullptr || buffer == nullptr || size <= 0)
            return -1;
        try
        {
            const std::string text = engine->player.statusJson();
            if (text.size() >= static_cast<size_t>(size))
                return -1;
            std::memcpy(buffer, text.c_str(), text.size() + 1);
            return static_cast<int>(text.size());
        }
        catch (...)
        {
            return -1;
        }
    }

    int sarvel_rubberband_engine_version(void)
    {
        try
        {
            return sarvel::rubberBandEngineVersion();
        }
        catch (...)
        {
            return 0;
        }
    }

} // extern "C"

int sarvel::addSharedTrack(sarvel_engine* engine, const char* name, const SampleBuffer& samples, double bpm,
                           double firstBeatSec, const char* analysisJson, int mixInBeat)
{
    const size_t frames = samples.size() / 2;
    if (engine == nullptr || frames < 1 || frames > static_cast<size_t>(INT_MAX))
        return -1;
    // The buffer knows since it was made whether its samples are all finite: no pass over them here.
    if (!samples.allFinite())
        return sarvel_add_track(engine, name, samples.data(), static_cast<int>(frames), 2, bpm, firstBeatSec,
                                analysisJson, mixInBeat);
    try
    {
        sarvel::TrackAudio audio;
        audio.name = name != nullptr ? std::string(name) : std::string();
        audio.samples = samples;
        return addToPlayer(engine, std::move(audio), bpm, firstBeatSec, analysisJson, mixInBeat);
    }
    catch (...)
    {
        return -1;
    }
}

int sarvel::queuePosition(const sarvel_engine* engine)
{
    return engine != nullptr ? static_cast<int>(engine->player.queuePos) : -1;
}
