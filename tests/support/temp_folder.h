#pragma once

#include <sys/types.h>
#include <string>

namespace qf::testing {

// A fresh folder under TMPDIR (or /tmp), removed with all it holds when
// destroyed.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  // The full path of `relative` inside the folder.
  std::string at(const std::string& relative) const { return path_ + "/" + relative; }
  // Writes `text` to `relative`, making the folders above it; returns its full path.
  std::string write(const std::string& relative, const std::string& text, mode_t mode = 0644) const;

 private:
  std::string path_;
};

}  // namespace qf::testing
