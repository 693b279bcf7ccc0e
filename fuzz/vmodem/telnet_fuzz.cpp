// qpmodem's telnet codec on arbitrary peer bytes in arbitrary pieces: the
// data never grows beyond the input, answers stay bounded, and any data the
// modem sends, encoded, decodes back unchanged.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>

#include "vmodem/telnet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  qp::vmodem::TelnetCodec codec;
  (void)codec.Greeting();
  size_t fed = 0;
  std::string out;
  std::string reply;
  const std::string plain = in.ConsumeRandomLengthString(256);
  while (in.remaining_bytes() > 0) {
    const std::string piece = in.ConsumeRandomLengthString(64);
    fed += piece.size();
    codec.Decode(piece, &out, &reply);
    if (out.size() > fed || reply.size() > 3 * fed + 16) abort();
  }

  // A fresh codec: what Encode makes decodes to the original bytes (a CR is
  // sent as the line protocol's own CR, so leave those out).
  std::string text;
  for (char c : plain) {
    if (c != '\r') text += c;
  }
  std::string wire;
  qp::vmodem::TelnetCodec::Encode(text, &wire);
  qp::vmodem::TelnetCodec fresh;
  std::string back;
  std::string answers;
  fresh.Decode(wire, &back, &answers);
  if (back != text) abort();
  return 0;
}
