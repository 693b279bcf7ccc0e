// What the callers' tests (AxleCall on the hub, LeafCall on the node) share:
// their NETMAIL.CNF and NETMAIL.SYS, and the simulated line they start on.
// Header only: its users link the common layer and the serial driver.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/control_file.h"
#include "support/sim_line.h"

namespace qp::testing {

// A NETMAIL.CNF of `system_name` (node address 42, modem init ATZ) with
// `port` and `speed` as its COM port and port speed lines.
inline std::string CallerConfig(std::string_view system_name, std::string_view port = "1",
                                std::string_view speed = "2400") {
  const std::vector<std::string_view> lines = {"VERSION 1.8",
                                               system_name,
                                               "42",
                                               "Tag",
                                               "C:\\PCB",
                                               "C:\\PCB\\CNAMES /CNAMES",
                                               port,
                                               speed,
                                               "ATZ",
                                               "NO",
                                               "SYSOP",
                                               "(555)555-0100",
                                               "(555)555-0101",
                                               "1 Main St",
                                               "Town",
                                               "ST",
                                               "12345",
                                               "-6"};
  std::string text;
  for (const std::string_view line : lines) (text += line) += "\r\n";
  return text + "; Node List Comment (60 chars max!)\r\nNodes\r\n";
}

// The bytes of `record` as NETMAIL.SYS, with a reserved byte set so that a
// test sees the reserved bytes written back as read.
inline std::string ControlFileBytes(SystemControl record) {
  record.bytes()[400] = 0x5A;
  return std::string(record.bytes().begin(), record.bytes().end());
}

// The record of a NETMAIL.SYS read as `bytes` (a short file leaves the rest
// zero).
inline SystemControl ControlRecordFrom(const std::string& bytes) {
  SystemControl record;
  std::copy(bytes.begin(), bytes.begin() + std::min(bytes.size(), SystemControl::kSize),
            record.bytes().begin());
  return record;
}

// A new line for one run of a caller: the clock at 10:00:00, a modem that
// hangs up when DTR drops and answers the init string ATZ with OK.
inline std::unique_ptr<SimLine> CallerLine(std::vector<std::string> params) {
  auto line = std::make_unique<SimLine>(std::move(params));
  line->SetTime(10, 0, 0);
  line->modem_.set_hang_up_on_dtr_drop(true);
  line->modem_.AddReply("ATZ\r", "ATZ\r\r\nOK\r\n", 100);
  return line;
}

}  // namespace qp::testing
