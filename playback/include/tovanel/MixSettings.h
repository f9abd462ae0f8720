#pragma once

#include <string>

namespace tovanel
{
/** The user's mix settings, stored under the "mix/" settings keys and exchanged with the cloud. Of
    them only autoDJ changes playback, and only at the end of the queue. */
struct MixSettings
{
    std::string transitionType = "structure";
    bool autoDJ = false;
    bool pitchLock = true;
    int preBeats = 6;
    int postBeats = 6;
};
} // namespace tovanel
