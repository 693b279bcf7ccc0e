// The three standard descriptors of a program started on the host. A program
// started with one of them closed would hand that number to the first file it
// opens (the clock's wake descriptor becoming "standard input", the activity
// log receiving the screen), so they are filled before anything is opened.
#pragma once

namespace qp {

// Opens /dev/null onto each of descriptors 0, 1 and 2 that is closed: a closed
// input then reads as ended, a closed output discards.
// REQUIRES: called before the program opens any file or descriptor.
void EnsureStandardDescriptors();

}  // namespace qp
