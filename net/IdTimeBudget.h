// The time one test may spend waiting: a limit for each wait and, when the
// caller sets one, a deadline for the whole test. Every wait of a connection
// (the connect, each receive of a proxy dialogue, the TLS handshake, each
// read of the reply) takes the smaller of the two.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace qx {

struct TIdTimeBudget {
  using Clock = std::chrono::steady_clock;

  // Milliseconds for each wait; 0 or less: no limit per wait.
  std::int32_t WaitMs = 0;
  // The whole test ends here, whatever the per-wait limit.
  std::optional<Clock::time_point> Deadline;

  bool Limited() const { return WaitMs > 0 || Deadline.has_value(); }

  // The limit of a wait that starts now, in milliseconds: -2 when there is
  // none, else 0 or more (0 once the deadline has passed).
  std::int32_t NextWaitMs() const {
    if (!Limited()) return -2;
    std::int64_t limit = WaitMs > 0 ? WaitMs : INT32_MAX;
    if (Deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*Deadline - Clock::now()).count();
      limit = std::min<std::int64_t>(limit, std::max<std::int64_t>(left, 0));
    }
    return static_cast<std::int32_t>(limit);
  }

  // The smaller of `limitMs` (a wait limit in the I/O handler's form: -2
  // or any negative value for none) and NextWaitMs().
  std::int32_t Within(std::int32_t limitMs) const {
    const std::int32_t own = NextWaitMs();
    if (limitMs < 0) return own;
    if (own < 0) return limitMs;
    return std::min(limitMs, own);
  }

  // A budget of `waitMs` per wait and, when `totalMs` > 0, a deadline that
  // far from now.
  static TIdTimeBudget Make(std::int32_t waitMs, std::int32_t totalMs = 0) {
    TIdTimeBudget budget;
    budget.WaitMs = waitMs;
    if (totalMs > 0) budget.Deadline = Clock::now() + std::chrono::milliseconds(totalMs);
    return budget;
  }
};

}  // namespace qx
