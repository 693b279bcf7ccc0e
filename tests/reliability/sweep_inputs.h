// The starting files the fault and crash sweeps share.
#pragma once

#include "fault_sweep.h"

namespace qp::reliability {

// A small generated CRC database (CRC.DAT and CRC.IX, 60 records, some of
// them deleted and some repeating an earlier CRC).
Files SmallCrcDatabase();
// The sample conferences below bbs/ (drive C:), with Update's settings in
// bbs/UPDATE.CNF, the node files and NETMAIL.SYS.
Files UpdateStart();

}  // namespace qp::reliability
