#include "install/install_settings.h"

namespace qp {

void ApplyConfigDefaults(const NetmailConfig& config, InstallSettings* settings) {
  settings->TagComment = config.TagComment;
  settings->BbsDirectory = config.BbsDirectory;
  settings->ConferenceFile = config.ConferenceFile;
  settings->ComPort = config.ComPort;
  settings->PortSpeed = config.PortSpeed;
  settings->ModemInit = config.ModemInit;
  settings->PortLocked = config.PortLocked;
  settings->EchoPrivate = config.EchoPrivate;
  settings->SysopName = config.SysopName;
  settings->VoicePhone = config.VoicePhone;
  settings->DataPhone = config.DataPhone;
  settings->Street = config.Street;
  settings->City = config.City;
  settings->State = config.State;
  settings->ZipCode = config.ZipCode;
  settings->GmtFactor = config.GmtFactor;
  settings->NodeListComment = config.NodeListComment;
}

NetmailConfigValues ConfigValuesFrom(const InstallSettings& s) {
  NetmailConfigValues values;
  NetmailConfig& c = values.config;
  c.SystemName = s.SystemName;
  c.NodeAddress = s.NodeAddress;
  c.TagComment = s.TagComment;
  c.BbsDirectory = s.BbsDirectory;
  c.ConferenceFile = s.ConferenceFile;
  c.ComPort = s.ComPort;
  c.PortSpeed = s.PortSpeed;
  c.PortLocked = s.PortLocked;
  c.ModemInit = s.ModemInit;
  c.EchoPrivate = s.EchoPrivate;
  c.SysopName = s.SysopName;
  c.VoicePhone = s.VoicePhone;
  c.DataPhone = s.DataPhone;
  c.Street = s.Street;
  c.City = s.City;
  c.State = s.State;
  c.ZipCode = s.ZipCode;
  c.GmtFactor = s.GmtFactor;
  c.NodeListComment = s.NodeListComment;
  values.conference_choice = s.ConferenceChoice;
  return values;
}

}  // namespace qp
