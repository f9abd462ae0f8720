#pragma once

namespace tovanel
{
/** Keeps the JACK client library from printing to standard error. Each look for a JACK server that
    is not running prints several lines there, and the program looks every 2 s while it has no
    output device. Loads nothing that JUCE would not load; does nothing without libjack. Call once
    on the message thread before the audio device is opened. */
void silenceJackMessages();
} // namespace tovanel
