#include "tovanel/CamelotKeys.h"
#include "tovanel/DecodePool.h"
#include "tovanel/EngineAdapter.h"

#include "sarvel/track_analysis.h"

#include <algorithm>
#include <cmath>

namespace tovanel
{
namespace
{
constexpr int statusBufferBytes = 1600;
constexpr double outputRate = 44100.0;
// Rebuilding runs off to the side while the message thread may change the list; a build that finds
// the list changed when it is done starts over, a few times at most.
constexpr int continuationAttempts = 3;
} // namespace

//==================================================================================================
// Status

EngineStatus EngineAdapter::pollStatus()
{
    deliverFinishedWork();
    std::unique_lock<std::mutex> engineLock(engineMutex, std::try_to_lock);
    if (!engineLock.owns_lock())
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        return statusCache;
    }

    EngineStatus status;
    sarvel_engine* instance = engine.load();
    status.valid = instance != nullptr;
    if (instance == nullptr)
        return status;

    char text[statusBufferBytes];
    const int length = sarvel_status_json(instance, text, statusBufferBytes);
    if (length < 1 || !parseEngineStatus(text, length, status))
    {
        EngineStatus fallback;
        fallback.valid = true;
        return fallback;
    }
    currentQueuePos.exchange(status.queuePos);
    legStartFrame.exchange(status.legStartFrame);
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        statusCache = status;
    }
    return status;
}

double EngineAdapter::currentProgress()
{
    const EngineStatus status = pollStatus();
    if (!status.valid || status.current.empty())
        return 0.0;

    double duration = 0.0;
    {
        const auto lock = lockTracks();
        const auto record = std::find_if(tracks.begin(), tracks.end(),
                                         [&status](const TrackRecord& r)
                                         { return r.title == status.current && r.durationSec > 0.0; });
        if (record == tracks.end())
            return 0.0;
        duration = record->durationSec;
    }
    const double heard = static_cast<double>(framesPlayed.load() - legStartFrame.load()) / outputRate;
    return std::clamp(heard / duration, 0.0, 1.0);
}

//==================================================================================================
// AutoDJ

int EngineAdapter::pickBestNext(const std::vector<TrackRecord>& list, int currentEngineIndex)
{
    if (list.empty())
        return -1;
    std::size_t reference = 0;
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].engineIndex == currentEngineIndex)
            reference = i;
    const TrackRecord& ref = list[reference];

    int best = -1;
    double bestScore = -1.0e9;
    for (std::size_t i = 0; i < list.size(); ++i)
    {
        const TrackRecord& candidate = list[i];
        if (i == reference || !candidate.isPlayable())
            continue;
        double score = camelotScore(ref.camelot, candidate.camelot);
        if (ref.bpm > 0.0 && candidate.bpm > 0.0)
        {
            // Halving an infinite ratio would never end; such a tempo earns nothing.
            const double r = sarvel::foldTempoRatio(candidate.bpm / ref.bpm);
            if (std::isfinite(r))
                score += 30.0 * (1.0 - std::min(std::abs(r - 1.0) / 0.1, 1.0));
        }
        score += 20.0 * (1.0 - std::abs(candidate.energy - ref.energy) / 10.0);
        if (candidate.artist == ref.artist)
            score -= 10.0;
        if (score > bestScore)
        {
            best = static_cast<int>(i);
            bestScore = score;
        }
    }
    return best;
}

bool EngineAdapter::continueWithBestNext()
{
    return continueWithBestNext(renderGeneration.load());
}

bool EngineAdapter::continueWithBestNext(std::uint64_t generation)
{
    struct Planned
    {
        std::size_t from = 0; // position in the list the plan was made from
        bool decode = false;  // it had no samples and was not missing
        std::string path;     // to decode
        sarvel::SampleBuffer decoded;
        double seconds = 0.0;
        bool decodedOk = false;
        int engineIndex = -1;
    };

    std::vector<float> firstBlock(2 * static_cast<std::size_t>(renderBlockFrames));
    for (int attempt = 0; attempt < continuationAttempts; ++attempt)
    {
        if (!isCurrent(generation))
            return false;

        // 1. Choose the next track and plan the new order (short, under the tracks lock).
        std::vector<Planned> plan;
        std::uint64_t version = 0;
        {
            const auto lock = lockTracks();
            const int best = pickBestNext(tracks, currentQueuePos.load());
            if (best < 0)
                return false;
            version = tracksVersion;
            plan.reserve(tracks.size());
            const auto add = [this, &plan](std::size_t i)
            {
                Planned p;
                p.from = i;
                p.decode = tracks[i].samples.empty() && !tracks[i].missing;
                if (p.decode)
                    p.path = tracks[i].path;
                plan.push_back(std::move(p));
            };
            add(static_cast<std::size_t>(best));
            for (std::size_t i = 0; i < tracks.size(); ++i)
                if (i != static_cast<std::size_t>(best))
                    add(i);
        }

        // 2. Decode what lacks samples on the decoding pool, without any lock.
        std::vector<Planned*> toDecode;
        std::vector<juce::File> files;
        for (Planned& p : plan)
            if (p.decode && !p.path.empty())
            {
                toDecode.push_back(&p);
                files.push_back(localFile(p.path));
            }
        decodeInOrder(formatManager, files, decodeThreadCount(),
                      [&toDecode, this, generation](std::size_t i, DecodedFile&& result)
                      {
                          toDecode[i]->decodedOk = result.ok;
                          toDecode[i]->decoded = std::move(result.samples);
                          toDecode[i]->seconds = result.seconds;
                          return isCurrent(generation);
                      });
        if (!isCurrent(generation))
            return false;

        // 3. Build the new instance off to the side: nobody else knows it, so it needs no engine
        //    mutex. The list is read one record at a time, so the message thread never waits for
        //    more than one track's hand-over.
        sarvel_engine* instance = sarvel_create(rubberBandKind);
        std::vector<int> order;
        bool stale = false;
        for (Planned& p : plan)
        {
            if (!isCurrent(generation))
            {
                sarvel_destroy(instance);
                return false;
            }
            const auto lock = lockTracks();
            if (tracksVersion != version)
            {
                stale = true;
                break;
            }
            const TrackRecord& record = tracks[p.from];
            p.engineIndex = record.engineIndex; // records not handed over keep theirs
            const bool playable = p.decode ? p.decodedOk : record.isPlayable();
            if (!playable)
                continue;
            p.engineIndex = handOver(instance, record, p.decode ? p.decoded : record.samples);
            if (p.engineIndex >= 0)
                order.push_back(p.engineIndex);
        }
        if (stale)
        {
            sarvel_destroy(instance);
            continue;
        }
        if (order.empty())
        {
            sarvel_destroy(instance);
            return false;
        }
        sarvel_set_queue(instance, order.data(), static_cast<int>(order.size()));
        sarvel_start(instance);

        // 4. Swap the list and the instance in one short critical section. The old instance is
        //    destroyed before the new one renders its first pieces, so the two mixes' buffers are
        //    never held at once; the ring keeps playing what it holds meanwhile. The engine mutex is
        //    held until the first block is in the ring, so nobody renders or polls in between.
        std::unique_lock<std::mutex> engineLock(engineMutex);
        sarvel_engine* old = nullptr;
        {
            const auto lock = lockTracks();
            if (tracksVersion != version || !isCurrent(generation))
            {
                stale = true;
            }
            else
            {
                std::vector<TrackRecord> reordered;
                reordered.reserve(plan.size());
                for (Planned& p : plan)
                {
                    TrackRecord record = std::move(tracks[p.from]);
                    if (p.decode)
                    {
                        if (p.decodedOk)
                        {
                            record.samples = std::move(p.decoded);
                            record.durationSec = p.seconds;
                        }
                        else
                            record.missing = true;
                    }
                    record.engineIndex = p.engineIndex;
                    reordered.push_back(std::move(record));
                }
                tracks.swap(reordered);
                ++tracksVersion;

                std::lock_guard<std::mutex> swap(swapMutex);
                old = engine.exchange(instance, std::memory_order_acq_rel);
                queueLength.store(static_cast<int>(order.size()));
            }
        }
        if (stale)
        {
            engineLock.unlock();
            sarvel_destroy(instance);
            if (!isCurrent(generation))
                return false;
            continue;
        }
        // Every user of the current instance holds the engine mutex, so the old one is nobody's now.
        sarvel_destroy(old);

        // 5. The new mix's first block, then the jump to it.
        std::fill(firstBlock.begin(), firstBlock.end(), 0.0f);
        const int pulled = std::max(0, sarvel_render(instance, firstBlock.data(), renderBlockFrames));
        std::lock_guard<std::mutex> swap(swapMutex);
        if (engine.load() == instance && isCurrent(generation))
        {
            framesPlayed.store(0);
            currentQueuePos.store(-1);
            deliverLocked(instance, firstBlock.data(), pulled, true);
        }
        return true;
    }
    return false;
}
} // namespace tovanel
