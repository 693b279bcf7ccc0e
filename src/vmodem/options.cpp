#include "vmodem/options.h"

#include <charconv>
#include <string_view>

#include "comms/net_address.h"

namespace qp::vmodem {

namespace {

// HOST:PORT or [V6]:PORT with PORT 0 (any free port) or 1..65535.
bool SplitListen(const std::string& value, ModemOptions* options) {
  // The last colon is the separator, so "[2001:db8::1]:2323" splits into the bracketed address and
  // 2323. An empty host or an empty port is refused.
  const size_t colon = value.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == value.size()) return false;
  std::string host = value.substr(0, colon);
  // The brackets serve the command line's syntax; the stored host is the bare address.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string port = value.substr(colon + 1);
  int number = -1;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  // from_chars stops at the first character that is no digit, so the end check is what refuses
  // "23x". The length check refuses padded forms such as "000023", which would pass the range
  // check.
  if (error != std::errc() || end != port.data() + port.size() || port.size() > 5 || number < 0 ||
      number > 65535) {
    return false;
  }
  options->listen_host = host;
  // Stored from the number, so "0023" becomes "23".
  options->listen_port = std::to_string(number);
  return true;
}

// Accepts 1 to 86400, one day, with nothing after the digits. *seconds may have been written even
// when the result is false, so it counts only on success.
bool ParseSeconds(std::string_view text, int* seconds) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *seconds);
  return error == std::errc() && end == text.data() + text.size() && *seconds >= 1 &&
         *seconds <= 86400;
}

// NUMBER=HOST:PORT into the phone book; a number given twice keeps the last.
bool ParsePhoneBookEntry(const std::string& value, std::map<std::string, std::string>* book) {
  const size_t equals = value.find('=');
  if (equals == std::string::npos) return false;
  const std::string key = PhoneBookKey(value.substr(0, equals));
  const std::string target = value.substr(equals + 1);
  std::string host, port;
  if (key.empty() || !comms::SplitHostPort(target, &host, &port)) return false;
  (*book)[key] = target;
  return true;
}

// A whole number from 0 to max.
bool ParseCount(std::string_view text, int max, int* value) {
  int number = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size() || number < 0 || number > max) {
    return false;
  }
  *value = number;
  return true;
}

}  // namespace

const char* ModemUsage() {
  return "usage: qpmodem --listen HOST:PORT --line PATH [--line PATH]... [options]\n"
         "  --listen HOST:PORT      where calls come in (PORT 0: any free port, logged)\n"
         "  --line PATH             a Unix socket a program opens as its COM port (QP_COMn);\n"
         "                          several: a hunt group, rung in the order given\n"
         "  --connect TEXT          what follows CONNECT (default: the line's DTE speed)\n"
         "  --telnet                the callers speak telnet\n"
         "  --auto-answer           answer every call on the first ring\n"
         "  --busy-text TEXT        sent to a caller who finds no line free (default BUSY)\n"
         "  --ring-limit SECONDS    disconnect a call that rings unanswered (default 120;\n"
         "                          30 on a line no program has open)\n"
         "  --idle-limit SECONDS    hang up an answered call with no byte either way that\n"
         "                          long (default 600, 0 off)\n"
         "  --call-limit SECONDS    hang up an answered call that long (default 0: off)\n"
         "  --address-limit N/SECONDS  calls from one address (IPv6: its /64) within\n"
         "                          SECONDS; more get the busy text (default 6/60, 0/0 off)\n"
         "  --address-calls N       calls up or ringing from one address (IPv6: its /64)\n"
         "                          at once; more get the busy text (default 2, 0 off)\n"
         "  --allow CIDR            only these addresses may ring (repeatable)\n"
         "  --call-log FILE         one JSON line per connection; reopened on SIGHUP\n"
         "  --record DIR            record every answered call in DIR (see qpreplay);\n"
         "                          the newest 1000 recordings are kept\n"
         "  --record-limit BYTES    the most one recording holds (default 1048576, 0 none)\n"
         "  --dial NUMBER=HOST:PORT the phone book: ATD NUMBER calls HOST:PORT (repeatable;\n"
         "                          ATD HOST:PORT dials directly, an unknown number gets\n"
         "                          NO CARRIER)\n"
         "  --version, --help\n";
}

ParsedCommandLine ParseModemCommandLine(int argc, const char* const* argv) {
  ParsedCommandLine parsed;
  ModemOptions& options = parsed.options;
  auto bad = [&](std::string message) {
    parsed.action = ParsedCommandLine::Action::kBad;
    parsed.error = std::move(message);
    return parsed;
  };
  bool have_listen = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      parsed.action = ParsedCommandLine::Action::kHelp;
      return parsed;
    }
    if (arg == "--version") {
      parsed.action = ParsedCommandLine::Action::kVersion;
      return parsed;
    }
    if (arg == "--telnet") {
      options.line.telnet = true;
      continue;
    }
    if (arg == "--auto-answer") {
      options.line.auto_answer = true;
      continue;
    }
    const bool takes_value =
        arg == "--listen" || arg == "--line" || arg == "--connect" || arg == "--busy-text" ||
        arg == "--ring-limit" || arg == "--address-limit" || arg == "--allow" ||
        arg == "--call-log" || arg == "--record" || arg == "--address-calls" ||
        arg == "--idle-limit" || arg == "--call-limit" || arg == "--record-limit" ||
        arg == "--dial";
    if (!takes_value) return bad("unknown option " + arg);
    if (i + 1 >= argc) return bad(arg + " wants a value");
    const std::string value = argv[++i];
    if (arg == "--listen") {
      if (!SplitListen(value, &options)) {
        return bad("--listen wants HOST:PORT with PORT 1..65535 (or 0 for any), not " + value);
      }
      have_listen = true;
    } else if (arg == "--line") {
      for (const std::string& path : options.line_paths) {
        if (path == value) return bad("the line " + value + " is given twice");
      }
      options.line_paths.push_back(value);
    } else if (arg == "--connect") {
      options.line.connect_text = value;
    } else if (arg == "--busy-text") {
      options.busy_text = value;
    } else if (arg == "--ring-limit") {
      int seconds = 0;
      if (!ParseSeconds(value, &seconds)) {
        return bad("--ring-limit wants seconds from 1 to 86400, not " + value);
      }
      options.line.ring_limit = std::chrono::seconds(seconds);
    } else if (arg == "--address-limit") {
      if (!ParseAddressLimit(value, &options.address_limit_calls, &options.address_limit_seconds)) {
        return bad("--address-limit wants N/SECONDS (0/0: off), not " + value);
      }
    } else if (arg == "--allow") {
      std::string why;
      const std::optional<Cidr> cidr = ParseCidr(value, &why);
      if (!cidr) return bad("--allow wants an address or CIDR block: " + why);
      options.allow.push_back(*cidr);
    } else if (arg == "--address-calls") {
      if (!ParseCount(value, 1000, &options.address_calls)) {
        return bad("--address-calls wants a number from 0 (off) to 1000, not " + value);
      }
    } else if (arg == "--idle-limit" || arg == "--call-limit") {
      int seconds = 0;
      if (!ParseCount(value, 86400 * 7, &seconds)) {
        return bad(arg + " wants seconds from 0 (off) to 604800, not " + value);
      }
      (arg == "--idle-limit" ? options.line.idle_limit : options.line.call_limit) =
          std::chrono::seconds(seconds);
    } else if (arg == "--record-limit") {
      int bytes = 0;
      if (!ParseCount(value, 1 << 30, &bytes)) {
        return bad("--record-limit wants bytes from 0 (no limit) to 1073741824, not " + value);
      }
      options.line.record_limit_bytes = static_cast<uint64_t>(bytes);
    } else if (arg == "--call-log") {
      options.call_log = value;
    } else if (arg == "--record") {
      options.line.record_dir = value;
    } else if (arg == "--dial") {
      if (!ParsePhoneBookEntry(value, &options.line.phone_book)) {
        return bad("--dial wants NUMBER=HOST:PORT with a number of digits, not " + value);
      }
    }
  }
  if (!have_listen) return bad("--listen HOST:PORT is needed");
  if (options.line_paths.empty()) return bad("--line PATH is needed");
  return parsed;
}

}  // namespace qp::vmodem
