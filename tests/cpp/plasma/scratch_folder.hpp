#ifndef ZELVO_TESTS_PLASMA_SCRATCH_FOLDER_HPP
#define ZELVO_TESTS_PLASMA_SCRATCH_FOLDER_HPP

// A working folder of its own for a test that writes files: a fresh folder
// under /tmp becomes the working directory, and on leaving the named entries
// (files, or empty folders) are removed, the former working directory is
// restored and the folder is removed.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

class ScratchFolder {
 public:
  explicit ScratchFolder(std::initializer_list<char const*> entries) : entries_(entries.begin(), entries.end()) {
    char buffer[4096];
    saved_ = getcwd(buffer, sizeof buffer);
    char name[] = "/tmp/zelvo_plasma_XXXXXX";
    path_ = mkdtemp(name);
    EXPECT_EQ(chdir(path_.c_str()), 0);
  }
  ~ScratchFolder() {
    for (std::string const& e : entries_) {
      std::remove(e.c_str());
      rmdir(e.c_str());
    }
    EXPECT_EQ(chdir(saved_.c_str()), 0);
    rmdir(path_.c_str());
  }
  ScratchFolder(ScratchFolder const&) = delete;
  ScratchFolder& operator=(ScratchFolder const&) = delete;

 private:
  std::string saved_, path_;
  std::vector<std::string> entries_;
};

#endif
