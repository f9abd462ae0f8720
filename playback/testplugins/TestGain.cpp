// A stereo effect for the plug-in host's tests: multiplies the block by its "gain" parameter and then
// adds its "offset" parameter (both kept in its state; the offset makes the order of two instances
// audible), has an editor with one slider, and fails on purpose when the environment variable
// TESTGAIN_FAULT asks it to:
//   "abort-in-constructor"  aborts the process while the host creates an instance (also in a scan);
//   "abort-in-process"      aborts the process in the first processBlock;
//   "mono"                  offers one input and one output channel only.

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdlib>

namespace
{
juce::String faultRequested()
{
    const char* value = std::getenv("TESTGAIN_FAULT");
    return value != nullptr ? juce::String(value) : juce::String();
}

class TestGainEditor : public juce::AudioProcessorEditor
{
  public:
    TestGainEditor(juce::AudioProcessor& processor, juce::RangedAudioParameter& gain)
        : AudioProcessorEditor(processor), attachment(gain, slider)
    {
        slider.setSliderStyle(juce::Slider::LinearHorizontal);
        slider.setTextBoxStyle(juce::Slider::TextBoxRight, false, 80, 24);
        label.setText("gain", juce::dontSendNotification);
        addAndMakeVisible(label);
        addAndMakeVisible(slider);
        setSize(320, 80);
    }

    void paint(juce::Graphics& g) override { g.fillAll(juce::Colour(0xff2a3540)); }

    void resized() override
    {
        auto area = getLocalBounds().reduced(12);
        label.setBounds(area.removeFromLeft(50));
        slider.setBounds(area);
    }

  private:
    juce::Label label;
    juce::Slider slider;
    juce::SliderParameterAttachment attachment;
};

class TestGain : public juce::AudioProcessor
{
  public:
    TestGain() : TestGain(faultRequested()) {}

    explicit TestGain(const juce::String& fault)
        : AudioProcessor(busesFor(fault == "mono")), abortInProcess(fault == "abort-in-process")
    {
        if (fault == "abort-in-constructor")
            std::abort();
        gain = new juce::AudioParameterFloat(juce::ParameterID{"gain", 1}, "Gain",
                                             juce::NormalisableRange<float>(0.0f, 4.0f), 1.0f);
        addParameter(gain);
        offset = new juce::AudioParameterFloat(juce::ParameterID{"offset", 1}, "Offset",
                                               juce::NormalisableRange<float>(-1.0f, 1.0f), 0.0f);
        addParameter(offset);
    }

    const juce::String getName() const override { return "TestGain"; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    double getTailLengthSeconds() const override { return 0.0; }

    bool isBusesLayoutSupported(const BusesLayout& layouts) const override
    {
        const auto in = layouts.getMainInputChannelSet();
        return in == layouts.getMainOutputChannelSet() && !in.isDisabled() && in.size() <= 2;
    }

    void prepareToPlay(double, int) override {}
    void releaseResources() override {}

    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        if (abortInProcess)
            std::abort();
        buffer.applyGain(gain->get());
        const float add = offset->get();
        if (add != 0.0f)
            for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                juce::FloatVectorOperations::add(buffer.getWritePointer(ch), add, buffer.getNumSamples());
    }

    bool hasEditor() const override { return true; }
    juce::AudioProcessorEditor* createEditor() override { return new TestGainEditor(*this, *gain); }

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return "Default"; }
    void changeProgramName(int, const juce::String&) override {}

    // The state is the gain and the offset as little-endian floats.
    void getStateInformation(juce::MemoryBlock& data) override
    {
        juce::MemoryOutputStream out(data, false);
        out.writeFloat(gain->get());
        out.writeFloat(offset->get());
    }

    void setStateInformation(const void* data, int size) override
    {
        juce::MemoryInputStream in(data, static_cast<size_t>(std::max(0, size)), false);
        if (size >= 4)
            *gain = in.readFloat();
        if (size >= 8)
            *offset = in.readFloat();
    }

  private:
    static BusesProperties busesFor(bool mono)
    {
        const auto set = mono ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
        return BusesProperties().withInput("Input", set, true).withOutput("Output", set, true);
    }

    const bool abortInProcess;
    juce::AudioParameterFloat* gain = nullptr;
    juce::AudioParameterFloat* offset = nullptr;
};
} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new TestGain();
}
