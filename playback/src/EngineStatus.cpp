#include "tovanel/EngineStatus.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <climits>
#include <cmath>

namespace tovanel
{
namespace
{
juce::var property(const juce::var& object, const char* key)
{
    return object.getProperty(juce::Identifier(key), juce::var());
}

// Text form of the value; a missing key gives an empty text.
std::string text(const juce::var& v)
{
    return v.isVoid() ? std::string() : v.toString().toStdString();
}

// A JSON integer gives its value, a real is truncated toward zero (both kept within 32 bits).
int integer(const juce::var& v, int fallback)
{
    if (v.isInt())
        return static_cast<int>(v);
    if (v.isInt64())
        return static_cast<int>(std::clamp<juce::int64>(static_cast<juce::int64>(v), INT_MIN, INT_MAX));
    if (v.isDouble())
    {
        const double d = static_cast<double>(v);
        if (std::isnan(d))
            return fallback;
        return static_cast<int>(
            std::clamp(std::trunc(d), static_cast<double>(INT_MIN), static_cast<double>(INT_MAX)));
    }
    return fallback;
}

double number(const juce::var& v, double fallback)
{
    return (v.isInt() || v.isInt64() || v.isDouble()) ? static_cast<double>(v) : fallback;
}

// A frame position: a number truncated toward zero, kept within 64 bits.
std::int64_t frame(const juce::var& v)
{
    if (v.isInt() || v.isInt64())
        return static_cast<juce::int64>(v);
    if (v.isDouble())
    {
        const double d = static_cast<double>(v);
        if (std::isnan(d))
            return 0;
        constexpr double limit = 9.2e18; // within int64 whatever the rounding
        return static_cast<std::int64_t>(std::clamp(std::trunc(d), -limit, limit));
    }
    return 0;
}
} // namespace

bool parseEngineStatus(const char* text_, int length, EngineStatus& status)
{
    if (text_ == nullptr || length < 1)
        return false;
    juce::var root;
    if (juce::JSON::parse(juce::String::fromUTF8(text_, length), root).failed() ||
        root.getDynamicObject() == nullptr)
        return false;

    status.current = text(property(root, "current"));
    status.next = text(property(root, "next"));
    status.queuePos = integer(property(root, "queue_pos"), -1);
    status.queueLen = integer(property(root, "queue_len"), 0);
    status.bufferedAheadSec = number(property(root, "buffered_ahead_sec"), 0.0);
    status.transitionsRendered = integer(property(root, "transitions_rendered"), 0);
    status.lastTransition = text(property(root, "last_transition"));
    status.lastWindowBeats = integer(property(root, "last_window_beats"), 0);
    status.maxPullMs = number(property(root, "max_pull_ms"), 0.0);
    const juce::var finishedValue = property(root, "finished");
    status.finished = finishedValue.isBool() && static_cast<bool>(finishedValue);
    status.masterBpm = number(property(root, "master_bpm"), 0.0);
    status.legStartFrame = frame(property(root, "leg_start_frame"));
    status.legStartBeat = integer(property(root, "leg_start_beat"), 0);
    return true;
}
} // namespace tovanel
