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

// A frame position: a number truncated toward zero, kept within 64 bits.
std::int64_t frame(const sarvel::JsonValue* v)
{
    if (v == nullptr || v->type != sarvel::JsonValue::Number || std::isnan(v->number))
        return 0;
    constexpr double limit = 9.2e18; // within int64 whatever the rounding
    return static_cast<std::int64_t>(std::clamp(std::trunc(v->number), -limit, limit));
}
} // namespace

bool parseEngineStatus(const char* text_, int length, EngineStatus& status)
{
    if (text_ == nullptr || length < 1)
        return false;
    // The engine's reader: names and numbers in the text come from outside (a tempo of 1e20 from a
    // library file reaches "master_bpm"), and the framework's reader misreads long numbers.
    sarvel::JsonValue root;
    if (!parse(std::string(text_, static_cast<std::size_t>(length)), root) ||
        root.type != sarvel::JsonValue::Object)
        return false;

    status.current = textForm(member(root, "current"));
    status.next = textForm(member(root, "next"));
    status.queuePos = integerOr(member(root, "queue_pos"), -1);
    status.queueLen = integerOr(member(root, "queue_len"), 0);
    status.bufferedAheadSec = numberOr(member(root, "buffered_ahead_sec"), 0.0);
    status.transitionsRendered = integerOr(member(root, "transitions_rendered"), 0);
    status.lastTransition = textForm(member(root, "last_transition"));
    status.lastWindowBeats = integerOr(member(root, "last_window_beats"), 0);
    status.maxPullMs = numberOr(member(root, "max_pull_ms"), 0.0);
    const sarvel::JsonValue* finishedValue = member(root, "finished");
    status.finished =
        finishedValue != nullptr && finishedValue->type == sarvel::JsonValue::Bool && finishedValue->boolean;
    status.masterBpm = numberOr(member(root, "master_bpm"), 0.0);
    status.legStartFrame = frame(member(root, "leg_start_frame"));
    status.legStartBeat = integerOr(member(root, "leg_start_beat"), 0);
    return true;
}
} // namespace tovanel
