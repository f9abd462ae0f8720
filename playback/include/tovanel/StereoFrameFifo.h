#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace tovanel
{
/** The ring between the render thread and the audio callback: a single-writer, single-reader queue of
    interleaved stereo float frames, without locks.

    Frame k lives in slot k mod capacity; writeCount and readCount count the frames ever written and
    ever read and only grow. The writer alone moves writeCount, the reader alone moves readCount, each
    published with release and read with acquire, so a frame's samples are visible to the reader
    before the count that covers it.

    Emptying the ring (reset) may be asked for from any thread while the reader runs. It does not touch
    readCount: it records a drop mark, the write count at that moment, and the reader carries the drop
    out at the start of its next read by skipping to the mark. So the read position never moves back
    over a drop, no frame written before a drop is read after it, and frames written after the drop are
    kept. The writer may reuse the dropped frames' slots at once unless a read that began before the
    drop is still copying out of them (see write). */
class StereoFrameFifo
{
  public:
    /** A ring of capacityFrames frames (at least 1), zeroed. Any capacity, not only powers of two. */
    explicit StereoFrameFifo(int capacityFrames);

    StereoFrameFifo(const StereoFrameFifo&) = delete;
    StereoFrameFifo& operator=(const StereoFrameFifo&) = delete;

    /** Number of frames the ring holds. */
    int getCapacity() const noexcept { return static_cast<int>(capacity); }

    /** Frames waiting to be read, dropped frames not counted. Any thread; a snapshot. */
    int available() const noexcept;

    /** Writer thread only. Copies up to count interleaved frames into the ring and returns how many
        it took (0 when full). Lock-free; it never waits. Right after a reset it can take fewer than
        the free room while a read that began before the reset is still copying; calling again
        shortly after takes the rest. */
    int write(const float* frames, int count) noexcept;

    /** Reader thread only (the audio callback). Copies up to count interleaved frames out of the ring,
        oldest first, and returns how many it copied; carries out a pending reset first. Lock-free,
        allocation-free, never waits. */
    int read(float* frames, int count) noexcept;

    /** As read, and tells the stream index of the first frame copied (frames written before it, dropped
        ones included), so the reader can place what it got against a reset's mark. */
    int read(float* frames, int count, std::uint64_t& firstFrame) noexcept;

    /** Any thread. Drops every frame written so far; frames written afterwards stay. The reader
        carries the drop out at its next read. Returns the mark: the stream index of the first frame
        that survives the drop (on the writer's thread, the index its next write starts at). */
    std::uint64_t reset() noexcept;

  private:
    // Copies count frames starting at frame index first out of / into the ring, wrapping at the end.
    void copyOut(std::uint64_t first, float* frames, int count) const noexcept;
    void copyIn(std::uint64_t first, const float* frames, int count) noexcept;

    const std::uint64_t capacity;
    std::unique_ptr<float[]> data; // 2 × capacity floats

    std::atomic<std::uint64_t> writeCount{0}; // moved by the writer only
    std::atomic<std::uint64_t> readCount{0};  // moved by the reader only
    std::atomic<std::uint64_t> dropMark{0};   // highest reset point; only grows
    // Set while the reader copies out of the ring, so the writer can tell whether the slots of dropped
    // frames may still be in use.
    std::atomic<bool> readerBusy{false};
};
} // namespace tovanel
