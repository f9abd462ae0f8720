#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace sarvel
{
// Decoded audio held once and shared by every owner: the application's track record and every
// engine instance that plays the track. It never changes after it is made; "changing" one means
// giving it a new buffer, so an owner can never see another's samples move. The memory goes with
// the last owner.
class SampleBuffer
{
  public:
    SampleBuffer() = default;
    // Takes the vector over (moved in: no copy). Whether every sample is a finite number is found
    // here, once, by whoever makes the buffer (a decoding thread), so that handing the buffer to an
    // engine instance later needs no pass over the samples.
    SampleBuffer(std::vector<float>&& samples) // NOLINT: a decoded vector becomes a buffer implicitly
        : finite(std::all_of(samples.begin(), samples.end(), [](float s) { return std::isfinite(s); })),
          shared(samples.empty() ? nullptr : std::make_shared<const std::vector<float>>(std::move(samples)))
    {
    }
    SampleBuffer(std::initializer_list<float> samples) : SampleBuffer(std::vector<float>(samples)) {}

    // Assigning replaces the buffer; the old one stays intact for its other owners.
    void assign(std::size_t count, float value) { *this = SampleBuffer(std::vector<float>(count, value)); }
    void clear() noexcept
    {
        shared.reset();
        finite = true;
    }

    std::size_t size() const noexcept { return shared ? shared->size() : 0; }
    bool empty() const noexcept { return size() == 0; }
    const float* data() const noexcept { return shared ? shared->data() : nullptr; }
    const float* begin() const noexcept { return data(); }
    const float* end() const noexcept { return data() + size(); }
    const float& operator[](std::size_t i) const noexcept { return (*shared)[i]; }

    // The same samples (shared or not).
    friend bool operator==(const SampleBuffer& a, const SampleBuffer& b) noexcept
    {
        return a.shared == b.shared || (a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()));
    }
    friend bool operator!=(const SampleBuffer& a, const SampleBuffer& b) noexcept { return !(a == b); }

    // A separate, writable copy of the samples.
    std::vector<float> toVector() const { return shared ? *shared : std::vector<float>(); }
    // Both hold the very same memory.
    bool sharesWith(const SampleBuffer& other) const noexcept { return shared && shared == other.shared; }
    // Owners of this memory (0 for an empty buffer).
    long owners() const noexcept { return shared.use_count(); }
    // Every sample is a finite number (known since the buffer was made).
    bool allFinite() const noexcept { return finite; }

  private:
    bool finite = true;
    std::shared_ptr<const std::vector<float>> shared;
};
} // namespace sarvel
