// The base of every transport component: status reports, work counters,
// and the process-wide socket stack's lifetime (GlobalStack lives while at
// least one component does).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include "platform/Classes.h"

namespace qx {

enum TIdStatus {
  hsResolving,
  hsConnecting,
  hsConnected,
  hsDisconnecting,
  hsDisconnected,
  hsStatusText,
  ftpTransfer,
  ftpReady,
  ftpAborted
};

enum TWorkMode { wmRead, wmWrite };

class TIdComponent;
using TIdStatusEvent =
    std::function<void(TIdComponent* sender, TIdStatus status, const std::string& text)>;
using TWorkEvent = std::function<void(TIdComponent* sender, TWorkMode mode, std::int32_t count)>;
using TWorkBeginEvent =
    std::function<void(TIdComponent* sender, TWorkMode mode, std::int32_t size)>;
using TWorkEndEvent = std::function<void(TIdComponent* sender, TWorkMode mode)>;

class TIdBaseComponent : public TComponent {
 public:
  using TComponent::TComponent;
};

class TIdComponent : public TIdBaseComponent {
 public:
  // Takes StackLock, counts the component and creates GlobalStack when it
  // is the first one.
  explicit TIdComponent(TComponent* owner = nullptr);
  // Frees GlobalStack with the last component.
  ~TIdComponent() override;

  TIdStatusEvent OnStatus;
  TWorkEvent OnWork;
  TWorkBeginEvent OnWorkBegin;
  TWorkEndEvent OnWorkEnd;

  // Formats the status text (see StatusText) with `args` and calls OnStatus
  // when it is assigned.
  void ReportStatus(TIdStatus status, std::initializer_list<FormatArg> args = {});
  static const char* StatusText(TIdStatus status);

  virtual void StartWork(TWorkMode mode, std::int32_t size);
  virtual void AddWork(TWorkMode mode, std::int32_t count);
  virtual void FinishWork(TWorkMode mode);

  // The count of live components (for tests of the stack's lifetime).
  static std::int32_t LiveComponentCount();

 private:
  struct Work {
    std::int32_t level = 0;
    std::int32_t size = 0;
    std::int32_t total = 0;
  } work_[2];
};

}  // namespace qx
