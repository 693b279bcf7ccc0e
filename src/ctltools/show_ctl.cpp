/*
 * Prints the control record as labelled lines for an operator to read. The banner comes first
 * because it clears the screen; the record is then cleared, loaded and printed in one pass, with
 * the same exit code whether or not the load worked.
 */
#include <string>

#include "common/activity_log.h"
#include "common/control_file.h"
#include "common/dos_names.h"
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
  // Texts from the file go through PrintableText: a control byte in a field
  // must not act on the screen.

  screen.WriteLine("Dump of " + ControlFileName() + ":");
  screen.WriteLine();
  // With kAsBlank a NUL in a field shows as a blank, while the other control characters still show
  // as ".".
  screen.WriteLine("  System Id: " + PrintableText(c.SystemId(), NulShown::kAsBlank));
  screen.WriteLine(" Connect Id: " + PrintableText(c.ConnectId(), NulShown::kAsBlank));
  screen.WriteLine(" Serial Num: " + PrintableText(c.SerialNum(), NulShown::kAsBlank));
  screen.WriteLine(" Start Call: " + std::to_string(c.StartCall()));
  // The single character is made into a string so that it gets the same treatment as the longer
  // texts.
  screen.WriteLine("System type: " +
                   PrintableText(std::string(1, c.SystemType()), NulShown::kAsBlank));
  screen.WriteLine("Connect BPS: " + std::to_string(c.ConnectBps()));
  screen.WriteLine("  Phone Num: " + PrintableText(c.PhoneNum(), NulShown::kAsBlank));
  // A fixed mask is printed and the stored password is not read, so the line does not tell whether
  // one is set.
  screen.WriteLine("   Password: " + std::string(kPasswordMask));
  screen.WriteLine("Remote Vers: " + PrintableText(c.RemoteVers(), NulShown::kAsBlank));
  screen.WriteLine("   Protocol: " + PrintableText(c.Protocol(), NulShown::kAsBlank));
  screen.WriteLine("    Archive: " + PrintableText(c.Archive(), NulShown::kAsBlank));
  screen.WriteLine("   Function: " + std::to_string(c.Function()));
  screen.WriteLine("  Start Run: " + std::to_string(c.StartRun()));
  screen.WriteLine("   Msgs Out: " + std::to_string(c.MsgsOut()));
  screen.WriteLine("    Msgs In: " + std::to_string(c.MsgsIn()));
  // The three flags have no "off" text: a missing line means that the flag is not set.
  if (c.FileTransferActive()) screen.WriteLine("File Transfer ACTIVE");
  if (c.ActLikeHub()) screen.WriteLine("Act like a Hub ACTIVE");
  if (c.BadTimeToCall()) screen.WriteLine("Bad time to call for files!");
  return 0;
}

}  // namespace qp
