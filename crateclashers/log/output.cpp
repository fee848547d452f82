/*
 * Holds two process-wide settings in atomics, so threads read and change them without a lock.
 */
#include "crateclashers/log/output.hpp"

#include <atomic>

namespace crateclashers {

namespace {

std::atomic<bool> g_progress{true};
std::atomic<LineSink> g_sink{nullptr};

}  // namespace

void set_progress_lines(bool on) {
    g_progress.store(on, std::memory_order_relaxed);
}

bool progress_lines() {
    return g_progress.load(std::memory_order_relaxed);
}

void set_line_sink(LineSink sink) {
    // Pairs with the acquire in line_sink: whoever reads the new sink sees what was written before
    // this call.
    g_sink.store(sink, std::memory_order_release);
}

LineSink line_sink() {
    return g_sink.load(std::memory_order_acquire);
}

}  // namespace crateclashers
