// The sysop's call history on arbitrary logs: a call log and an activity log
// of any bytes are read, joined and shown as the table, JSON lines and the
// report page. Every row of the table fits 80 columns, the JSON has one line
// per call, and the page holds no tag that came from the logs.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "qpsysop/call_history.h"
#include "qpsysop/hub_report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string call_log = in.ConsumeRandomLengthString(8192);
  const std::string hub_log = in.ConsumeRemainingBytesAsString();
  std::vector<qp::sysop::ModemCall> modem;
  int skipped = 0;
  qp::sysop::ParseCallLog(call_log, &modem, &skipped);
  std::vector<std::vector<qp::sysop::HubCall>> hub(1);
  qp::sysop::ParseHubLog(hub_log, &hub[0]);
  const std::vector<qp::sysop::Call> calls = qp::sysop::JoinCalls(modem, hub);
  // Each entry of either log is one call, or joined with one of the other.
  if (calls.size() > modem.size() + hub[0].size() || calls.size() < modem.size() ||
      calls.size() < hub[0].size()) {
    std::abort();
  }
  std::istringstream table(qp::sysop::CallsText(calls));
  for (std::string line; std::getline(table, line);) {
    if (line.size() > 80) std::abort();
  }
  const std::string json = qp::sysop::CallsJson(calls);
  size_t lines = 0;
  for (char c : json) lines += c == '\n';
  if (lines != calls.size()) std::abort();
  const std::string page = qp::sysop::HubReportHtml(calls, {}, 1798970000);
  if (page.find("<script") != std::string::npos) std::abort();
  return 0;
}
