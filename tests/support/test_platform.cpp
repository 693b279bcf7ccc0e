/*
 * Wires the fake parts into one Platform and makes it current for the object's lifetime, putting
 * the earlier one back at the end, so instances nest as long as they are destroyed in reverse
 * order.
 */
#include "support/test_platform.h"

namespace qp {

TestPlatform::TestPlatform(std::vector<std::string> params, std::vector<std::string> env)
    : screen_(MakePlainStringRenderer(&output_)) {
  ports_.Attach(1, &modem_);
  platform_.clock = &clock_;
  platform_.screen = &screen_;
  platform_.keyboard = &keyboard_;
  platform_.env = Environment(std::move(env));
  platform_.args.program_path = "TEST";
  platform_.args.params = std::move(params);
  platform_.ports = &ports_;
  platform_.start_process = [this](const std::string& program,
                                   const std::vector<std::string>& args) {
    started_.push_back({program, args});
    return start_result_;
  };
  // The hook is looked up at each idle call, so one set on platform_ later still runs.
  clock_.SetIdleHook([this] {
    if (platform_.idle_hook) platform_.idle_hook();
  });
  previous_ = CurrentPlatformIfAny();
  SetCurrentPlatform(&platform_);
}

TestPlatform::~TestPlatform() { SetCurrentPlatform(previous_); }

}  // namespace qp
