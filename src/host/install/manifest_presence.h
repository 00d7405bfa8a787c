#pragma once

#include <sys/types.h>
#include <string>

namespace qf {

// Whether a manifest file is where a browser looks, as the browser's own
// look-up finds it: there (a file, or a link even when it leads nowhere),
// absent, or out of sight because a folder on the way cannot be looked into
// (no search permission for this user), which the browser takes for absent.
struct ManifestPresence {
  enum class Kind { there, absent, blocked };
  Kind kind = Kind::absent;
  std::string folder;  // blocked: the folder to blame, the outermost one this user cannot look into
  uid_t folderOwner = 0;
  std::string reason;  // blocked: what the system said
};

ManifestPresence findManifest(const std::string& file);

}  // namespace qf
