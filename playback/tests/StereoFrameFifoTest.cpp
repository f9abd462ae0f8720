#include "tovanel/StereoFrameFifo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

using tovanel::StereoFrameFifo;

namespace
{
// Frame k of a numbered stream: left = k, right = a tag (exact in float below 2^24).
std::vector<float> numberedFrames(std::uint32_t first, int count, float tag)
{
    std::vector<float> frames(static_cast<size_t>(2 * count));
    for (int i = 0; i < count; ++i)
    {
        frames[static_cast<size_t>(2 * i)] = static_cast<float>(first + static_cast<std::uint32_t>(i));
        frames[static_cast<size_t>(2 * i + 1)] = tag;
    }
    return frames;
}

// Writes all frames, retrying while the ring is full; the reader is another thread.
void writeAll(StereoFrameFifo& fifo, const std::vector<float>& frames)
{
    const int count = static_cast<int>(frames.size() / 2);
    for (int done = 0; done < count;)
    {
        const int n = fifo.write(frames.data() + 2 * done, count - done);
        done += n;
        if (n == 0)
            std::this_thread::yield();
    }
}
} // namespace

// Capacity and chunk sizes that make reads and writes wrap at every possible place, including a
// capacity that is not a power of two (the adapter's ring is 352,800 frames).
struct FifoShape
{
    int capacity;
    int writeChunk;
    int readChunk;
};

void PrintTo(const FifoShape& s, std::ostream* os)
{
    *os << "capacity " << s.capacity << ", writes of " << s.writeChunk << ", reads of " << s.readChunk;
}

class StereoFrameFifoSequence : public testing::TestWithParam<FifoShape>
{
};

TEST_P(StereoFrameFifoSequence, DeliversEveryFrameOnceInOrderAndNeverOverfills)
{
    const auto shape = GetParam();
    StereoFrameFifo fifo(shape.capacity);
    std::uint32_t written = 0, read = 0;
    std::vector<float> out(static_cast<size_t>(2 * shape.readChunk));

    for (int round = 0; round < 200; ++round)
    {
        const auto frames = numberedFrames(written, shape.writeChunk, 0.0f);
        const int space = shape.capacity - fifo.available();
        const int n = fifo.write(frames.data(), shape.writeChunk);
        ASSERT_EQ(n, std::min(space, shape.writeChunk));
        written += static_cast<std::uint32_t>(n);
        ASSERT_LE(fifo.available(), shape.capacity);

        const int waiting = fifo.available();
        const int got = fifo.read(out.data(), shape.readChunk);
        ASSERT_EQ(got, std::min(waiting, shape.readChunk));
        for (int i = 0; i < got; ++i)
            ASSERT_EQ(out[static_cast<size_t>(2 * i)], static_cast<float>(read++));
        ASSERT_EQ(fifo.available(), static_cast<int>(written - read));
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, StereoFrameFifoSequence,
                         testing::Values(FifoShape{1, 1, 1}, FifoShape{7, 3, 2}, FifoShape{7, 5, 7},
                                         FifoShape{100, 37, 41}, FifoShape{100, 150, 13},
                                         FifoShape{4096, 4096, 512}, FifoShape{1000, 333, 1000}),
                         [](const testing::TestParamInfo<FifoShape>& info)
                         {
                             const auto& p = info.param;
                             return "capacity" + std::to_string(p.capacity) + "_write" +
                                    std::to_string(p.writeChunk) + "_read" + std::to_string(p.readChunk);
                         });

TEST(StereoFrameFifo, ResetDropsWaitingFramesAndKeepsLaterOnes)
{
    StereoFrameFifo fifo(10);
    auto old = numberedFrames(0, 8, 1.0f);
    ASSERT_EQ(fifo.write(old.data(), 8), 8);
    fifo.reset();
    EXPECT_EQ(fifo.available(), 0);

    auto fresh = numberedFrames(100, 4, 2.0f);
    ASSERT_EQ(fifo.write(fresh.data(), 4), 4);
    EXPECT_EQ(fifo.available(), 4);

    std::vector<float> out(20, -1.0f);
    ASSERT_EQ(fifo.read(out.data(), 10), 4);
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(out[static_cast<size_t>(2 * i)], 100.0f + static_cast<float>(i));
        EXPECT_EQ(out[static_cast<size_t>(2 * i + 1)], 2.0f);
    }
    EXPECT_EQ(fifo.read(out.data(), 10), 0);
}

// With no reader running (no audio device), a reset of a full ring frees the whole ring at once: the
// jump refill's block always fits, and nothing waits for a reader that will never come.
TEST(StereoFrameFifo, ResetOfAFullRingFreesItWithoutAReader)
{
    StereoFrameFifo fifo(5000);
    auto fill = numberedFrames(0, 5000, 1.0f);
    ASSERT_EQ(fifo.write(fill.data(), 5000), 5000);
    ASSERT_EQ(fifo.write(fill.data(), 1), 0);

    fifo.reset();
    auto refill = numberedFrames(9000, 4096, 2.0f);
    EXPECT_EQ(fifo.write(refill.data(), 4096), 4096);
    EXPECT_EQ(fifo.available(), 4096);

    std::vector<float> out(2 * 5000);
    ASSERT_EQ(fifo.read(out.data(), 5000), 4096);
    EXPECT_EQ(out[0], 9000.0f);
    EXPECT_EQ(out[2 * 4095], 9000.0f + 4095.0f);
}

TEST(StereoFrameFifo, RepeatedResetsWithoutWritesChangeNothing)
{
    StereoFrameFifo fifo(16);
    auto frames = numberedFrames(0, 6, 0.0f);
    fifo.write(frames.data(), 6);
    std::vector<float> out(32);
    ASSERT_EQ(fifo.read(out.data(), 2), 2);
    fifo.reset();
    fifo.reset();
    EXPECT_EQ(fifo.available(), 0);
    EXPECT_EQ(fifo.read(out.data(), 16), 0);
    fifo.write(frames.data(), 3);
    EXPECT_EQ(fifo.available(), 3);
}

// A writer and a reader at full pace on a small ring (so both wrap constantly and the ring is often
// full and often empty): every frame arrives exactly once, in order.
TEST(StereoFrameFifoThreads, ConcurrentWriterAndReaderLoseAndRepeatNothing)
{
    constexpr std::uint32_t total = 3'000'000;
    StereoFrameFifo fifo(1013);

    std::thread writer(
        [&]
        {
            std::mt19937 random(1);
            std::vector<float> block;
            for (std::uint32_t next = 0; next < total;)
            {
                const int n = static_cast<int>(std::min<std::uint32_t>(1 + random() % 700, total - next));
                block = numberedFrames(next, n, -1.0f);
                writeAll(fifo, block);
                next += static_cast<std::uint32_t>(n);
            }
        });

    std::mt19937 random(2);
    std::vector<float> out(2 * 700);
    std::uint32_t expected = 0;
    bool inOrder = true;
    while (expected < total && inOrder)
    {
        const int got = fifo.read(out.data(), static_cast<int>(1 + random() % 700));
        for (int i = 0; i < got && inOrder; ++i)
        {
            inOrder = out[static_cast<size_t>(2 * i)] == static_cast<float>(expected) &&
                      out[static_cast<size_t>(2 * i + 1)] == -1.0f;
            ++expected;
        }
        if (got == 0)
            std::this_thread::yield();
    }
    writer.join();
    EXPECT_TRUE(inOrder) << "frame " << expected - 1 << " out of order";
    EXPECT_EQ(expected, total);
    EXPECT_EQ(fifo.available(), 0);
}

// The writer empties the ring every so often (as the jump refill does) and then writes a new run of
// frames, tagged with the number of drops before it. The reader must never see a frame twice or go
// back, never see a frame from before a drop once it has seen one from after it, and may skip frames
// only up to the start of a run.
TEST(StereoFrameFifoThreads, WriterResetsNeverRaceTheReader)
{
    constexpr std::uint32_t total = 2'000'000;
    constexpr int blockFrames = 256;
    StereoFrameFifo fifo(1500);
    std::vector<std::uint32_t> runStarts{0};
    std::atomic<bool> writerDone{false};

    std::thread writer(
        [&]
        {
            std::mt19937 random(3);
            float generation = 0.0f;
            for (std::uint32_t next = 0; next < total;)
            {
                if (random() % 40 == 0)
                {
                    fifo.reset();
                    generation += 1.0f;
                    runStarts.push_back(next);
                }
                const int n = static_cast<int>(std::min<std::uint32_t>(blockFrames, total - next));
                writeAll(fifo, numberedFrames(next, n, generation));
                next += static_cast<std::uint32_t>(n);
            }
            writerDone = true;
        });

    std::mt19937 random(4);
    std::vector<float> out(2 * 600);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> jumps; // (last frame, next frame)
    long long last = -1;
    float lastGeneration = 0.0f;
    bool monotonic = true;
    for (;;)
    {
        const bool done = writerDone.load();
        const int got = fifo.read(out.data(), static_cast<int>(1 + random() % 600));
        for (int i = 0; i < got; ++i)
        {
            const auto frame = static_cast<long long>(out[static_cast<size_t>(2 * i)]);
            const float generation = out[static_cast<size_t>(2 * i + 1)];
            monotonic = monotonic && frame > last && generation >= lastGeneration;
            if (frame != last + 1)
                jumps.emplace_back(static_cast<std::uint32_t>(last), static_cast<std::uint32_t>(frame));
            last = frame;
            lastGeneration = generation;
        }
        if (got == 0 && done)
            break;
    }
    writer.join();

    EXPECT_TRUE(monotonic);
    EXPECT_GT(runStarts.size(), 100u);
    for (const auto& [from, to] : jumps)
        EXPECT_NE(std::find(runStarts.begin(), runStarts.end(), to), runStarts.end())
            << "skipped from " << from << " to " << to << ", which is not the start of a run";
}

// Drops asked for by a third thread (the message thread's rebuild) while the writer and the reader
// run: the reader still never repeats a frame nor goes back, and reads nothing but written frames.
TEST(StereoFrameFifoThreads, ResetsFromAThirdThreadNeverRaceTheReader)
{
    constexpr std::uint32_t total = 1'500'000;
    StereoFrameFifo fifo(2000);
    std::atomic<bool> writerDone{false};

    std::thread writer(
        [&]
        {
            std::mt19937 random(5);
            for (std::uint32_t next = 0; next < total;)
            {
                const int n = static_cast<int>(std::min<std::uint32_t>(1 + random() % 500, total - next));
                writeAll(fifo, numberedFrames(next, n, 7.0f));
                next += static_cast<std::uint32_t>(n);
            }
            writerDone = true;
        });
    std::thread dropper(
        [&]
        {
            while (!writerDone.load())
            {
                fifo.reset();
                std::this_thread::yield();
            }
        });

    std::mt19937 random(6);
    std::vector<float> out(2 * 500);
    long long last = -1;
    bool monotonic = true, intact = true;
    for (;;)
    {
        const bool done = writerDone.load();
        const int got = fifo.read(out.data(), static_cast<int>(1 + random() % 500));
        for (int i = 0; i < got; ++i)
        {
            const auto frame = static_cast<long long>(out[static_cast<size_t>(2 * i)]);
            monotonic = monotonic && frame > last && frame < total;
            intact = intact && out[static_cast<size_t>(2 * i + 1)] == 7.0f;
            last = frame;
        }
        if (got == 0 && done)
            break;
    }
    writer.join();
    dropper.join();
    EXPECT_TRUE(monotonic);
    EXPECT_TRUE(intact);
}
