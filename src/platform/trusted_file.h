#pragma once

#include <cstddef>
#include <string>

#include "platform/user_identity.h"

namespace qf {

// Files whose content steers this process (its settings, the file it logs to)
// must be beyond the reach of the machine's other users: otherwise any of them
// could send every message to a server of theirs, or have the host write into
// one of their files. A file is trusted when it and every folder above it
// belong to this process's own user or to root and no other user can write
// them:
//
// - owner: this process's user (its effective uid) or root;
// - not writable by every user, except a folder with the sticky bit (/tmp):
//   there others may add entries but not replace ours, and what lies below is
//   judged by its own owner;
// - not writable by a group, unless the group is the owner's own (a
//   user-private group: named as the owner, the owner's primary group, no
//   other member listed, and no other user's primary group, since such a
//   user can write it too though the group lists nobody) and no access
//   control list can widen it;
// - a link on the way counts by its owner (anyone may read a link, only its
//   folder's writers may replace it), and the folders it leads through are
//   judged as well as those of the path as written.
//
// The path is walked one name at a time from the root, each folder opened
// from the one before and judged by its descriptor, each link judged and
// followed by the walk itself; the file is then opened in the last folder
// without following a link. So a name swapped on the way meanwhile (a link a
// stranger puts into a sticky folder between the check and the opening) can
// never lead the opening elsewhere.
//
// Stateless; safe from any thread. Judging may cost look-ups in the user and
// group databases, and a walk through every user, only for a file or folder
// that is group-writable or refused.

// Why a file was refused, for a program to act on (the settings check builds
// its fix from it): what is wrong, and with which step of the path. The
// reason worded for a person goes beside it.
struct TrustFault {
  enum class Kind {
    none,
    unreadable,     // cannot be opened, read or examined: `error`
    notRegular,     // a folder, a FIFO, a device
    tooLarge,       // longer than the reader takes
    otherOwner,     // owned by a user who is neither this process's nor root
    everyoneWrite,  // writable by every user (Everyone, on Windows)
    groupWrite,     // writable by a group that is not the owner's alone
    aclWrite,       // writable by those its access control list names (on Windows: others than Everyone)
    secondName,     // has another name (hard link) in a folder where others add names
    nameChanging,   // its name kept changing while it was opened
  };
  enum class Step { file, folder, link };
  Kind kind = Kind::none;
  Step step = Step::file;  // what `path` is
  // The step at fault as the walk reached it, links followed; the path asked
  // for when the walk never reached the file.
  std::string path;
  int error = 0;  // unreadable: the system's error number
  // On Windows: the owner (otherOwner), or whom an access entry lets change
  // it (everyoneWrite, aclWrite); nobody for no access list at all, or
  // entries of a kind not judged.
  UserIdentity who;
};

// What reading a file found.
struct TrustedRead {
  enum class Status {
    absent,   // no such file (nor folder): nothing to read
    ignored,  // there, but not trusted, not a regular file, too large or unreadable
    read,
  };
  Status status = Status::absent;
  std::string text;    // read: the whole file
  std::string reason;  // ignored: why, for a person ("the folder /x is writable by every user")
  TrustFault fault;    // ignored: the same, for a program
};

// Reads the file at the absolute `path` when it is trusted and at most
// `maxBytes` long. Never blocks on a FIFO or a device: it is refused.
TrustedRead readTrustedFile(const std::string& path, std::size_t maxBytes);

// Whether what is at `path` (a link itself, not what it leads to) belongs to
// this process's user. False when it cannot be told.
bool ownedByThisUser(const std::string& path);

// Opens the file at the absolute `path` for appending, creating it (mode 0600,
// and only as a new file) when missing, when it is a trusted regular file in
// trusted folders. In a folder where others may add names (a sticky one), a
// file with more than one name is refused: another name may be a stranger's,
// made so that the user's writes land in another file of the user's. A file
// descriptor (close-on-exec), or -1 with `reason` set (and `fault`).
int openTrustedForAppend(const std::string& path, std::string& reason);
int openTrustedForAppend(const std::string& path, std::string& reason, TrustFault& fault);

}  // namespace qf
