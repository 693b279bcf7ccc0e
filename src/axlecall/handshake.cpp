/*
 * Takes a connected line from the first "ENQ" to a verdict. Handshake waits for the node, receives
 * and parses one packet, copies its fields into the record, then checks id and password, speed and
 * function in that order and sends the resulting code back. The record is filled before the
 * checks, so after a refusal it still holds the refused node's values, and a caller should save it
 * only when the result is true. Text from the node is shown through PrintableText or DisplayLine,
 * and its password as a mask.
 */
#include "axlecall/handshake.h"

#include <cstdio>

#include "common/function_locks.h"
#include "common/activity_log.h"
#include "common/clock_fns.h"
#include "common/console.h"
#include "common/dos_names.h"
#include "common/text_util.h"
#include "comms/modem_control.h"
#include "comms/packet_link.h"
#include "platform/dosfs.h"

namespace qp {
namespace {

void SendLine(SerialPort& port, std::string_view text) {
  port.SendString(text);
  port.SendString("\r\n");
}

}  // namespace

// An unusable id, a file that cannot be opened and a file without a readable line all give the
// same false as a wrong password, so the caller cannot tell them apart.
bool CheckNodePassword(std::string_view id, std::string_view password) {
  const std::optional<std::string> name = NodeFileName(id, "NOD");
  if (!name) return false;
  Result<dosfs::File> file = dosfs::File::Open(*name, dosfs::OpenMode::kReadOnly);
  if (!file.ok()) return false;
  dosfs::TextReader reader(&file.value(), 80);
  std::string line;
  const bool read = reader.ReadLine(&line);
  // Only read: a failed close loses nothing.
  (void)file->Close();
  return read && UpperCase(line) == UpperCase(password);
}

// Only the first character is looked up, but the whole request is returned: with a file line
// starting with G, "G1" gives "G1", while "g1" gives "Z" because lower case is not accepted. A
// missing file or an empty request also gives "Z".
std::string EnableProtocol(std::string_view requested) {
  constexpr std::string_view kDefault = "Z";
  Result<dosfs::File> file = dosfs::File::Open("PROTOCOL.DAT", dosfs::OpenMode::kReadOnly);
  if (!file.ok() || requested.empty()) return std::string(kDefault);
  const char wanted = requested[0];
  if (wanted != '#' && !(wanted >= 'A' && wanted <= 'Z')) return std::string(kDefault);
  dosfs::TextReader reader(&file.value());
  std::string line;
  while (reader.ReadLine(&line)) {
    if (!line.empty() && line[0] == wanted) return std::string(requested);
  }
  return std::string(kDefault);
}

void ShowNodeIdent(const NodeIdent& ident) {
  Show();
  Show("Remote Version      : " + PrintableText(ident.Version));
  Show("Node Address        : " + std::to_string(ident.NodeAddress));
  Show("Node Id             : " + PrintableText(ident.NodeId));
  Show("Password            : " + std::string(kPasswordMask));
  Show("InitFlag            : " + PrintableText(ident.InitFlag));
  Show("Protocol            : " + PrintableText(ident.Protocol));
  Show("Archive             : " + PrintableText(ident.Archive));
  Show("Function Number     : " + std::to_string(ident.FunctionNumber));
  Show("ReturnCode          : " + PrintableText(std::string(1, ident.ReturnCode)));
  Show();
}

// Does nothing once the carrier is gone. Otherwise it waits for the text to leave the port and
// then four seconds more, because Handshake returns right after it and its caller hangs up.
void SendTimeoutNotice(SerialPort& port, const NetmailConfig& config) {
  if (!port.CarrierDetect()) return;
  port.SendString("\r\n");
  SendLine(port, config.SystemName);
  SendLine(port, "Mail processing enabled.  Disconnect pending.");
  (void)port.WaitTransmitEmpty(kTransmitDrainLimitMs);
  Show("Flushing Buffer...");
  Delay(4000);
}

bool WaitForEnq(SerialPort& port) {
  LogLine("Waiting " + std::to_string(kEnqLimitS) + " seconds for NODE identification.");
  const SecondsLimit limit(kEnqLimitS);
  bool first = true;
  bool enq = false;
  bool carrier = true;
  bool timed_out = false;
  do {
    // Read before the port is looked at, so a line already waiting when the limit passes is still
    // examined in this last pass.
    timed_out = limit.Passed();
    if (first) {
      first = false;
      // Done once, and under the same limit as the loop, so the time it takes counts against the
      // wait for "ENQ".
      DrainReceive(port, [&] { return limit.Passed(); });
    }
    const bool received = !port.ReceiveEmpty();
    if (received) {
      const std::string line = ReadLine(port, 5);
      LogLine("Received: \"" + DisplayLine(line) + "\"");
      // The match is exact: "enq" or "ENQ" with a blank is logged and the wait goes on.
      if (line == "ENQ") {
        LogLine("ENQ received.  Transmitting OK");
        for (int i = 0; i < 3; ++i) port.SendString("OK\r");
        enq = true;
      }
    }
    carrier = port.CarrierDetect();
    // Idles only when nothing came in and no end condition holds, so a line that was not "ENQ" is
    // followed at once by another look at the port.
    if (!received && !timed_out && carrier) GiveAwayToNextSecond();
  } while (!enq && carrier && !timed_out);
  if (!carrier) LogLine("Carrier lost.");
  // A carrier lost in the same pass as the "ENQ" is logged but does not change the result.
  return enq;
}

bool Handshake(SerialPort& port, const NetmailConfig& config, const Environment& env,
               SystemControl& record) {
  LogLine("Beginning handshake sequence");
  port.FlushReceive();
  port.FlushTransmit();
  const uint32_t t0 = MillisNow();

  if (!WaitForEnq(port)) {
    LogLine("Handshake time out.");
    LogLine("Sending Signon Screen");
    SendTimeoutNotice(port, config);
    return false;
  }
  LogLine("Handshake Completed!");
  LogLine("Receiving a Packet from the Remote");
  const std::string packet = ReceivePacket(port);
  if (packet.empty()) {
    LogLine("Receive Packet timeout!");
    return false;
  }

  NodeIdent ident = ParsePacket(packet);
  record.SetConnectId(ident.NodeId);
  record.SetPassword(ident.Password);
  ShowNodeIdent(ident);
  // Read back from the record rather than from ident, so the checks below use the id as stored;
  // the password is treated the same way.
  const std::string connect_id = record.ConnectId();
  LogLine("SystemID: \"" + PrintableText(connect_id) + "\"");
  LogLine("Password: \"" + std::string(kPasswordMask) + "\"");

  LogLine("Protocol requested: " + PrintableText(ident.Protocol));
  // Cut to three characters once, here, so that the answer and the record carry the same protocol:
  // "ABCD" would become "ABC" in both.
  ident.Protocol = EnableProtocol(ident.Protocol).substr(0, 3);
  LogLine("  Protocol enabled: " + PrintableText(ident.Protocol));

  NodeIdent answer;
  answer.NodeAddress = static_cast<int32_t>(DigitsOnlyNumber(config.NodeAddress));
  answer.NodeId = record.SystemId().substr(0, 8);
  answer.Protocol = ident.Protocol;
  answer.Archive = ident.Archive;
  answer.FunctionNumber = ident.FunctionNumber;
  record.SetProtocol(ident.Protocol);
  record.SetArchive(ident.Archive);
  record.SetFunction(ident.FunctionNumber);

  // An id that could not be a plain file name is refused like a wrong
  // password, before any file is opened under it.
  char code = '1';
  if (IsPlainDosBaseName(connect_id) && CheckNodePassword(connect_id, record.Password())) {
    LogLine("SystemId and Password are correct!");
    // Later tests overwrite this code, so a call that is below the minimum speed and also asks for
    // a locked function is answered "3", not "2".
    code = '0';
    const uint32_t minimum = DigitsOnlyNumber(env.GetOr("BAUD"));
    // A speed equal to the minimum passes: with BAUD at 2400, 2400 keeps "0" and 1200 gets "2".
    if (record.ConnectBps() < minimum) code = '2';
    // Function 0 means that none was requested, and the lock flags are then not loaded.
    if (ident.FunctionNumber != 0) {
      LogLine("External Function Requested: " + std::to_string(ident.FunctionNumber));
      const LockFlags locks = LoadFunctionLocks(connect_id);
      if (ident.FunctionNumber <= kMaxFunction && locks[ident.FunctionNumber]) {
        LogLine("External Function Request: REJECTED");
        code = '3';
      } else {
        LogLine("External Function Request: ACCEPTED");
      }
    }
  } else {
    LogLine("SystemId or Password Incorrect!!!");
  }

  answer.ReturnCode = code;
  // Sent for refusals too, so the node learns the code before the line is dropped.
  if (!SendPacket(port, BuildPacket(answer))) {
    LogLine("Receive Packet timeout, not ACK'ed!");
    return false;
  }
  LogLine("Packet ACK'ed by Remote");
  char seconds[16];
  // Tenths of a second, padded to five characters: 12340 ms gives " 12.3".
  std::snprintf(seconds, sizeof seconds, "%5.1f", ElapsedMillis(t0) / 1000.0);
  Show(std::string("AxleCall signon time: ") + seconds);
  return code == '0';
}

}  // namespace qp
