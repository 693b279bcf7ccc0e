#include <string>

#include "common/activity_log.h"
#include "common/control_file.h"
#include "common/program_frame.h"
#include "ctltools/ctl_tools.h"
#include "platform/platform.h"

namespace qp {

int ShowCtlMain() {
  InstallErrorHandler();
  ShowBanner("ShowCtl - Displays System Control File [NETMAIL.SYS] V1.8");
  Screen& screen = *CurrentPlatform().screen;

  SystemControl c;
  c.Clear();
  // An unreadable file shows the cleared record.
  (void)LoadSystemControl(&c);

  screen.WriteLine("Dump of " + ControlFileName() + ":");
  screen.WriteLine();
  screen.WriteLine("  System Id: " + c.SystemId());
  screen.WriteLine(" Connect Id: " + c.ConnectId());
  screen.WriteLine(" Serial Num: " + c.SerialNum());
  screen.WriteLine(" Start Call: " + std::to_string(c.StartCall()));
  screen.WriteLine(std::string("System type: ") + c.SystemType());
  screen.WriteLine("Connect BPS: " + std::to_string(c.ConnectBps()));
  screen.WriteLine("  Phone Num: " + c.PhoneNum());
  screen.WriteLine("   Password: " + std::string(kPasswordMask));
  screen.WriteLine("Remote Vers: " + c.RemoteVers());
  screen.WriteLine("   Protocol: " + c.Protocol());
  screen.WriteLine("    Archive: " + c.Archive());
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
