/*
 * Draws an audio file's thumbnail with a playback progress line and an optional clicked-position
 * marker, and reports clicks as seconds through onPositionClicked. The thumbnail reads the file
 * itself and broadcasts as its data arrives. The change listener, registered for the component's
 * whole life, only repaints. progressLineX maps a 0..1 fraction to an x position inside the
 * margins.
 */
#include "tovanel/WaveformComponent.h"

#include "tovanel/Palette.h"

#include <cmath>

namespace tovanel
{
WaveformComponent::WaveformComponent(juce::AudioFormatManager& formats, juce::AudioThumbnailCache& cache)
    : thumbnail(512, formats, cache)
{
    thumbnail.addChangeListener(this);
}

WaveformComponent::~WaveformComponent()
{
    thumbnail.removeChangeListener(this);
}

void WaveformComponent::setFile(const juce::File& audioFile)
{
    file = audioFile;
    // A new file restarts progress and clears the marker, where -1 means no marker.
    progress = 0.0;
    markerSeconds = -1.0;
    // The thumbnail owns the source; its change messages repaint once data arrives.
    thumbnail.setSource(new juce::FileInputSource(audioFile, false));
    // The old waveform's marker and progress are gone at once, not only when the new data arrives.
    repaint();
}

void WaveformComponent::clearFile()
{
    file = juce::File();
    thumbnail.clear();
    progress = 0.0;
    markerSeconds = -1.0;
    repaint();
}

void WaveformComponent::setProgress(double fraction)
{
    // Non-finite fractions count as 0, and others are clamped, so 1.4 draws at the end.
    progress = std::isfinite(fraction) ? juce::jlimit(0.0, 1.0, fraction) : 0.0;
    repaint();
}

int WaveformComponent::progressLineX(int width, double fraction) noexcept
{
    // For an inner width of 184, fraction 0.25 gives 46 plus the margin; -1 means there is no room
    // for a line.
    const int inner = width - 2 * margin;
    if (inner <= 0)
        return -1;
    const double f = std::isfinite(fraction) ? juce::jlimit(0.0, 1.0, fraction) : 0.0;
    return static_cast<int>(inner * f) + margin;
}

void WaveformComponent::paint(juce::Graphics& g)
{
    const int w = getWidth();
    const int h = getHeight();
    g.setColour(Palette::surface);
    g.fillRoundedRectangle(getLocalBounds().toFloat(), 6.0f);

    const double total = thumbnail.getTotalLength();
    // The negated test also rejects a NaN length.
    if (!(total > 0.0))
    {
        g.setColour(Palette::textDim);
        g.setFont(13.0f);
        g.drawText("no waveform", getLocalBounds(), juce::Justification::centred);
        return;
    }

    g.setColour(Palette::accentDim);
    // The channels fill the bounds inset by the margin at the sides and by 6 px at the top and
    // bottom, spanning the whole length at vertical zoom 1.
    thumbnail.drawChannels(g, getLocalBounds().reduced(margin, 6), 0.0, total, 1.0f);

    const int x = progressLineX(w, progress);
    if (x < 0)
        return; // too narrow for a line or a marker
    const float top = static_cast<float>(margin);
    const float bottom = static_cast<float>(h - margin);
    if (bottom > top)
    {
        // The accent line alone is hard to tell from the accent-dim waveform: a dark edge on both
        // sides separates them.
        g.setColour(Palette::background);
        // A 4 px background strip centred on x lies under the 2 px accent line, leaving 1 px of
        // dark on each side.
        g.fillRect(juce::Rectangle<float>(static_cast<float>(x) - 2.0f, top, 4.0f, bottom - top));
        g.setColour(Palette::accent);
        g.drawLine(static_cast<float>(x), top, static_cast<float>(x), bottom, 2.0f);
    }

    if (markerSeconds >= 0.0)
    {
        // The marker uses the same inner width but its own clamp on markerSeconds / total, so a
        // marker past the end sits at the right edge.
        const int mx = static_cast<int>((w - 2 * margin) * juce::jlimit(0.0, 1.0, markerSeconds / total));
        g.setColour(Palette::textDim);
        if (bottom > top)
            g.fillRect(juce::Rectangle<float>(static_cast<float>(mx + margin), top, 1.0f,
                                              bottom - top)); // one whole pixel column
        g.setFont(11.0f);
        // The seconds, with one decimal, go in a 60 by 14 box at the top, starting at mx + 8.
        g.drawText(juce::String(markerSeconds, 1) + "s", juce::Rectangle<int>(mx + 8, 4, 60, 14),
                   juce::Justification::topLeft, true);
    }
}

void WaveformComponent::mouseDown(const juce::MouseEvent& event)
{
    const double total = thumbnail.getTotalLength();
    const int inner = getWidth() - 2 * margin;
    if (!(total > 0.0) || inner <= 0)
        return;
    // The click x less the margin, over the inner width, clamped; a click in the left margin gives
    // 0, and with a 200 px inner width a click 50 px past the margin gives 0.25.
    const double fraction = juce::jlimit(0.0, 1.0, (event.position.x - margin) / static_cast<double>(inner));
    // The marker stays until the next click, setFile or clearFile; setProgress leaves it in place.
    markerSeconds = total * fraction;
    repaint();
    if (onPositionClicked)
        onPositionClicked(markerSeconds);
}

void WaveformComponent::changeListenerCallback(juce::ChangeBroadcaster*)
{
    repaint();
}
} // namespace tovanel
