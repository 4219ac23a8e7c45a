/*
 * TIdComponent is checked in two ways. ReportStatus must turn each status and its arguments into
 * the text passed to OnStatus. Nested StartWork and FinishWork calls must raise OnWorkBegin and
 * OnWorkEnd only at the outer level, while AddWork reports a running total through OnWork. Each
 * work mode keeps its own counters, and a new round starts again from zero.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/IdComponent.h"

namespace qx {
namespace {

TEST(IdComponent, ReportStatusFormatsTheStatusText) {
  TIdComponent component;
  component.ReportStatus(hsConnected);  // no handler: nothing happens
  std::vector<std::string> texts;
  component.OnStatus = [&](TIdComponent* sender, TIdStatus, const std::string& text) {
    EXPECT_EQ(sender, &component);
    texts.push_back(text);
  };
  // The arguments are inserted into the fixed status texts, while hsStatusText passes its argument
  // on unchanged.
  component.ReportStatus(hsResolving, {"example"});
  component.ReportStatus(hsConnecting, {"10.0.0.1"});
  component.ReportStatus(hsConnected);
  component.ReportStatus(hsDisconnecting);
  component.ReportStatus(hsDisconnected);
  component.ReportStatus(hsStatusText, {"free text"});
  std::vector<std::string> expected = {"Resolving hostname example.",
                                       "Connecting to 10.0.0.1.",
                                       "Connected.",
                                       "Disconnecting.",
                                       "Disconnected.",
                                       "free text"};
  EXPECT_EQ(texts, expected);
}

// Nested work fires begin and end once, for the outermost level only, and
// counts the total across the nesting.
TEST(IdComponent, WorkCountersNest) {
  TIdComponent component;
  std::vector<std::string> log;
  component.OnWorkBegin = [&](TIdComponent*, TWorkMode mode, std::int32_t size) {
    // std::to_string prints the numeric mode values, 0 for wmRead and 1 for wmWrite.
    log.push_back("begin " + std::to_string(mode) + " " + std::to_string(size));
  };
  component.OnWork = [&](TIdComponent*, TWorkMode mode, std::int32_t total) {
    log.push_back("work " + std::to_string(mode) + " " + std::to_string(total));
  };
  component.OnWorkEnd = [&](TIdComponent*, TWorkMode mode) {
    log.push_back("end " + std::to_string(mode));
  };

  // AddWork before any StartWork produces no event.
  component.AddWork(wmRead, 5);  // not started: ignored
  component.StartWork(wmRead, 100);
  component.AddWork(wmRead, 10);
  // The nested start raises no begin event and its size of 7 is never reported, so the total goes
  // on from 10 to 30.
  component.StartWork(wmRead, 7);  // nested
  component.AddWork(wmRead, 20);
  component.StartWork(wmWrite, 3);  // the other mode keeps its own counters
  component.AddWork(wmWrite, 3);
  component.FinishWork(wmWrite);
  // The inner FinishWork raises nothing, and only the outer one raises "end 0".
  component.FinishWork(wmRead);
  component.FinishWork(wmRead);
  // A new round reports its running total from zero again.
  component.StartWork(wmRead, 0);  // a new round starts from 0
  component.AddWork(wmRead, 1);
  component.FinishWork(wmRead);

  std::vector<std::string> expected = {"begin 0 100", "work 0 10", "work 0 30", "begin 1 3",
                                       "work 1 3",    "end 1",     "end 0",     "begin 0 0",
                                       "work 0 1",    "end 0"};
  EXPECT_EQ(log, expected);
}

}  // namespace
}  // namespace qx
