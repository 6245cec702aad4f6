#include "scenario/output_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace scenario {

std::string why_unwritable(const std::string& path) {
  if (path.empty()) {
    return "an empty path names no file";
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return "it is a directory";
    }
    if (!S_ISREG(st.st_mode)) {
      return "";
    }
    // Without O_TRUNC: the file keeps what it holds until the run writes it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      return std::strerror(errno);
    }
    ::close(fd);
    return "";
  }
  if (errno != ENOENT) {
    return std::strerror(errno);
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    // EEXIST: a link to a file that is not there yet; writing it is for the run to try.
    return errno == EEXIST ? "" : std::strerror(errno);
  }
  ::close(fd);
  ::unlink(path.c_str());
  return "";
}

void check_pictures(const Script& script) {
  for (const Command& cmd : script.commands) {
    if (cmd.kind != Command::Kind::kScreenshot) {
      continue;
    }
    if (const std::string why = why_unwritable(cmd.name); !why.empty()) {
      throw ScriptError(
          script.file, cmd.line, cmd.name_column,
          "cannot write the picture " + quote_word(cmd.name, kShownPathMax) + ": " + why);
    }
  }
}

}  // namespace scenario
