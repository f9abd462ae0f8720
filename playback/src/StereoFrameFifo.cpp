#include "tovanel/StereoFrameFifo.h"

#include <algorithm>
#include <cstring>

namespace tovanel
{
namespace
{
constexpr auto acquire = std::memory_order_acquire;
constexpr auto release = std::memory_order_release;
constexpr auto relaxed = std::memory_order_relaxed;
constexpr auto seqCst = std::memory_order_seq_cst;
} // namespace

StereoFrameFifo::StereoFrameFifo(int capacityFrames)
    : capacity(static_cast<std::uint64_t>(std::max(1, capacityFrames))),
      data(new float[2 * static_cast<std::size_t>(capacity)]())
{
}

int StereoFrameFifo::available() const noexcept
{
    // The write count is loaded last: it is never below the other two, so the difference cannot wrap.
    const auto r = readCount.load(acquire);
    const auto d = dropMark.load(acquire);
    const auto w = writeCount.load(acquire);
    const auto start = std::max(r, d);
    if (w <= start)
        return 0;
    return static_cast<int>(std::min(w - start, capacity));
}

int StereoFrameFifo::write(const float* frames, int count) noexcept
{
    if (count <= 0)
        return 0;

    const auto w = writeCount.load(relaxed);
    auto freedUpTo = readCount.load(acquire);

    // Slots of dropped frames may be reused once no read that began before the drop can still be
    // copying out of them. The drop mark is stored and the busy flag loaded sequentially consistent,
    // as the reader stores the flag and then loads the mark: if the flag reads clear, any read that
    // started earlier has finished (and its copy happens before this point through the flag's
    // release), and any later read sees the mark and starts at or after it.
    const auto d = dropMark.load(seqCst);
    if (d > freedUpTo && !readerBusy.load(seqCst))
        freedUpTo = d;

    const auto used = w - freedUpTo;
    const auto room = used < capacity ? capacity - used : 0;
    const auto n = static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(count), room));
    if (n == 0)
        return 0;

    copyIn(w, frames, n);
    writeCount.store(w + static_cast<std::uint64_t>(n), release);
    return n;
}

int StereoFrameFifo::read(float* frames, int count) noexcept
{
    std::uint64_t firstFrame = 0;
    return read(frames, count, firstFrame);
}

int StereoFrameFifo::read(float* frames, int count, std::uint64_t& firstFrame) noexcept
{
    firstFrame = readCount.load(relaxed);
    if (count <= 0)
        return 0;

    readerBusy.store(true, seqCst);

    auto r = readCount.load(relaxed);
    const auto d = dropMark.load(seqCst);
    r = std::max(r, d); // carry out a pending drop: never moves back

    const auto w = writeCount.load(acquire);
    const auto waiting = w > r ? w - r : 0;
    const auto n = static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(count), waiting));

    firstFrame = r;
    copyOut(r, frames, n);
    readCount.store(r + static_cast<std::uint64_t>(n), release);

    readerBusy.store(false, seqCst);
    return n;
}

std::uint64_t StereoFrameFifo::reset() noexcept
{
    // The mark only grows, so a reset from another thread racing this one cannot undo it.
    const auto w = writeCount.load(acquire);
    auto mark = dropMark.load(relaxed);
    while (mark < w && !dropMark.compare_exchange_weak(mark, w, seqCst, relaxed))
    {
    }
    return w;
}

void StereoFrameFifo::copyOut(std::uint64_t first, float* frames, int count) const noexcept
{
    if (count <= 0)
        return;
    const auto slot = static_cast<std::size_t>(first % capacity);
    const auto head = std::min(static_cast<std::size_t>(count), static_cast<std::size_t>(capacity) - slot);
    std::memcpy(frames, data.get() + 2 * slot, 2 * head * sizeof(float));
    std::memcpy(frames + 2 * head, data.get(), 2 * (static_cast<std::size_t>(count) - head) * sizeof(float));
}

void StereoFrameFifo::copyIn(std::uint64_t first, const float* frames, int count) noexcept
{
    if (count <= 0)
        return;
    const auto slot = static_cast<std::size_t>(first % capacity);
    const auto head = std::min(static_cast<std::size_t>(count), static_cast<std::size_t>(capacity) - slot);
    std::memcpy(data.get() + 2 * slot, frames, 2 * head * sizeof(float));
    std::memcpy(data.get(), frames + 2 * head, 2 * (static_cast<std::size_t>(count) - head) * sizeof(float));
}
} // namespace tovanel
