#include "tovanel/PluginHost.h"

#include "tovanel/JsonSafety.h"
#include "tovanel/Palette.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace tovanel
{
namespace
{
using UpdateKind = juce::AudioProcessorGraph::UpdateKind;
using NodeID = juce::AudioProcessorGraph::NodeID;

constexpr int defaultBlockSize = 512;
constexpr int maxMarkerNameBytes = 255;

juce::String refusedText(const juce::String& name)
{
    return "refused: " + name + " is blacklisted (crashed last run)";
}

// 64-bit FNV-1a over the UTF-8 bytes: stable across runs and platforms, unlike std::hash.
juce::uint64 fnv1a(const juce::String& text)
{
    juce::uint64 hash = 0xcbf29ce484222325ull;
    for (const char* p = text.toRawUTF8(); *p != 0; ++p)
    {
        hash ^= static_cast<unsigned char>(*p);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// A uid inside the comma-joined settings value: "%" and "," escaped so a path with a comma stays one
// item, and every other uid is written as before.
juce::String escapeListItem(const juce::String& uid)
{
    return uid.replace("%", "%25").replace(",", "%2C");
}

juce::String unescapeListItem(const juce::String& item)
{
    return item.replace("%2C", ",").replace("%2c", ",").replace("%25", "%");
}

bool isMessageThread()
{
    return juce::MessageManager::existsAndIsCurrentThread();
}

// Orders XML elements by their text: an order that depends on the entries alone.
struct ByText
{
    static int compareElements(const juce::XmlElement* a, const juce::XmlElement* b)
    {
        const auto format = juce::XmlElement::TextFormat().singleLine().withoutHeader();
        return a->toString(format).compare(b->toString(format));
    }
};
} // namespace

//==================================================================================================
// Blocks of the prepared length for the graph.
//
// JUCE 7's graph reallocates its output buffer whenever the block length changes, and through the
// resampler the adapter's block length changes on nearly every call. While every block has the
// prepared length the graph runs on it directly. From the first block of another length until the
// next prepare, blocks are regrouped: input gathers in `pending` until it holds one prepared block,
// which the host renders (through the graph or the shadow chain, or leaves as it is) into the
// `ready` queue, from which the output is taken. That makes the chain lag by one prepared block, and
// the lag stays (also while no slot is active) so that switching plug-ins on and off never jumps in
// time.
class PluginHost::BlockRegrouper
{
  public:
    BlockRegrouper(PluginHost& owner, int blockLength)
        : host(owner), length(blockLength), pending(2, blockLength), ready(2, 2 * blockLength),
          capacity(2 * blockLength)
    {
        pending.clear();
        ready.clear();
    }

    bool isRegrouping() const noexcept { return regrouping; }

    /** Audio thread. */
    void process(juce::AudioBuffer<float>& io, Pass pass)
    {
        const int n = io.getNumSamples();
        if (!regrouping)
        {
            if (n == length)
            {
                host.render(io, pass);
                return;
            }
            startRegrouping();
        }

        int position = 0;
        while (position < n)
        {
            const int count = std::min(n - position, length - filled);
            for (int ch = 0; ch < 2; ++ch)
                pending.copyFrom(ch, filled, io, ch, position, count);
            filled += count;
            if (filled == length)
            {
                juce::AudioBuffer<float> block(pending.getArrayOfWritePointers(), 2, length);
                host.render(block, pass);
                push(length);
                filled = 0;
            }
            pop(io, position, count);
            position += count;
        }
    }

  private:
    // The lag: one prepared block of silence ahead of the first processed one.
    void startRegrouping()
    {
        regrouping = true;
        ready.clear();
        readIndex = 0;
        available = length;
        filled = 0;
    }

    void push(int count)
    {
        int writeIndex = (readIndex + available) % capacity;
        int done = 0;
        while (done < count)
        {
            const int chunk = std::min(count - done, capacity - writeIndex);
            for (int ch = 0; ch < 2; ++ch)
                ready.copyFrom(ch, writeIndex, pending, ch, done, chunk);
            done += chunk;
            writeIndex = (writeIndex + chunk) % capacity;
        }
        available += count;
    }

    void pop(juce::AudioBuffer<float>& io, int position, int count)
    {
        jassert(available >= count);
        int done = 0;
        while (done < count)
        {
            const int chunk = std::min(count - done, capacity - readIndex);
            for (int ch = 0; ch < 2; ++ch)
                io.copyFrom(ch, position + done, ready, ch, readIndex, chunk);
            done += chunk;
            readIndex = (readIndex + chunk) % capacity;
        }
        available -= count;
    }

    PluginHost& host;
    const int length;
    juce::AudioBuffer<float> pending;
    juce::AudioBuffer<float> ready;
    const int capacity;
    int filled = 0;
    int readIndex = 0;
    int available = 0;
    bool regrouping = false;
};

//==================================================================================================
// Editor window

PluginEditorWindow::PluginEditorWindow(const juce::String& name, juce::Colour background)
    : juce::DocumentWindow(name, background, juce::DocumentWindow::closeButton, true)
{
    setUsingNativeTitleBar(false);
}

PluginEditorWindow::~PluginEditorWindow()
{
    clearContentComponent();
}

void PluginEditorWindow::closeButtonPressed()
{
    if (onCloseRequested)
        onCloseRequested(this);
}

//==================================================================================================
// Construction

PluginHost::PluginHost(juce::PropertiesFile* settingsFile) : settings(settingsFile)
{
    formatManager.addDefaultFormats();

    graph.setPlayConfigDetails(2, 2, 44100.0, defaultBlockSize);
    using IO = juce::AudioProcessorGraph::AudioGraphIOProcessor;
    inputNode = graph.addNode(std::make_unique<IO>(IO::audioInputNode), {}, UpdateKind::sync);
    outputNode = graph.addNode(std::make_unique<IO>(IO::audioOutputNode), {}, UpdateKind::sync);
    for (int ch = 0; ch < 2; ++ch)
        graph.addConnection({{inputNode->nodeID, ch}, {outputNode->nodeID, ch}}, UpdateKind::sync);
}

PluginHost::~PluginHost()
{
    streaming.store(false);
    closeEditors();
    shutOutAudioThread();
    prepared.store(false);
    graph.releaseResources();
    graph.clear(UpdateKind::sync);
    runGraphOnce();
    graph.removeIllegalConnections(UpdateKind::sync);
}

//==================================================================================================
// Scanning

bool PluginHost::scanWithFormat(const juce::String& fileOrIdentifier, juce::AudioPluginFormat& format,
                                juce::String& error)
{
    const auto fileName = juce::File::createFileWithoutCheckingPath(fileOrIdentifier).getFileName();

    // A plug-in that crashes while it is loaded for the scan leaves this marker behind, so the next
    // start blacklists the file and later scans skip it.
    Slot scanned;
    scanned.desc.fileOrIdentifier = fileOrIdentifier;
    scanned.desc.name = fileName;
    const bool wasLive = liveMarkers.contains(fileOrIdentifier);
    writeCrashMarker(fileOrIdentifier, scanned);

    juce::OwnedArray<juce::PluginDescription> found;
    knownList.scanAndAddFile(fileOrIdentifier, false, found, format);

    if (!wasLive && !isLiveInChain(fileOrIdentifier))
        removeCrashMarker(fileOrIdentifier);

    if (found.isEmpty())
    {
        error = "no plugin found in " + fileName;
        return false;
    }
    for (const auto* type : found)
        if (!type->isInstrument)
            return true;
    error = "only instruments found in " + fileName + " (this host is effects-only)";
    return false;
}

bool PluginHost::scanPluginFile(const juce::File& file, juce::String& error)
{
    if (!file.exists())
    {
        error = "file not found: " + file.getFullPathName();
        return false;
    }
    if (isBlacklisted(file.getFullPathName()))
    {
        error = refusedText(file.getFileName());
        return false;
    }
    for (auto* format : formatManager.getFormats())
        if (format->fileMightContainThisPluginType(file.getFullPathName()))
            return scanWithFormat(file.getFullPathName(), *format, error);
    error = "no known plugin format handles " + file.getFileName();
    return false;
}

int PluginHost::scanDirectory(const juce::File& folder, juce::String& error)
{
    if (!folder.isDirectory())
    {
        error = "not a directory: " + folder.getFullPathName();
        return 0;
    }
    const int before = knownList.getNumTypes();

    // Links are followed, but never back into a folder already on the way (no endless scan).
    auto candidates = folder.findChildFiles(juce::File::findDirectories, true, "*.vst3",
                                            juce::File::FollowSymlinks::noCycles);
    candidates.addArray(
        folder.findChildFiles(juce::File::findFiles, true, "*.vst3", juce::File::FollowSymlinks::noCycles));

    for (const auto& candidate : candidates)
    {
        juce::String ignored;
        scanPluginFile(candidate, ignored);
    }

    const int after = knownList.getNumTypes();
    if (after == before)
        error = "no plugins found under " + folder.getFullPathName();
    return after - before;
}

int PluginHost::scanDefaultLocations(juce::String& error)
{
    const int before = knownList.getNumTypes();
    juce::StringArray errors;
    for (auto* format : formatManager.getFormats())
    {
        const auto paths = format->getDefaultLocationsToSearch();
        for (const auto& id : format->searchPathsForPlugins(paths, true, false))
        {
            if (isBlacklisted(id))
                continue; // it crashed this program before; the scan goes on without it
            juce::String fileError;
            scanWithFormat(id, *format, fileError);
            if (fileError.isNotEmpty())
                errors.add(fileError);
        }
    }
    const int after = knownList.getNumTypes();
    if (after == before)
        error = errors.isEmpty() ? juce::String("no plugins found in the default locations")
                                 : errors.joinIntoString("; ");
    return after - before;
}

juce::Array<juce::PluginDescription> PluginHost::getAvailableEffects() const
{
    juce::Array<juce::PluginDescription> effects;
    for (const auto& type : knownList.getTypes())
        if (!type.isInstrument)
            effects.add(type);
    return effects;
}

bool PluginHost::findKnownDescription(const juce::String& uid, juce::PluginDescription& out) const
{
    for (const auto& type : knownList.getTypes())
    {
        if (type.fileOrIdentifier == uid)
        {
            out = type;
            return true;
        }
    }
    return false;
}

//==================================================================================================
// The chain

bool PluginHost::addPlugin(const juce::PluginDescription& desc, juce::String& error)
{
    const auto uid = desc.fileOrIdentifier;
    if (isBlacklisted(uid))
    {
        error = refusedText(desc.name);
        return false;
    }
    juce::PluginDescription known;
    if (!findKnownDescription(uid, known))
        knownList.addType(desc);

    Slot slot;
    slot.desc = desc;
    slots.push_back(slot);
    rebuildChain();

    if (slots.back().missing)
    {
        slots.pop_back();
        rebuildChain();
        error = "could not instantiate " + desc.name;
        return false;
    }
    if (settings != nullptr)
        saveToSettings();
    return true;
}

bool PluginHost::removeSlot(int index)
{
    if (index < 0 || index >= static_cast<int>(slots.size()))
        return false;
    // The instance's live state is of no further use, but the other slots' are: copy them now, as the
    // rebuild below would, while every instance still exists.
    copyLiveStates();
    const auto uid = slots[static_cast<size_t>(index)].desc.fileOrIdentifier;
    closeEditors();
    slots.erase(slots.begin() + index);
    removeCrashMarker(uid);
    rebuildChain();
    if (settings != nullptr)
        saveToSettings();
    return true;
}

bool PluginHost::moveSlot(int from, int to)
{
    const int count = static_cast<int>(slots.size());
    if (from < 0 || from == to || to < 0 || to >= count || from >= count)
        return false;
    auto slot = slots[static_cast<size_t>(from)];
    slots.erase(slots.begin() + from);
    slots.insert(slots.begin() + to, slot);
    rebuildChain();
    if (settings != nullptr)
        saveToSettings();
    return true;
}

void PluginHost::setSlotBypassed(int index, bool bypass)
{
    if (index < 0 || index >= static_cast<int>(slots.size()))
        return;
    auto& slot = slots[static_cast<size_t>(index)];
    slot.bypassed = bypass;
    applyBypass(slot);
    recountActive();
    if (settings != nullptr)
        saveToSettings();
}

void PluginHost::applyBypass(const Slot& slot)
{
    if (slot.nodeId == 0)
        return;
    if (auto node = graph.getNodeForId(NodeID{slot.nodeId}))
    {
        if (auto* parameter = node->getProcessor()->getBypassParameter())
            parameter->setValueNotifyingHost(slot.bypassed ? 1.0f : 0.0f);
        node->setBypassed(slot.bypassed);
    }
}

int PluginHost::getNumActive() const
{
    return static_cast<int>(std::count_if(slots.begin(), slots.end(),
                                          [](const Slot& s) { return s.nodeId != 0 && !s.bypassed; }));
}

int PluginHost::getNumLoaded() const
{
    return static_cast<int>(
        std::count_if(slots.begin(), slots.end(), [](const Slot& s) { return s.nodeId != 0; }));
}

void PluginHost::recountActive()
{
    numActive.store(getNumActive(), std::memory_order_seq_cst);
}

juce::AudioProcessor* PluginHost::getSlotProcessor(int index) const
{
    if (index < 0 || index >= static_cast<int>(slots.size()))
        return nullptr;
    const auto& slot = slots[static_cast<size_t>(index)];
    if (slot.nodeId == 0)
        return nullptr;
    if (auto node = graph.getNodeForId(NodeID{slot.nodeId}))
        return node->getProcessor();
    return nullptr;
}

juce::String PluginHost::getSlotStateBase64(int index) const
{
    auto* processor = getSlotProcessor(index);
    if (processor == nullptr)
        return {};
    juce::MemoryBlock state;
    processor->getStateInformation(state);
    return state.isEmpty() ? juce::String() : state.toBase64Encoding();
}

juce::String PluginHost::stateOf(const Slot& slot) const
{
    const auto index = static_cast<int>(&slot - slots.data());
    const auto live = getSlotStateBase64(index);
    return live.isNotEmpty() ? live : slot.state;
}

void PluginHost::copyLiveStates()
{
    for (size_t i = 0; i < slots.size(); ++i)
    {
        const auto live = getSlotStateBase64(static_cast<int>(i));
        if (live.isNotEmpty())
            slots[i].state = live;
    }
}

bool PluginHost::isLiveInChain(const juce::String& uid) const
{
    return std::any_of(slots.begin(), slots.end(),
                       [&uid](const Slot& s) { return s.nodeId != 0 && s.desc.fileOrIdentifier == uid; });
}

void PluginHost::unloadSlots()
{
    // Every instance goes: its editor first, its state is kept in its slot.
    closeEditors();
    copyLiveStates();
    for (auto& slot : slots)
    {
        if (slot.nodeId != 0)
            graph.removeNode(NodeID{slot.nodeId}, UpdateKind::sync);
        slot.nodeId = 0;
    }
}

void PluginHost::rebuildChain()
{
    lendChainToAudioThread();
    unloadSlots();
    loadSlots();
    takeChainBack();
}

void PluginHost::loadSlots()
{
    NodeID prev{};
    if (inputNode != nullptr)
    {
        graph.disconnectNode(inputNode->nodeID, UpdateKind::sync);
        prev = inputNode->nodeID;
    }

    const double rate = sampleRate.load();
    const int block = blockSize.load();
    for (auto& slot : slots)
    {
        slot.missing = slot.blacklisted = false;
        const auto uid = slot.desc.fileOrIdentifier;
        if (uid.isEmpty())
        {
            slot.missing = true;
            continue;
        }
        if (isBlacklisted(uid))
        {
            slot.missing = slot.blacklisted = true;
            continue;
        }

        // The marker lies on disk before the plug-in's code runs (constructor, saved state), so a
        // crash there blacklists it at the next start as well.
        const bool wasLive = liveMarkers.contains(uid);
        writeCrashMarker(uid, slot);
        const auto forget = [&]
        {
            slot.missing = true;
            if (!wasLive && !isLiveInChain(uid))
                removeCrashMarker(uid);
        };

        juce::String ignored;
        auto instance = formatManager.createPluginInstance(slot.desc, rate, block, ignored);
        if (instance == nullptr)
        {
            forget();
            continue;
        }
        if (slot.state.isNotEmpty())
        {
            juce::MemoryBlock state;
            if (state.fromBase64Encoding(slot.state) && !state.isEmpty())
                instance->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
        }

        auto node = graph.addNode(std::move(instance), {}, UpdateKind::sync);
        if (node == nullptr)
        {
            forget();
            continue;
        }
        // A plug-in that cannot take both channels (a mono one) is not mounted: half a chain would
        // silence a channel.
        const bool connected =
            prev.uid == 0 || (graph.addConnection({{prev, 0}, {node->nodeID, 0}}, UpdateKind::sync) &&
                              graph.addConnection({{prev, 1}, {node->nodeID, 1}}, UpdateKind::sync));
        if (!connected)
        {
            graph.removeNode(node->nodeID, UpdateKind::sync);
            forget();
            continue;
        }
        slot.nodeId = node->nodeID.uid;
        applyBypass(slot);
        prev = node->nodeID;
    }

    if (prev.uid != 0 && outputNode != nullptr)
        for (int ch = 0; ch < 2; ++ch)
            graph.addConnection({{prev, ch}, {outputNode->nodeID, ch}}, UpdateKind::sync);
}

//==================================================================================================
// Persistence

void PluginHost::saveToSettings()
{
    if (settings == nullptr)
        return;
    settings->setValue("plugins/chain", chainToJson());
    saveKnownPlugins();
    saveBlacklist();
    settings->saveIfNeeded();
}

juce::String PluginHost::chainToJson() const
{
    juce::Array<juce::var> array;
    for (const auto& slot : slots)
    {
        auto* object = new juce::DynamicObject();
        object->setProperty("uid", slot.desc.fileOrIdentifier);
        object->setProperty("name", slot.desc.name);
        object->setProperty("bypassed", slot.bypassed);
        object->setProperty("state", stateOf(slot));
        array.add(juce::var(object));
    }
    if (array.isEmpty())
        return "[]";
    return juce::JSON::toString(juce::var(array), false, 15);
}

void PluginHost::saveKnownPlugins()
{
    if (settings == nullptr)
        return;
    // An unchanged list must give the same text, or every quit rewrites the settings file. Reading
    // the list back reverses its order (each type read is put first), so it is stored in an order of
    // its own; and in the form the settings file gives an XML value back: one line, no header.
    if (auto xml = knownList.createXml())
    {
        ByText byText;
        xml->sortChildElements(byText);
        settings->setValue("plugins/knownPluginsXml", xml.get());
    }
}

void PluginHost::restoreFromSettings()
{
    if (settings == nullptr)
        return;
    loadKnownPlugins();
    loadBlacklist();
    restoreChainFromJson(settings->getValue("plugins/chain", "[]"));
}

void PluginHost::loadKnownPlugins()
{
    if (settings == nullptr)
        return;
    const auto text = settings->getValue("plugins/knownPluginsXml");
    if (text.isEmpty())
        return;
    if (!xmlReadableByJuce(text))
    {
        // The settings file would read it as XML again whenever it saves, as deep as it goes.
        settings->removeValue("plugins/knownPluginsXml");
        return;
    }
    if (auto xml = juce::parseXML(text))
        knownList.recreateFromXml(*xml);
}

bool PluginHost::restoreChainFromJson(const juce::String& text)
{
    const auto parsed = parseOutsideJson(text);
    if (!parsed.isArray())
        return false;

    std::vector<Slot> restored;
    for (const auto& element : *parsed.getArray())
    {
        const auto uid = element.getProperty("uid", juce::var()).toString();
        if (uid.isEmpty())
            continue;
        const auto name = element.getProperty("name", juce::var()).toString();
        const auto bypassed = element.getProperty("bypassed", juce::var());

        Slot slot;
        slot.bypassed = bypassed.isBool() && static_cast<bool>(bypassed);
        slot.state = element.getProperty("state", juce::var()).toString();

        // A bundle can hold several plug-ins under one uid: the saved name picks among them; a
        // single known type of that uid is taken whatever its name now is.
        juce::Array<juce::PluginDescription> sameUid;
        for (const auto& type : knownList.getTypes())
            if (type.fileOrIdentifier == uid)
                sameUid.add(type);
        const juce::PluginDescription* chosen = nullptr;
        for (const auto& type : sameUid)
            if (type.name == name)
            {
                chosen = &type;
                break;
            }
        if (chosen == nullptr && sameUid.size() == 1)
            chosen = &sameUid.getReference(0);

        if (chosen != nullptr)
            slot.desc = *chosen;
        else
        {
            // Cannot be instantiated; kept as a missing slot and saved back unchanged.
            slot.desc.name = name;
            slot.desc.fileOrIdentifier = uid;
        }
        restored.push_back(slot);
    }

    // The loaded instances go with their slots, and so do the markers of plug-ins that the restored
    // chain does not load again.
    juce::StringArray dropped;
    for (const auto& slot : slots)
        if (slot.nodeId != 0)
            dropped.addIfNotAlreadyThere(slot.desc.fileOrIdentifier);
    lendChainToAudioThread();
    unloadSlots();
    slots = std::move(restored);
    loadSlots();
    takeChainBack();
    for (const auto& uid : dropped)
        if (!isLiveInChain(uid))
            removeCrashMarker(uid);
    return true;
}

//==================================================================================================
// Editors

std::unique_ptr<PluginEditorWindow> PluginHost::createEditorWindow(int index)
{
    forgetClosedEditors();
    auto* processor = getSlotProcessor(index);
    if (processor == nullptr || !processor->hasEditor())
        return nullptr;
    const auto& slot = slots[static_cast<size_t>(index)];

    for (auto& open : editors)
    {
        if (open.nodeId == slot.nodeId)
        {
            open.window->toFront(true);
            return nullptr;
        }
    }

    auto* editor = processor->createEditorIfNeeded();
    if (editor == nullptr)
        return nullptr;
    auto window = std::make_unique<PluginEditorWindow>(slot.desc.name, Palette::background);
    window->setContentOwned(editor, true);
    window->setResizable(true, true);
    window->centreWithSize(window->getWidth(), window->getHeight());
    window->setVisible(true);
    editors.push_back({juce::Component::SafePointer<PluginEditorWindow>(window.get()), slot.nodeId});
    return window;
}

bool PluginHost::isEditorOpen(int index) const
{
    if (index < 0 || index >= static_cast<int>(slots.size()) || slots[static_cast<size_t>(index)].nodeId == 0)
        return false;
    const auto nodeId = slots[static_cast<size_t>(index)].nodeId;
    return std::any_of(editors.begin(), editors.end(),
                       [nodeId](const OpenEditor& open) {
                           return open.nodeId == nodeId && open.window != nullptr &&
                                  open.window->getContentComponent() != nullptr;
                       });
}

void PluginHost::forgetClosedEditors()
{
    editors.erase(std::remove_if(editors.begin(), editors.end(),
                                 [](const OpenEditor& open) {
                                     return open.window == nullptr ||
                                            open.window->getContentComponent() == nullptr;
                                 }),
                  editors.end());
}

void PluginHost::closeEditors()
{
    auto open = std::move(editors);
    editors.clear();
    for (auto& entry : open)
    {
        if (entry.window == nullptr)
            continue;
        // The editor goes now, while its instance exists; the emptied window is handed back to its
        // owner to be disposed of like a window whose close button was pressed.
        entry.window->clearContentComponent();
        entry.window->setVisible(false);
        if (entry.window != nullptr && entry.window->onCloseRequested)
            entry.window->onCloseRequested(entry.window.getComponent());
    }
}

//==================================================================================================
// Audio

void PluginHost::shutOutAudioThread()
{
    open.store(false, std::memory_order_seq_cst);
    waitForBlockInFlight();
}

void PluginHost::waitForBlockInFlight()
{
    while (busy.load(std::memory_order_seq_cst))
        std::this_thread::yield();
}

void PluginHost::letInAudioThread()
{
    if (prepared.load())
        open.store(true, std::memory_order_seq_cst);
}

void PluginHost::prepareGraph(double rate, int block)
{
    jassert(isMessageThread());
    shutOutAudioThread();
    sampleRate.store(rate);
    blockSize.store(block);
    fadeLength.store(std::max(1, static_cast<int>(std::lround(rate * 8.0 / 1000.0))));
    graph.setPlayConfigDetails(2, 2, rate, block);
    graph.prepareToPlay(rate, block);
    regrouper = std::make_unique<BlockRegrouper>(*this, block);
    regrouping.store(false);
    prepared.store(true);
    letInAudioThread();
}

void PluginHost::prepareChain(double rate, int block)
{
    block = block > 0 ? block : defaultBlockSize;
    streaming.store(true);
    if (isMessageThread())
    {
        prepareGraph(rate, block);
        return;
    }
    // The graph is only ever prepared on the message thread (its render sequence is built there);
    // until then the chain's blocks are muted.
    shutOutAudioThread();
    prepared.store(false);
    sampleRate.store(rate);
    blockSize.store(block);
    juce::MessageManager::callAsync(
        [host = juce::WeakReference<PluginHost>(this), rate, block]
        {
            if (host != nullptr && host->streaming.load())
                host->prepareGraph(rate, block);
        });
}

void PluginHost::releaseChain()
{
    streaming.store(false);
    shutOutAudioThread();
    prepared.store(false);
    if (isMessageThread())
    {
        graph.releaseResources();
        return;
    }
    juce::MessageManager::callAsync(
        [host = juce::WeakReference<PluginHost>(this)]
        {
            if (host != nullptr && !host->prepared.load())
                host->graph.releaseResources();
        });
}

void PluginHost::lendChainToAudioThread()
{
    // The audio thread plays the chain's present instances on its own, in order, as the graph's
    // render sequence would, until the new chain is ready in the graph.
    shadowChain.clear();
    int channels = 2;
    if (numActive.load() > 0)
        for (const auto& slot : slots)
            if (auto node = graph.getNodeForId(NodeID{slot.nodeId}))
            {
                shadowChain.push_back(node);
                const auto* processor = node->getProcessor();
                channels = std::max({channels, processor->getTotalNumInputChannels(),
                                     processor->getTotalNumOutputChannels()});
            }
    shadowScratch.setSize(channels, std::max(1, blockSize.load()));
    graphOpen.store(false, std::memory_order_seq_cst);
    waitForBlockInFlight();
}

void PluginHost::takeChainBack()
{
    // Two blocks run here: the first takes the new render sequence (its first run, and each new
    // instance's first block, allocate, which must not happen on the audio thread); the update after
    // it frees the sequence the audio thread last ran, which held the removed nodes; the second
    // block takes the sequence of that update, so the audio thread finds one that has run.
    runGraphOnce();
    graph.removeIllegalConnections(UpdateKind::sync);
    runGraphOnce();
    graphOpen.store(true, std::memory_order_seq_cst);
    waitForBlockInFlight();
    // The shadow chain held the removed instances last: they are destroyed here, on this thread.
    shadowChain.clear();
    recountActive();
}

void PluginHost::runGraphOnce()
{
    // The prepared length, as the audio thread uses, so its blocks do not resize the graph's buffers.
    juce::AudioBuffer<float> silence(2, std::max(1, blockSize.load()));
    silence.clear();
    juce::MidiBuffer midi;
    graph.processBlock(silence, midi);
}

void PluginHost::runShadowChain(juce::AudioBuffer<float>& block)
{
    const int n = block.getNumSamples();
    const bool wide = shadowScratch.getNumChannels() > 2;
    juce::AudioBuffer<float> io;
    if (wide)
    {
        // Plug-ins with further (side-chain) channels get them silent, as in the graph.
        io.setDataToReferTo(shadowScratch.getArrayOfWritePointers(), shadowScratch.getNumChannels(), n);
        for (int ch = 0; ch < io.getNumChannels(); ++ch)
            if (ch < 2)
                io.copyFrom(ch, 0, block, ch, 0, n);
            else
                io.clear(ch, 0, n);
    }
    juce::AudioBuffer<float>& audio = wide ? io : block;
    for (const auto& node : shadowChain)
    {
        auto* processor = node->getProcessor();
        const juce::ScopedLock lock(processor->getCallbackLock());
        emptyMidi.clear();
        if (processor->isSuspended())
            audio.clear();
        else if (node->isBypassed() && processor->getBypassParameter() == nullptr)
            processor->processBlockBypassed(audio, emptyMidi);
        else
            processor->processBlock(audio, emptyMidi);
    }
    if (wide)
        for (int ch = 0; ch < 2; ++ch)
            block.copyFrom(ch, 0, io, ch, 0, n);
}

void PluginHost::render(juce::AudioBuffer<float>& block, Pass pass)
{
    switch (pass)
    {
    case Pass::graph:
        emptyMidi.clear();
        graph.processBlock(block, emptyMidi);
        fadeIn(block);
        break;
    case Pass::shadow:
        runShadowChain(block);
        fadeIn(block);
        break;
    case Pass::unchanged:
        fadeIn(block);
        break;
    }
}

void PluginHost::mute(juce::AudioBuffer<float>& block)
{
    block.clear();
    fadeInPosition = 0;
}

void PluginHost::fadeIn(juce::AudioBuffer<float>& block)
{
    if (fadeInPosition < 0)
        return;
    const int length = fadeLength.load(std::memory_order_relaxed);
    const int n = std::min(block.getNumSamples(), length - fadeInPosition);
    for (int i = 0; i < n; ++i)
    {
        const float gain = static_cast<float>(fadeInPosition + i) / static_cast<float>(length);
        for (int ch = 0; ch < 2; ++ch)
            block.getWritePointer(ch)[i] *= gain;
    }
    fadeInPosition += n;
    if (fadeInPosition >= length)
        fadeInPosition = -1;
}

void PluginHost::processChain(juce::AudioBuffer<float>& buffer)
{
    if (buffer.getNumChannels() < 2 || buffer.getNumSamples() <= 0)
        return;
    if (numActive.load(std::memory_order_acquire) == 0 && !regrouping.load(std::memory_order_relaxed) &&
        fadeInPosition < 0)
        return;

    busy.store(true, std::memory_order_seq_cst);
    // Read again now that the message thread sees this block in flight: it waits for the block
    // before it takes the graph or the regrouper for itself.
    const bool active = numActive.load(std::memory_order_seq_cst) > 0;
    if (open.load(std::memory_order_seq_cst) && regrouper != nullptr)
    {
        Pass pass = Pass::unchanged;
        if (active)
            pass = graphOpen.load(std::memory_order_seq_cst) ? Pass::graph : Pass::shadow;
        regrouper->process(buffer, pass);
        regrouping.store(regrouper->isRegrouping(), std::memory_order_relaxed);
    }
    else if (active && streaming.load(std::memory_order_relaxed))
    {
        // The graph is being prepared while the device runs: no chain can take this block, and the
        // dry mix would jump out at full level.
        mute(buffer);
    }
    else
    {
        fadeIn(buffer);
    }
    busy.store(false, std::memory_order_seq_cst);
}

//==================================================================================================
// Blacklist and crash markers

juce::File PluginHost::getCrashMarkerDirectory()
{
    return juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory)
        .getChildFile("Tovanel")
        .getChildFile("plugin_crash_markers");
}

juce::File PluginHost::getCrashMarkerFile(const juce::String& uid)
{
    return getCrashMarkerDirectory().getChildFile(markerFileStem(uid) + ".marker");
}

juce::String PluginHost::markerFileStem(const juce::String& uid)
{
    juce::String readable;
    for (auto p = uid.getCharPointer(); !p.isEmpty(); ++p)
    {
        const auto c = *p;
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '.' || c == '_' || c == '-';
        readable << (keep ? juce::String::charToString(c) : juce::String("_"));
    }
    if (readable.isEmpty())
        readable = "plugin";
    const auto hash =
        "-" + juce::String::toHexString(static_cast<juce::int64>(fnv1a(uid))).paddedLeft('0', 16);
    const int room = maxMarkerNameBytes - hash.length() - juce::String(".marker").length();
    return readable.substring(0, room) + hash;
}

void PluginHost::writeCrashMarker(const juce::String& uid, const Slot& slot)
{
    getCrashMarkerDirectory().createDirectory();
    auto* object = new juce::DynamicObject();
    object->setProperty("uid", uid);
    object->setProperty("name", slot.desc.name);
    object->setProperty("time", juce::Time::getCurrentTime().toISO8601(true));
    const auto text = juce::JSON::toString(juce::var(object), false, 15);
    getCrashMarkerFile(uid).replaceWithText(text, false, false, "\r\n");
    liveMarkers.addIfNotAlreadyThere(uid);
}

void PluginHost::removeCrashMarker(const juce::String& uid)
{
    getCrashMarkerFile(uid).deleteFile();
    liveMarkers.removeString(uid);
}

void PluginHost::removeAllCrashMarkers()
{
    // The instances go first: a plug-in that crashes while it is torn down still finds its marker on
    // disk and is blacklisted at the next start. Their states stay in the slots.
    lendChainToAudioThread();
    unloadSlots();
    takeChainBack();

    for (const auto& uid : liveMarkers)
        getCrashMarkerFile(uid).deleteFile();
    liveMarkers.clear();
}

juce::StringArray PluginHost::collectCrashedPlugins()
{
    juce::StringArray crashed;
    const auto folder = getCrashMarkerDirectory();
    if (!folder.isDirectory())
        return crashed;
    for (const auto& file : folder.findChildFiles(juce::File::findFiles, false, "*.marker"))
    {
        const auto parsed = parseOutsideJson(file.loadFileAsString());
        const auto uid = parsed.getProperty("uid", juce::var()).toString();
        if (!parsed.isObject() || uid.isEmpty())
            continue;
        crashed.add(uid);
        blacklist.addIfNotAlreadyThere(uid);
    }
    if (settings != nullptr)
        saveBlacklist();
    return crashed;
}

bool PluginHost::isBlacklisted(const juce::String& uid) const
{
    return blacklist.contains(uid);
}

void PluginHost::saveBlacklist()
{
    if (settings == nullptr)
        return;
    juce::StringArray items;
    for (const auto& uid : blacklist)
        items.add(escapeListItem(uid));
    settings->setValue("plugins/blacklist", items.joinIntoString(","));
}

void PluginHost::loadBlacklist()
{
    blacklist.clear();
    if (settings == nullptr)
        return;
    juce::StringArray items;
    items.addTokens(settings->getValue("plugins/blacklist"), ",", "");
    for (const auto& item : items)
        if (item.trim().isNotEmpty())
            blacklist.add(unescapeListItem(item));
}

void PluginHost::clearBlacklist()
{
    for (const auto& uid : blacklist)
        removeCrashMarker(uid);
    blacklist.clear();
    if (settings != nullptr)
        saveBlacklist();
}

void PluginHost::unblacklist(const juce::String& uid)
{
    blacklist.removeString(uid);
    removeCrashMarker(uid);
    if (settings != nullptr)
        saveBlacklist();
}
} // namespace tovanel
