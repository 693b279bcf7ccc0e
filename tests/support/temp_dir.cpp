/*
 * Makes a uniquely named directory for a test and removes the whole tree at destruction.
 * CurrentTempDir builds on this by entering the directory and leaving it again before the base
 * class removes it.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qp::testing {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& parent) {
  const fs::path base = parent.empty() ? fs::temp_directory_path() : fs::path(parent);
  std::string templ = (base / "qp-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so templ holds the real name afterwards.
  if (mkdtemp(templ.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();  // no test can run without its directory
  }
  path_ = fs::canonical(templ).string();
}

TempDir::~TempDir() {
  // Error codes are used throughout because a destructor must not throw.
  std::error_code ec;
  // Tests make entries read-only to provoke access errors: give the owner
  // back the rights removal needs.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // The rights are added before the iterator advances into the directory, which it could not
    // read otherwise.
    if (it->is_directory(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

void TempDir::Write(const std::string& name, const std::string& bytes) const {
  std::error_code ec;
  fs::create_directories(fs::path(File(name)).parent_path(), ec);
  std::ofstream(File(name), std::ios::binary) << bytes;
}

std::string TempDir::Read(const std::string& name) const {
  std::ifstream in(File(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool TempDir::Exists(const std::string& name) const { return fs::exists(File(name)); }

void TempDir::MakeDir(const std::string& name) const { fs::create_directories(File(name)); }

// The base class has made the directory by now, and previous_ is saved before the change.
CurrentTempDir::CurrentTempDir(const std::string& parent)
    : TempDir(parent), previous_(fs::current_path().string()) {
  fs::current_path(path());
}

CurrentTempDir::~CurrentTempDir() {
  std::error_code ec;
  fs::current_path(previous_, ec);
}

}  // namespace qp::testing
