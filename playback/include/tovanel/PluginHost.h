#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_data_structures/juce_data_structures.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace tovanel
{
/** A window that shows one plug-in editor. It never deletes itself: the close button calls
    onCloseRequested, and whoever owns the window destroys it (with the editor it owns). */
class PluginEditorWindow : public juce::DocumentWindow
{
  public:
    PluginEditorWindow(const juce::String& name, juce::Colour background);
    ~PluginEditorWindow() override;

    void closeButtonPressed() override;

    /** Called with this window when its close button is pressed, or when the host takes the editor
        away because the instance it shows is about to go. Empty: the button does nothing. */
    std::function<void(PluginEditorWindow*)> onCloseRequested;
};

/** The output effects chain: VST3 effects processed in series on the stereo mix, inside a processor
    graph, with the known plug-in types, the chain's persistence in the settings file, editor
    windows, a blacklist of plug-ins that were live when a run ended without an orderly shutdown, and
    the crash-marker files that reveal such a run.

    Threads. Everything runs on the message thread except processChain (audio thread); prepareChain
    and releaseChain come with the engine adapter's prepare and release. The audio thread takes no
    lock: it reads numActive, prepared, sampleRate and blockSize as atomics, and the message thread
    shuts it out of the graph (a flag it tests, then a short wait for a block in flight) before it
    prepares, releases or tears the graph down. A chain edit lends the audio thread the chain's
    present instances to run on their own, in order (the shadow chain), and keeps it out of the
    graph while the message thread rebuilds it and runs its first blocks (they allocate); then the
    audio thread goes back to the graph at a block boundary. No block passes by an active chain; one
    that cannot reach any chain (while the graph is being prepared) is muted and the chain's output
    fades in after it.

    Instances and editors. Every rebuild destroys and re-creates every instance: the live state of
    each instance is copied into its slot first, and the editor window of each slot is emptied and
    asked to close first, so no editor outlives its instance. Instances are destroyed on the message
    thread before the rebuild returns.

    Crash markers. A marker file lies on disk while a plug-in is being scanned, created or live in
    the chain; markers left by a run that did not end in order blacklist their plug-ins at the next
    start (collectCrashedPlugins). */
class PluginHost
{
  public:
    /** One entry of the chain. */
    struct Slot
    {
        juce::PluginDescription desc; // fileOrIdentifier is the uid, name the display name
        juce::uint32 nodeId = 0;      // graph node of the slot's instance; 0 = not in the graph
        bool bypassed = false;        // the user's bypass switch
        bool missing = false;         // set by every rebuild when the slot did not get into the graph
        bool blacklisted = false;     // set by every rebuild when the uid is on the blacklist
        juce::String state;           // instance state in the memory-block text form; empty = default
    };

    /** settings may be null: then nothing is read or saved. Message thread. */
    explicit PluginHost(juce::PropertiesFile* settings);
    /** Closes the editors, destroys every instance, then the members. Message thread. */
    ~PluginHost();

    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    //==============================================================================================
    // Scanning (message thread; synchronous, the plug-ins are loaded into this process)

    /** Scans JUCE's VST3 folders ("~/.vst3", "/usr/lib/vst3", "/usr/local/lib/vst3"). Returns the
        number of new known types; with none, error holds the per-file errors joined with "; " or
        "no plugins found in the default locations". Blacklisted files are skipped. */
    int scanDefaultLocations(juce::String& error);
    /** Scans every "*.vst3" under the folder (symbolic links followed, cycles not). Returns the number
        of new known types; with none, "no plugins found under <path>"; "not a directory: <path>". */
    int scanDirectory(const juce::File& folder, juce::String& error);
    /** "file not found: <path>", "no known plugin format handles <name>", or the format's scan. A
        blacklisted file is not loaded: "refused: <name> is blacklisted (crashed last run)". */
    bool scanPluginFile(const juce::File& file, juce::String& error);
    /** Adds every type in the file to the known list; true when one of them is an effect. Errors:
        "only instruments found in <name> (this host is effects-only)", "no plugin found in <name>".
        A marker for the file lies on disk while it is loaded. */
    bool scanWithFormat(const juce::String& fileOrIdentifier, juce::AudioPluginFormat& format,
                        juce::String& error);

    /** The known types that are not instruments, in the known list's order. */
    juce::Array<juce::PluginDescription> getAvailableEffects() const;
    /** The first known type whose fileOrIdentifier equals uid exactly. */
    bool findKnownDescription(const juce::String& uid, juce::PluginDescription& out) const;

    //==============================================================================================
    // The chain (message thread)

    /** Mounts the plug-in at the end of the chain and saves. Refuses a blacklisted uid ("refused: <name>
        is blacklisted (crashed last run)"); "could not instantiate <name>" when it does not get into
        the graph (the chain is then as before). */
    bool addPlugin(const juce::PluginDescription& desc, juce::String& error);
    /** Removes the slot, deletes its marker, rebuilds and saves. False for an index outside. */
    bool removeSlot(int index);
    /** Moves the slot to index `to` of the chain without it; rebuilds and saves. */
    bool moveSlot(int from, int to);
    /** Sets the slot's bypass switch (the instance's bypass parameter and the node), no rebuild. */
    void setSlotBypassed(int index, bool bypassed);
    /** Slots with a node that are not bypassed. */
    int getNumActive() const;
    /** Slots with a node. */
    int getNumLoaded() const;
    /** The instance of the slot's node; null outside the chain or without a node. */
    juce::AudioProcessor* getSlotProcessor(int index) const;
    /** The live state of the slot's instance in the memory-block text form; empty without one. */
    juce::String getSlotStateBase64(int index) const;
    /** Rebuilds the graph from the slots (every instance is destroyed and created again). */
    void rebuildChain();

    //==============================================================================================
    // Persistence (message thread)

    /** "plugins/chain", "plugins/knownPluginsXml" and "plugins/blacklist", then writes the file. */
    void saveToSettings();
    /** The chain as a JSON array of {"uid", "name", "bypassed", "state"}; live states where loaded. */
    juce::String chainToJson() const;
    void saveKnownPlugins();
    /** Known list, blacklist, then the chain from "plugins/chain" (rebuilt). */
    void restoreFromSettings();
    void loadKnownPlugins();
    /** False, changing nothing, when the text is not a JSON array. */
    bool restoreChainFromJson(const juce::String& text);

    //==============================================================================================
    // Editors (message thread)

    /** A visible window with a new editor for the slot, owned by the caller; null when the slot has
        no instance or no editor. One window per slot: while the slot's window is open, a further
        call brings that window to the front and returns null (isEditorOpen tells the two apart). */
    std::unique_ptr<PluginEditorWindow> createEditorWindow(int index);
    /** The slot's editor window is open. */
    bool isEditorOpen(int index) const;

    //==============================================================================================
    // Audio

    /** Prepares the graph (2 in, 2 out) at this rate and block size (512 when below 1). Called from
        the adapter's prepare; off the message thread the graph is prepared there later, and the
        chain's blocks are muted until then. */
    void prepareChain(double sampleRate, int blockSize);
    /** Releases the graph; the chain passes audio through unchanged until the next prepare. */
    void releaseChain();
    /** Audio thread: runs the stereo block through the chain in place. Does nothing when no slot is
        active, the buffer has fewer than 2 channels, or no prepare has come (before the first one or
        after a release). Lock-free; blocks of another length than the prepared one are cut into and
        regrouped through a small queue so the graph only ever sees its prepared length (then the
        chain's output lags by that length). */
    void processChain(juce::AudioBuffer<float>& buffer);

    //==============================================================================================
    // Blacklist and crash markers (message thread)

    /** "plugin_crash_markers" in the folder "Tovanel" of the user's application-data directory. */
    static juce::File getCrashMarkerDirectory();
    /** markerFileStem(uid) + ".marker" in the marker folder. */
    static juce::File getCrashMarkerFile(const juce::String& uid);
    /** The uid with every code point other than an ASCII letter, digit, ".", "_" or "-" replaced by
        "_" ("plugin" when empty), shortened to keep the file name within 255 bytes, then "-" and 16
        hex digits of a hash of the whole uid, so that two uids never share a file. */
    static juce::String markerFileStem(const juce::String& uid);

    /** Writes the uid's marker ({"uid", "name", "time"}) and counts the uid as live. */
    void writeCrashMarker(const juce::String& uid, const Slot& slot);
    /** Deletes the uid's marker and forgets it as live. */
    void removeCrashMarker(const juce::String& uid);
    /** At an orderly end: destroys every instance (editors first), then deletes this run's markers. */
    void removeAllCrashMarkers();
    /** Blacklists the uid of every marker left in the folder (the files stay); returns those uids. */
    juce::StringArray collectCrashedPlugins();
    bool isBlacklisted(const juce::String& uid) const;
    /** "plugins/blacklist": the uids joined with commas ("%" and "," inside a uid as "%25", "%2C"). */
    void saveBlacklist();
    void loadBlacklist();
    /** Deletes the markers of every blacklisted uid and empties the blacklist (no rebuild). */
    void clearBlacklist();
    void unblacklist(const juce::String& uid);

    //==============================================================================================
    // State. The effects page reads slots and blacklist.

    juce::AudioPluginFormatManager formatManager;
    juce::KnownPluginList knownList;
    juce::AudioProcessorGraph graph;
    juce::AudioProcessorGraph::Node::Ptr inputNode;
    juce::AudioProcessorGraph::Node::Ptr outputNode;
    std::vector<Slot> slots;
    juce::StringArray blacklist;
    juce::StringArray liveMarkers;
    std::atomic<int> numActive{0};            // slots with a node that are not bypassed
    std::atomic<double> sampleRate{44100.0};  // for new instances and the graph
    std::atomic<int> blockSize{512};          // likewise
    std::atomic<bool> prepared{false};        // the graph is prepared for playback
    juce::PropertiesFile* settings = nullptr; // not owned

  private:
    struct OpenEditor
    {
        juce::Component::SafePointer<PluginEditorWindow> window;
        juce::uint32 nodeId = 0;
    };

    class BlockRegrouper;

    // What the audio thread does with a block of the chain.
    enum class Pass
    {
        graph,    // through the graph
        shadow,   // through the chain's instances as they were: the graph is being rebuilt
        unchanged // no slot is active
    };

    void recountActive();
    void applyBypass(const Slot& slot);
    void copyLiveStates();
    // Message thread: closes the editors, keeps the live states and takes every slot's node out of
    // the graph without an update.
    void unloadSlots();
    void closeEditors();
    void forgetClosedEditors();
    // Message thread: shuts the audio thread out of the graph, waiting for a block in flight.
    void shutOutAudioThread();
    void waitForBlockInFlight();
    // Message thread: lets the audio thread back in when the graph is prepared.
    void letInAudioThread();
    // Message thread: builds the graph from the slots (every slot's node must be gone), with the
    // audio thread lent the old chain.
    void loadSlots();
    // Message thread: hands the audio thread the chain's present instances to run on their own (the
    // shadow chain) and keeps it out of the graph, which the message thread then edits freely.
    void lendChainToAudioThread();
    // Message thread: runs the rebuilt graph's first blocks itself, then lets the audio thread back
    // into it; the instances no longer in the graph are destroyed before it returns.
    void takeChainBack();
    // Message thread: one block of silence through the graph, which takes its newest render sequence.
    void runGraphOnce();
    // Audio thread: one block of the prepared length (or the whole block) as the pass says.
    void render(juce::AudioBuffer<float>& block, Pass pass);
    void runShadowChain(juce::AudioBuffer<float>& block);
    void mute(juce::AudioBuffer<float>& block);
    void fadeIn(juce::AudioBuffer<float>& block);
    void prepareGraph(double rate, int block);
    bool isLiveInChain(const juce::String& uid) const;
    juce::String stateOf(const Slot& slot) const;

    std::vector<OpenEditor> editors;

    // The audio thread's gates: it touches the graph and the regrouper only while `open` is set,
    // runs the graph only while `graphOpen` is set too (else the shadow chain), and marks `busy`
    // while it is inside (seq_cst on both sides, so that the message thread's wait sees every block
    // in flight).
    std::atomic<bool> open{false};
    std::atomic<bool> graphOpen{true};
    std::atomic<bool> busy{false};
    std::atomic<bool> streaming{false};        // between a prepare and its release: a device may call
    std::unique_ptr<BlockRegrouper> regrouper; // replaced only while the audio thread is shut out
    std::atomic<bool> regrouping{false};       // the regrouper lags: keep it running when inactive
    juce::MidiBuffer emptyMidi;
    // The chain's instances in order while the graph is rebuilt, and room for the widest of them;
    // written by the message thread only while the audio thread does not read them.
    std::vector<juce::AudioProcessorGraph::Node::Ptr> shadowChain;
    juce::AudioBuffer<float> shadowScratch;
    std::atomic<int> fadeLength{353}; // 8 ms at the prepared rate
    int fadeInPosition = -1;          // audio thread only: frames of the fade-in done; -1 = none

    JUCE_DECLARE_WEAK_REFERENCEABLE(PluginHost)
};
} // namespace tovanel
