#include <string>

#include "common/activity_log.h"
#include "common/control_file.h"
#include "common/program_frame.h"
#include "common/text_util.h"
#include "ctltools/ctl_tools.h"
#include "platform/platform.h"

namespace qp {

int ShowCtlMain(Platform& platform) {
  InstallErrorHandler();
  ShowBanner("ShowCtl - Displays System Control File [NETMAIL.SYS] V1.8");
  Screen& screen = *platform.screen;

  SystemControl c;
  c.Clear();
  // An unreadable file shows the cleared record.
  (void)LoadSystemControl(&c);
  // Texts from the file go through Displayable: a control byte in a field
  // must not act on the screen.

  screen.WriteLine("Dump of " + ControlFileName() + ":");
  screen.WriteLine();
  screen.WriteLine("  System Id: " + Displayable(c.SystemId()));
  screen.WriteLine(" Connect Id: " + Displayable(c.ConnectId()));
  screen.WriteLine(" Serial Num: " + Displayable(c.SerialNum()));
  screen.WriteLine(" Start Call: " + std::to_string(c.StartCall()));
  screen.WriteLine("System type: " + Displayable(std::string(1, c.SystemType())));
  screen.WriteLine("Connect BPS: " + std::to_string(c.ConnectBps()));
  screen.WriteLine("  Phone Num: " + Displayable(c.PhoneNum()));
  screen.WriteLine("   Password: " + std::string(kPasswordMask));
  screen.WriteLine("Remote Vers: " + Displayable(c.RemoteVers()));
  screen.WriteLine("   Protocol: " + Displayable(c.Protocol()));
  screen.WriteLine("    Archive: " + Displayable(c.Archive()));
  screen.WriteLine("   Function: " + std::to_string(c.Function()));
  screen.WriteLine("  Start Run: " + std::to_string(c.StartRun()));
  screen.WriteLine("   Msgs Out: " + std::to_string(c.MsgsOut()));
  screen.WriteLine("    Msgs In: " + std::to_string(c.MsgsIn()));
  if (c.FileTransferActive()) screen.WriteLine("File Transfer ACTIVE");
  if (c.ActLikeHub()) screen.WriteLine("Act like a Hub ACTIVE");
  if (c.BadTimeToCall()) screen.WriteLine("Bad time to call for files!");
  return 0;
}

}  // namespace qp
