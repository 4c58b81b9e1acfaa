/*
 * Holds one out-of-line definition for CycleGuard, whose functions are inline.
 */
#include "cycle_guard.hpp"

namespace kem {

thread_local std::vector<PyObject*> CycleGuard::active_;

} // namespace kem
