#pragma once

#include "tovanel/EngineStatus.h"
#include "tovanel/TrackRecord.h"

#include <juce_core/juce_core.h>

#include <string>
#include <utility>
#include <vector>

namespace tovanel
{
/** The texts the main component and the smoke mode write, kept apart from any window so they can be
    checked directly. */
namespace StatusText
{
/** The status line: "未就绪" for an invalid status, else
    当前：A  下一首：B  缓冲：7.43s  过渡：2（上个：lowend）  最大 pull：12.3ms  underrun：0[  已播完]. */
juce::String statusLine(const EngineStatus& status, int underruns);

/** A real as a standard output stream writes it by default (up to six significant digits). */
std::string streamReal(double value);

/** "[smoke] importSeed=<n> tracks=<count>" */
std::string smokeImportLine(int imported, int trackCount);
/** "[smoke] track: <title> bpm=<bpm> key=<camelot> measured=<1|0>" */
std::string smokeTrackLine(const TrackRecord& record);
/** "[smoke] playback started, rbEngineVersion=<version>" */
std::string smokeStartedLine(int rubberBandEngineVersion);
/** "[smoke] t=<t>s current=... next=... buffered=...s transitions=... maxPullMs=... underruns=...
    finished=<1|0>" */
std::string smokeTickLine(int seconds, const EngineStatus& status, int underruns);

/** List positions of the records the decks show for these titles: the current one is the last
    record with exactly that title, else the first record; the next one the last with the next
    title, else the second record. -1 for none. */
std::pair<int, int> deckRecords(const std::vector<TrackRecord>& tracks, const std::string& currentTitle,
                                const std::string& nextTitle);
} // namespace StatusText
} // namespace tovanel
