/*
 * Formats the engine status for the on-screen status line and for the plain lines that a smoke run
 * prints, and maps the deck titles back to track indexes. The smoke lines are std::string and
 * write reals through a classic-locale stream, so their decimal point does not follow the user's
 * locale.
 */
#include "tovanel/StatusText.h"

#include "tovanel/Utf8Text.h"

#include <sstream>

namespace tovanel::StatusText
{

juce::String statusLine(const EngineStatus& status, int underruns)
{
    // An invalid status hides every other field.
    if (!status.valid)
        return juce::String::fromUTF8("未就绪");
    // Empty current or next titles show as a dash; the buffer time has two decimals and the max
    // pull one.
    juce::String line;
    line << juce::String::fromUTF8("当前：")
         << (status.current.empty() ? juce::String::fromUTF8("—") : utf8(status.current))
         << juce::String::fromUTF8("  下一首：")
         << (status.next.empty() ? juce::String::fromUTF8("—") : utf8(status.next))
         << juce::String::fromUTF8("  缓冲：") << juce::String(status.bufferedAheadSec, 2) << "s"
         << juce::String::fromUTF8("  过渡：") << status.transitionsRendered;
    if (!status.lastTransition.empty())
        line << juce::String::fromUTF8("（上个：") << utf8(status.lastTransition)
             << juce::String::fromUTF8("）");
    line << juce::String::fromUTF8("  最大 pull：") << juce::String(status.maxPullMs, 1) << "ms"
         << juce::String::fromUTF8("  underrun：") << underruns;
    if (status.finished)
        line << juce::String::fromUTF8("  已播完");
    return line;
}

std::string streamReal(double value)
{
    std::ostringstream out;
    // The classic locale always writes a dot; the default precision of six significant digits
    // prints 128.0 as 128 and 0.1234567 as 0.123457.
    out.imbue(std::locale::classic());
    out << value;
    return out.str();
}

std::string smokeImportLine(int imported, int trackCount)
{
    return "[smoke] importSeed=" + std::to_string(imported) + " tracks=" + std::to_string(trackCount);
}

std::string smokeTrackLine(const TrackRecord& record)
{
    return "[smoke] track: " + record.title + " bpm=" + streamReal(record.bpm) + " key=" + record.camelot +
           " measured=" + (record.measured ? "1" : "0");
}

std::string smokeStartedLine(int rubberBandEngineVersion)
{
    return "[smoke] playback started, rbEngineVersion=" + std::to_string(rubberBandEngineVersion);
}

std::string smokeTickLine(int seconds, const EngineStatus& status, int underruns)
{
    return "[smoke] t=" + std::to_string(seconds) + "s current=" + status.current + " next=" + status.next +
           " buffered=" + streamReal(status.bufferedAheadSec) +
           "s transitions=" + std::to_string(status.transitionsRendered) +
           " maxPullMs=" + streamReal(status.maxPullMs) + " underruns=" + std::to_string(underruns) +
           " finished=" + (status.finished ? "1" : "0");
}

std::pair<int, int> deckRecords(const std::vector<TrackRecord>& tracks, const std::string& currentTitle,
                                const std::string& nextTitle)
{
    int current = -1, next = -1;
    // When titles repeat, the last matching track wins.
    for (std::size_t i = 0; i < tracks.size(); ++i)
    {
        if (tracks[i].title == currentTitle)
            current = static_cast<int>(i);
        if (tracks[i].title == nextTitle)
            next = static_cast<int>(i);
    }
    // Unmatched titles fall back to the first track for current and the second for next: three
    // tracks with no match give {0, 1}, one track gives {0, -1}, and an empty list gives {-1, -1}.
    if (current < 0 && !tracks.empty())
        current = 0;
    if (next < 0 && tracks.size() >= 2)
        next = 1;
    return {current, next};
}
} // namespace tovanel::StatusText
