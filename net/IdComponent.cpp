/*
 * Maps statuses to format texts and keeps one nested work counter per mode. Only the outermost
 * StartWork/FinishWork pair fires the begin and end events.
 */
#include "net/IdComponent.h"

#include "net/IdStack.h"

namespace qx {

TIdComponent::TIdComponent(TComponent* owner) : TIdBaseComponent(owner) {
  StackAddComponent();
}

TIdComponent::~TIdComponent() {
  StackRemoveComponent();
}

// Statuses with no text of their own pass their single argument through "%s". Values outside the
// enum do the same.
const char* TIdComponent::StatusText(TIdStatus status) {
  switch (status) {
    case hsResolving:
      return "Resolving hostname %s.";
    case hsConnecting:
      return "Connecting to %s.";
    case hsConnected:
      return "Connected.";
    case hsDisconnecting:
      return "Disconnecting.";
    case hsDisconnected:
      return "Disconnected.";
    case hsStatusText:
    case ftpTransfer:
    case ftpReady:
    case ftpAborted:
      return "%s";
  }
  return "%s";
}

void TIdComponent::ReportStatus(TIdStatus status, std::initializer_list<FormatArg> args) {
  // No text is formatted when no handler is set.
  if (!OnStatus) return;
  OnStatus(this, status, Format(StatusText(status), args));
}

void TIdComponent::StartWork(TWorkMode mode, std::int32_t size) {
  Work& w = work_[mode];
  // Inner StartWork calls only raise the level; the size and total stay those of the outermost
  // call.
  if (++w.level == 1) {
    w.size = size;
    w.total = 0;
    if (OnWorkBegin) OnWorkBegin(this, mode, size);
  }
}

void TIdComponent::AddWork(TWorkMode mode, std::int32_t count) {
  Work& w = work_[mode];
  // Counts added outside any StartWork are dropped.
  if (w.level >= 1) {
    // The running total wraps like the 32-bit counter it stands for.
    w.total = static_cast<std::int32_t>(static_cast<std::uint32_t>(w.total) +
                                        static_cast<std::uint32_t>(count));
    if (OnWork) OnWork(this, mode, w.total);
  }
}

void TIdComponent::FinishWork(TWorkMode mode) {
  Work& w = work_[mode];
  // The end event fires while the level is still 1, before the decrement, so handlers see the
  // outermost level.
  if (w.level == 1 && OnWorkEnd) OnWorkEnd(this, mode);
  --w.level;
}

std::int32_t TIdComponent::LiveComponentCount() {
  return StackLiveComponentCount();
}

}  // namespace qx
