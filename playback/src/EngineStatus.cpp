#include "tovanel/EngineStatus.h"

#include "JsonFields.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <climits>
#include <cmath>

namespace tovanel
{
namespace
{
using namespace jsonfields;

juce::var property(const juce::var& object, const char* key)
{
    return object.getProperty(juce::Identifier(key), juce::var());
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

    status.current = textForm(property(root, "current"));
    status.next = textForm(property(root, "next"));
    status.queuePos = integerOr(property(root, "queue_pos"), -1);
    status.queueLen = integerOr(property(root, "queue_len"), 0);
    status.bufferedAheadSec = numberOr(property(root, "buffered_ahead_sec"), 0.0);
    status.transitionsRendered = integerOr(property(root, "transitions_rendered"), 0);
    status.lastTransition = textForm(property(root, "last_transition"));
    status.lastWindowBeats = integerOr(property(root, "last_window_beats"), 0);
    status.maxPullMs = numberOr(property(root, "max_pull_ms"), 0.0);
    const juce::var finishedValue = property(root, "finished");
    status.finished = finishedValue.isBool() && static_cast<bool>(finishedValue);
    status.masterBpm = numberOr(property(root, "master_bpm"), 0.0);
    status.legStartFrame = frame(property(root, "leg_start_frame"));
    status.legStartBeat = integerOr(property(root, "leg_start_beat"), 0);
    return true;
}
} // namespace tovanel
