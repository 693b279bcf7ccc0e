/*
 * Supplies the form's starting values, merges in those of an existing configuration and pairs the
 * result with the conference choice for saving.
 */
#include "install/install_settings.h"

namespace qp {

NetmailConfig FormDefaults() {
  NetmailConfig c;
  c.TagComment = "NONE";
  c.ComPort = 1;
  c.PortSpeed = 2400;
  c.ModemInit = "ATX4M0H0";
  c.EchoPrivate = true;
  return c;
}

void ApplyConfigDefaults(const NetmailConfig& config, InstallSettings* settings) {
  NetmailConfig& c = settings->config;
  // Set aside first, because the whole-struct copy below overwrites both.
  std::string name = std::move(c.SystemName);
  std::string address = std::move(c.NodeAddress);
  c = config;
  c.SystemName = std::move(name);
  c.NodeAddress = std::move(address);
}

NetmailConfigValues ConfigValuesFrom(const InstallSettings& s) {
  return NetmailConfigValues{s.config, s.ConferenceChoice};
}

}  // namespace qp
