// Tells the service manager about the modem through the datagram socket
// named by NOTIFY_SOCKET of the modem's environment ("READY=1",
// "STATUS=..."); does nothing when the variable is unset. A path starting with "@" is an abstract
// socket.
#pragma once

#include <string>

#include "platform/env.h"

namespace qp::vmodem {

class ServiceNotifier final {
 public:
  explicit ServiceNotifier(const Environment& env);
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  void Send(const std::string& message);

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace qp::vmodem
