/*
 * Counts each recorded value in the bucket that bucket_of picks and answers percentiles by walking
 * the counts up to a rank, so bucket_of and upper_bound_of must keep to the same bucket layout.
 */
#include "histogram.hpp"

#include <bit>
#include <cmath>

namespace crateclashers::bench {

namespace {

constexpr int kSubBits = Histogram::kSubBits;
constexpr uint64_t kSubCount = uint64_t{1} << kSubBits;

// Values below 32 get one bucket each; above, the bucket is the position of
// the highest bit with the next five bits as its linear step.
int bucket_of(uint64_t value) {
    if (value < kSubCount)
        return static_cast<int>(value);
    const int high = 63 - std::countl_zero(value);
    const int shift = high - kSubBits;
    // For 100, high is 6 and shift is 1, so step is 50 - 32 = 18 and the bucket is 2 * 32 + 18 =
    // 82.
    const uint64_t step = (value >> shift) - kSubCount;
    return static_cast<int>(((shift + 1) << kSubBits) + step);
}

uint64_t upper_bound_of(int bucket) {
    if (bucket < static_cast<int>(kSubCount))
        return static_cast<uint64_t>(bucket);
    const int shift = (bucket >> kSubBits) - 1;
    const uint64_t step = static_cast<uint64_t>(bucket) & (kSubCount - 1);
    // Bucket 82 gives back (51 << 1) - 1 = 101; in the last bucket the shift wraps to 0 and the
    // subtraction gives the largest uint64_t.
    return (((kSubCount + step + 1) << shift) - 1);
}

}  // namespace

void Histogram::record(uint64_t nanoseconds) {
    ++buckets_[static_cast<size_t>(bucket_of(nanoseconds))];
    ++count_;
}

void Histogram::merge(const Histogram &other) {
    for (size_t i = 0; i < buckets_.size(); ++i)
        buckets_[i] += other.buckets_[i];
    count_ += other.count_;
}

uint64_t Histogram::percentile(double fraction) const {
    if (count_ == 0)
        return 0;
    const auto rank = static_cast<uint64_t>(std::ceil(fraction * static_cast<double>(count_)));
    // A rank of 0 would be met at once by an empty first bucket.
    const uint64_t wanted = rank == 0 ? 1 : rank;
    uint64_t seen = 0;
    for (size_t i = 0; i < buckets_.size(); ++i) {
        seen += buckets_[i];
        if (seen >= wanted)
            return upper_bound_of(static_cast<int>(i));
    }
    return upper_bound_of(kBuckets - 1);
}

}  // namespace crateclashers::bench
