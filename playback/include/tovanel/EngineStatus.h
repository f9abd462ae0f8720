#pragma once

#include <cstdint>
#include <string>

namespace tovanel
{
/** The engine's status report as the pages see it. A plain value type; texts are UTF-8. It describes
    the rendering position, which runs up to about 16 s ahead of what is heard. */
struct EngineStatus
{
    std::string current; // title of the track being rendered
    std::string next;    // title of the track after it
    int queuePos = -1;   // position in the engine's queue, equal to the current track's engine index
    int queueLen = 0;
    double bufferedAheadSec = 0.0;
    int transitionsRendered = 0;
    std::string lastTransition;
    int lastWindowBeats = 0;
    double maxPullMs = 0.0;
    bool finished = false;
    double masterBpm = 0.0;
    std::int64_t legStartFrame = 0;
    int legStartBeat = 0;
    bool valid = false; // an engine instance existed when the status was taken
};

/** Fills `status` from the engine's status JSON (UTF-8, `length` bytes; "current", "next",
    "queue_pos", ...). A key that is missing or of another type leaves the field's default; integers
    given as reals are truncated toward zero and kept within 32 bits. False, with `status` untouched,
    when the text is not a JSON object. `valid` is not touched. */
bool parseEngineStatus(const char* text, int length, EngineStatus& status);
} // namespace tovanel
