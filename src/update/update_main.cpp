#include "update/update_main.h"

#include <optional>
#include <string>
#include <vector>

#include "common/activity_log.h"
#include "common/config.h"
#include "common/control_file.h"
#include "common/dos_names.h"
#include "common/program_frame.h"
#include "msgbase/message_base.h"
#include "platform/dosfs.h"
#include "platform/platform.h"
#include "msgbase/conference_table.h"
#include "update/copy_file.h"
#include "update/pointer_file.h"

namespace qp {
namespace {

// Copies of the pointer file in flight at once in build mode: enough for the
// file system to put many on the disk per journal commit, few enough to stay
// far below the limit of open files.
constexpr size_t kCopiesInFlight = 128;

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

// The first node with a plain base name gets its pointer file computed, the
// others a copy of it, read once and written to each in turn. A "*.NOD" file
// whose base name could not name a pointer file (a device, a character DOS
// refuses) gets none.
void BuildAllNodes(ConferenceTable& table, Screen& screen) {
  std::string source;
  Result<std::string> bytes = Result<std::string>::Error(dosfs::kFileNotFound);
  std::optional<CopyBatch> copies;
  const auto report = [&screen](const std::string& target, int rc) {
    screen.WriteLine((rc != 0 ? "Error updating pointers: " : "Updating pointers: ") + target);
  };
  for (const dosfs::FoundEntry& entry : dosfs::FindFiles("*.NOD", true)) {
    const std::string& name = entry.dos_name;
    const std::string node = name.substr(0, name.size() >= 4 ? name.size() - 4 : 0);
    const std::optional<std::string> target = NodeFileName(node, "PTR");
    if (!target) {
      // Told in its place among the copies' outcomes.
      if (copies) copies->Finish();
      screen.WriteLine("Error updating pointers: " + PrintableText(node) + ".PTR");
    } else if (source.empty()) {
      source = *target;
      screen.WriteLine("Updating pointers: " + source);
      UpdatePointers(screen, table, node);
      bytes = dosfs::ReadWholeFile(source);
      if (bytes.ok()) copies.emplace(source, bytes.value(), kCopiesInFlight, report);
    } else if (!bytes.ok()) {
      report(*target, bytes.error());
    } else {
      copies->Add(*target);
    }
  }
  if (copies) copies->Finish();
  // One sync makes every copy's rename durable.
  if (!source.empty()) {
    HaltOnIoError(dosfs::SyncDirectoryOf(source), "Could not close: " + source);
  }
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
    ShowAlert("Connect Id \"" + PrintableText(connect_id) + "\" in " + ControlFileName() +
              " is not a valid node name!");
    return 99;
  }

  EnsureEmailBase();
  ConferenceTable table;
  table.Init(config.ConferenceFile, KindOf(config.ConferenceKind), MaxAreas(platform.env));

  if (!build) {
    screen.WriteLine("Updating pointers for " + connect_id);
    UpdatePointers(screen, table, connect_id);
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
