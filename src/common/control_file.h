// NETMAIL.SYS: one 500-byte SystemControl record, little-endian, strings as a
// length byte and room for their characters.
//
//  Offset Size Field              Offset Size Field
//    0     9   SystemId (8)        142    1   ActLikeHub
//    9    16   ConnectId (15)      143    1   BadTimeToCall
//   25     9   SerialNum (8)       144    6   RemoteVers (5)
//   34     2   StartCall  int16    150    4   Protocol (3)
//   36     1   SystemType char     154    4   Archive (3)
//   37     2   ConnectBps uint16   158    2   Function uint16
//   39    21   PhoneNum (20)       160    2   StartRun int16
//   60    81   Password (80)       162    2   MsgsOut uint16
//  141     1   FileTransferActive  164    2   MsgsIn uint16
//                                  166  334   reserved, kept as read
// File name: SYSTEM in upper case, else NETMAIL.SYS in the current directory.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/coding.h"

namespace qp {

class SystemControl final {
 public:
  static constexpr size_t kSize = 500;

  std::string SystemId() const { return GetString(0, 8); }
  std::string ConnectId() const { return GetString(9, 15); }
  std::string SerialNum() const { return GetString(25, 8); }
  int16_t StartCall() const { return static_cast<int16_t>(GetU16(34)); }
  char SystemType() const { return static_cast<char>(bytes_[36]); }
  uint16_t ConnectBps() const { return GetU16(37); }
  std::string PhoneNum() const { return GetString(39, 20); }
  std::string Password() const { return GetString(60, 80); }
  bool FileTransferActive() const { return bytes_[141] != 0; }
  bool ActLikeHub() const { return bytes_[142] != 0; }
  bool BadTimeToCall() const { return bytes_[143] != 0; }
  std::string RemoteVers() const { return GetString(144, 5); }
  std::string Protocol() const { return GetString(150, 3); }
  std::string Archive() const { return GetString(154, 3); }
  uint16_t Function() const { return GetU16(158); }
  int16_t StartRun() const { return static_cast<int16_t>(GetU16(160)); }
  uint16_t MsgsOut() const { return GetU16(162); }
  uint16_t MsgsIn() const { return GetU16(164); }

  // Setters cut a text to its field's room and leave the bytes after the
  // last character as they were.
  void SetSystemId(std::string_view v) { SetString(0, 8, v); }
  void SetConnectId(std::string_view v) { SetString(9, 15, v); }
  void SetSerialNum(std::string_view v) { SetString(25, 8, v); }
  void SetStartCall(int16_t v) { SetU16(34, static_cast<uint16_t>(v)); }
  void SetSystemType(char c) { bytes_[36] = static_cast<uint8_t>(c); }
  void SetConnectBps(uint16_t v) { SetU16(37, v); }
  void SetPhoneNum(std::string_view v) { SetString(39, 20, v); }
  void SetPassword(std::string_view v) { SetString(60, 80, v); }
  void SetFileTransferActive(bool b) { bytes_[141] = b ? 1 : 0; }
  void SetActLikeHub(bool b) { bytes_[142] = b ? 1 : 0; }
  void SetBadTimeToCall(bool b) { bytes_[143] = b ? 1 : 0; }
  void SetRemoteVers(std::string_view v) { SetString(144, 5, v); }
  void SetProtocol(std::string_view v) { SetString(150, 3, v); }
  void SetArchive(std::string_view v) { SetString(154, 3, v); }
  void SetFunction(uint16_t v) { SetU16(158, v); }
  void SetStartRun(int16_t v) { SetU16(160, static_cast<uint16_t>(v)); }
  void SetMsgsOut(uint16_t v) { SetU16(162, v); }
  void SetMsgsIn(uint16_t v) { SetU16(164, v); }

  void Clear() { bytes_.fill(0); }
  std::array<uint8_t, kSize>& bytes() { return bytes_; }
  const std::array<uint8_t, kSize>& bytes() const { return bytes_; }

 private:
  // A length byte above the field's room reads as the room.
  std::string GetString(size_t offset, size_t room) const;
  void SetString(size_t offset, size_t room, std::string_view v);
  uint16_t GetU16(size_t offset) const {
    return static_cast<uint16_t>(GetLe16(bytes_.data() + offset));
  }
  void SetU16(size_t offset, uint16_t v) {
    PutLe16(bytes_.data() + offset, static_cast<int16_t>(v));
  }
  std::array<uint8_t, kSize> bytes_{};
};

// True when the file was opened and a whole record read (a longer file's
// further bytes are ignored).
bool LoadSystemControl(SystemControl* record);
// Replaces the file with the record (never leaving it empty or cut short).
bool SaveSystemControl(const SystemControl& record);
// The file name used by the last load or save.
const std::string& ControlFileName();
// SYSTEM in upper case, or "NETMAIL.SYS".
std::string DetermineControlFileName();

}  // namespace qp
