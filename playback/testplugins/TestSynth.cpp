// An instrument for the plug-in host's tests: a stereo sine voice per held MIDI note. A host that
// chains effects only must know it but never offer it.

#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>

namespace
{
// One frequency serves every note: a note-on replaces it with that note's pitch, and any note-off
// silences it, whatever the note number, so overlapping notes are not mixed.
class TestSynth : public juce::AudioProcessor
{
  public:
    TestSynth()
        : AudioProcessor(BusesProperties().withOutput("Output", juce::AudioChannelSet::stereo(), true))
    {
    }

    const juce::String getName() const override { return "TestSynth"; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return false; }
    double getTailLengthSeconds() const override { return 0.0; }

    // Restarting the phase at zero makes every prepared run begin from the same sample, and the
    // rate set here is what render divides by.
    void prepareToPlay(double rate, int) override
    {
        sampleRate = rate;
        phase = 0.0;
    }
    void releaseResources() override {}

    // The block is rendered in stretches between MIDI events, so each change of pitch takes effect
    // at its own sample. For example, a note-on at sample 100 of a 512-frame block leaves frames 0
    // to 99 at the old pitch (or silent) and plays frames 100 to 511 at the new one.
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
    {
        // render returns early while no note sounds, so clearing first is what leaves those
        // stretches at zero.
        buffer.clear();
        int position = 0;
        for (const auto metadata : midi)
        {
            render(buffer, position, metadata.samplePosition);
            position = metadata.samplePosition;
            const auto message = metadata.getMessage();
            if (message.isNoteOn())
                frequency = juce::MidiMessage::getMidiNoteInHertz(message.getNoteNumber());
            else if (message.isNoteOff())
                frequency = 0.0;
        }
        render(buffer, position, buffer.getNumSamples());
    }

    bool hasEditor() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return "Default"; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock&) override {}
    void setStateInformation(const void*, int) override {}

  private:
    void render(juce::AudioBuffer<float>& buffer, int from, int to)
    {
        if (frequency <= 0.0)
            return;
        // The phase advance per frame. For example, 440 Hz at 44,100 Hz gives 2π × 440 / 44100 ≈
        // 0.0627 radians.
        const double step = juce::MathConstants<double>::twoPi * frequency / sampleRate;
        for (int i = from; i < to; ++i)
        {
            // The same value goes to every output channel, at a quarter of full scale.
            const auto value = static_cast<float>(0.25 * std::sin(phase));
            for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                buffer.setSample(ch, i, value);
            // fmod keeps the phase within [0, 2π), so it does not grow and lose precision over
            // long runs.
            phase = std::fmod(phase + step, juce::MathConstants<double>::twoPi);
        }
    }

    double sampleRate = 44100.0;
    double phase = 0.0;
    double frequency = 0.0;
};
} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new TestSynth();
}
