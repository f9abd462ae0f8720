#pragma once

#include <juce_events/juce_events.h>

#include <functional>

namespace tovanel
{
/** Turns SIGTERM and SIGHUP into an orderly quit, as JUCE already does for SIGINT: without it a
    logout or `kill` ends the program at once, the last settings are lost and every live plug-in is
    blacklisted at the next start (its crash marker survives).

    The signal handler only sets a flag; a 100 ms timer on the message thread sees it and calls
    `onQuitRequested` once. One watcher at a time; message thread. */
class QuitSignals : private juce::Timer
{
  public:
    explicit QuitSignals(std::function<void()> onQuitRequested);
    ~QuitSignals() override;

    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

  private:
    void timerCallback() override;

    std::function<void()> onQuit;
    bool delivered = false;
};
} // namespace tovanel
