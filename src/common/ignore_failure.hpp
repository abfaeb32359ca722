#pragma once

#include <utility>

namespace pellomar {

// Runs `step` and drops whatever it throws. Only for steps whose failure is harmless where they run (a
// best-effort report, a clean-up on the way out); every caller says in a word which failure it drops.
template <typename Step> void ignore_failure(Step&& step) noexcept {
    try {
        std::forward<Step>(step)();
    } catch (...) { // NOLINT(bugprone-empty-catch): dropping the failure is this helper's whole job
    }
}

} // namespace pellomar
