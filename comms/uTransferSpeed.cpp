/*
 * Construction goes through Restart, so the start time, total and all five samples are set at
 * once.
 */
#include "comms/uTransferSpeed.h"

namespace qx {

TTransferSpeed::TTransferSpeed() {
  Restart();
}

void TTransferSpeed::Restart() {
  Active = true;
  StartTime = Now();
  Total = 0;
  FillSamples(0);
}

void TTransferSpeed::FillSamples(std::int64_t value) {
  Samples.fill(value);
}

}  // namespace qx
