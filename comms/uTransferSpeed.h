// A transfer-rate tracker: start time, running total and a small window of
// samples. The comms channel creates one (restarted) and releases it.
#pragma once

#include <array>
#include <cstdint>

#include "platform/SysUtils.h"

namespace qx {

class TTransferSpeed {
 public:
  // Restarts.
  TTransferSpeed();

  // Active := true, StartTime := now (local), Total := 0, all Samples := 0.
  void Restart();
  // Stores `value` in every slot of Samples.
  void FillSamples(std::int64_t value);

  bool Active = false;
  TDateTime StartTime = 0;
  std::int64_t Total = 0;
  std::array<std::int64_t, 5> Samples{};
};

}  // namespace qx
