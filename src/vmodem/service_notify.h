// Tells the service manager about the modem through the datagram socket
// named by NOTIFY_SOCKET ("READY=1", "STATUS=..."); does nothing when the
// variable is unset. A path starting with "@" is an abstract socket.
#pragma once

#include <string>

namespace qp::vmodem {

class ServiceNotifier final {
 public:
  ServiceNotifier();
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  void Send(const std::string& message);

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace qp::vmodem
