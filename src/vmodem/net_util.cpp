#include "vmodem/net_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace qp::vmodem {

void ModemLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::fputs("qpmodem: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
}

}  // namespace qp::vmodem
