// Latency histogram with logarithmic buckets: each power of two of
// nanoseconds is split into 32 linear steps, so every percentile is known to
// within about 3 % whatever the spread of the values, in a fixed amount of
// memory per client thread.
#pragma once

#include <array>
#include <cstdint>

namespace crateclashers::bench {

class Histogram {
  public:
    void record(uint64_t nanoseconds);
    void merge(const Histogram &other);
    uint64_t count() const { return count_; }
    // The value below which the given fraction (0 to 1) of the recorded values
    // lie, as the upper bound of its bucket; 0 when nothing was recorded.
    uint64_t percentile(double fraction) const;

    static constexpr int kSubBits = 5;
    static constexpr int kBuckets = (64 - kSubBits + 1) << kSubBits;

  private:
    std::array<uint64_t, kBuckets> buckets_{};
    uint64_t count_ = 0;
};

}  // namespace crateclashers::bench
