// qpmodem's command interpreter on arbitrary program bytes: each byte gives a
// bounded answer, a dial target is never longer than a command line, and the
// interpreter keeps working (a plain "AT" afterwards is answered OK).
#include <cstdlib>
#include <string>

#include "vmodem/hayes.h"

namespace {

class FakeModem final : public qp::vmodem::ModemActions {
 public:
  bool Answer() override { return calls_++ % 2 == 0; }
  bool Dial(std::string_view target) override {
    if (target.size() > qp::vmodem::HayesInterpreter::kMaxCommandLine) abort();
    return calls_++ % 2 == 0;
  }
  bool GoOnline() override { return false; }
  void HangUp() override {}

 private:
  int calls_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FakeModem modem;
  qp::vmodem::HayesInterpreter hayes(&modem);
  for (size_t i = 0; i < size; ++i) {
    // Echo, a result and at most a few lines of settings listing.
    if (hayes.Feed(data[i]).size() > 8192) abort();
  }
  // Back to a known state: end any pending line with the carriage return the
  // input may have chosen (S3), which that line may change, then restore the
  // defaults.
  const auto cr = [&] { return hayes.settings().s[qp::vmodem::sreg::kCarriageReturn]; };
  (void)hayes.Feed(cr());
  for (uint8_t b : std::string("ATZ")) (void)hayes.Feed(b);
  (void)hayes.Feed(cr());
  std::string answer;
  for (uint8_t b : std::string("AT\r")) answer += hayes.Feed(b);
  if (answer.find("OK") == std::string::npos) abort();
  return 0;
}
