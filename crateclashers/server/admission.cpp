/*
 * Holds one process-wide admission routine under a mutex and hands it out by shared pointer, so
 * callers run it without the lock.
 */
#include "crateclashers/server/admission.hpp"

#include <mutex>
#include <utility>

namespace crateclashers {

namespace {

struct AdmissionState {
    std::mutex lock;
    std::shared_ptr<const AdmissionRoutine> routine;
};

AdmissionState &admission_state() {
    static AdmissionState state;
    return state;
}

}  // namespace

void set_admission(AdmissionRoutine routine) {
    // Declared before the guard, so the old routine swapped into it is released after the mutex
    // unlocks.
    std::shared_ptr<const AdmissionRoutine> next;
    // An empty routine leaves next null, never a pointer to an uncallable function.
    if (routine)
        next = std::make_shared<const AdmissionRoutine>(std::move(routine));
    AdmissionState &s = admission_state();
    std::lock_guard guard(s.lock);
    s.routine.swap(next);
}

std::shared_ptr<const AdmissionRoutine> admission_routine() {
    AdmissionState &s = admission_state();
    std::lock_guard guard(s.lock);
    return s.routine;
}

}  // namespace crateclashers
