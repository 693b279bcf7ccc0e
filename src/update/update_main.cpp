#include "update/update_main.h"

#include <string>
#include <vector>

#include "common/activity_log.h"
#include "common/config.h"
#include "common/control_file.h"
#include "common/program_frame.h"
#include "msgbase/message_base.h"
#include "platform/dosfs.h"
#include "platform/platform.h"
#include "update/conference_table.h"
#include "update/copy_file.h"
#include "update/node_name.h"
#include "update/pointer_file.h"

namespace qp {
namespace {

constexpr size_t kMaxTargetName = 13;

ConferenceKind KindOf(uint8_t value) {
  switch (value) {
    case 1:
      return ConferenceKind::kCnames;
    case 2:
      return ConferenceKind::kTextFile;
    default:
      return ConferenceKind::kConfinfo;
  }
}

void BuildAllNodes(ConferenceTable& table, Screen& screen) {
  const std::vector<dosfs::FoundEntry> nodes = dosfs::FindFiles("*.NOD", true);
  if (nodes.empty()) return;
  const std::string& first = nodes.front().dos_name;
  const std::string first_node = first.substr(0, first.size() >= 4 ? first.size() - 4 : 0);
  const std::string source = first_node + ".PTR";
  screen.WriteLine("Updating pointers: " + ShownText(source));
  UpdatePointers(table, first_node);
  for (size_t i = 1; i < nodes.size(); ++i) {
    const std::string& name = nodes[i].dos_name;
    std::string target = name.substr(0, name.size() >= 4 ? name.size() - 4 : 0) + ".PTR";
    if (target.size() > kMaxTargetName) target.resize(kMaxTargetName);
    if (CopyFile(source, target) != 0) {
      screen.WriteLine("Error updating pointers: " + ShownText(target));
    } else {
      screen.WriteLine("Updating pointers: " + ShownText(target));
    }
  }
  // One sync makes every copy's rename durable.
  if (nodes.size() > 1) HaltOnIoError(dosfs::SyncDirectoryOf(source), "Could not close: " + source);
}

}  // namespace

int UpdateMain(Platform& platform) {
  InstallErrorHandler();
  OpenLog(kUpdateLogTitle);
  ShowBanner(kUpdateBannerTitle);
  Screen& screen = *platform.screen;

  const bool build = FindSwitch("/B") == "/B" || FindSwitch("/BUILD") == "/BUILD";
  if (build) LogAlwaysShow("Program mode BUILD.");

  NetmailConfig config;
  if (LoadNetmailConfig(&config) != 0) {
    ShowAlert("Error Reading " + ConfigFileName() + " file!");
    return 99;
  }
  SystemControl control;
  if (!LoadSystemControl(&control)) {
    ShowAlert("Error Reading NETMAIL.SYS file!");
    return 99;
  }
  // The Connect Id names the pointer file: refuse anything but a plain name
  // before a single file is written.
  const std::string connect_id = control.ConnectId();
  if (!build && !IsPlainDosBaseName(connect_id)) {
    ShowAlert("Connect Id \"" + ShownText(connect_id) + "\" in " + ControlFileName() +
              " is not a valid node name!");
    return 99;
  }

  EnsureEmailBase();
  ConferenceTable table;
  table.Init(config.ConferenceFile, KindOf(config.ConferenceKind));

  if (!build) {
    screen.WriteLine("Updating pointers for " + connect_id);
    UpdatePointers(table, connect_id);
  } else {
    BuildAllNodes(table, screen);
  }

  screen.ClrEol();
  screen.WriteLine();
  screen.WriteLine();
  LogOnly("Update running...");
  CloseLog(kUpdateLogTitle);
  return 0;
}

}  // namespace qp
