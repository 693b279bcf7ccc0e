#include "common/control_file.h"

#include <algorithm>

#include "common/text_util.h"
#include "platform/dosfs.h"
#include "platform/platform.h"

namespace qp {
namespace {

std::string& LastControlFileName() {
  static std::string name = "NETMAIL.SYS";
  return name;
}

}  // namespace

std::string SystemControl::GetString(size_t offset, size_t room) const {
  size_t length = std::min<size_t>(bytes_[offset], room);
  return std::string(reinterpret_cast<const char*>(&bytes_[offset + 1]), length);
}

void SystemControl::SetString(size_t offset, size_t room, std::string_view v) {
  size_t length = std::min(v.size(), room);
  bytes_[offset] = static_cast<uint8_t>(length);
  std::copy_n(reinterpret_cast<const uint8_t*>(v.data()), length, &bytes_[offset + 1]);
}

std::string DetermineControlFileName() {
  std::string value = UpperCase(CurrentPlatform().env.GetOr("SYSTEM"));
  return value.empty() ? std::string("NETMAIL.SYS") : value;
}

const std::string& ControlFileName() { return LastControlFileName(); }

bool LoadSystemControl(SystemControl* record) {
  LastControlFileName() = DetermineControlFileName();
  // Only read here: a user who may only read NETMAIL.SYS can still load it.
  auto file = dosfs::OpenShared(LastControlFileName());
  if (!file.ok()) return false;
  // Read into a scratch record so that a short file leaves *record as it was.
  std::array<uint8_t, SystemControl::kSize> buffer{};
  size_t filled = 0;
  while (filled < buffer.size()) {
    auto n = file->Read(buffer.data() + filled, buffer.size() - filled);
    if (!n.ok() || n.value() == 0) break;
    filled += n.value();
  }
  // Read to the end already: a failed close loses nothing.
  (void)file->Close();
  if (filled < buffer.size()) return false;
  record->bytes() = buffer;
  return true;
}

bool SaveSystemControl(const SystemControl& record) {
  LastControlFileName() = DetermineControlFileName();
  // The record goes to a temporary file that then replaces the old one, so a
  // failed write never leaves NETMAIL.SYS empty or cut short.
  const auto& bytes = record.bytes();
  return dosfs::ReplaceFile(
             LastControlFileName(),
             std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) == 0;
}

}  // namespace qp
