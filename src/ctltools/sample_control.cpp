/*
 * Builds the same record on each call through the setters of SystemControl; a field without a
 * setter call here keeps that type's initial value.
 */
#include "ctltools/ctl_tools.h"

namespace qp {

SystemControl SampleSystemControl() {
  SystemControl c;
  c.SetSystemId("HUB01");
  c.SetConnectId("NODE07");
  c.SetSerialNum("QP001234");
  c.SetStartCall(480);
  c.SetSystemType('H');
  c.SetConnectBps(9600);
  c.SetPhoneNum("(555)555-0107");
  c.SetPassword("TRUSTNO1");
  c.SetRemoteVers("1.8");
  c.SetProtocol("Z");
  c.SetArchive("ZIP");
  c.SetFunction(2);
  c.SetStartRun(492);
  c.SetMsgsOut(17);
  c.SetMsgsIn(5);
  c.SetFileTransferActive(true);
  return c;
}

}  // namespace qp
