#pragma once
// Reads a file the user names as input (an image, a script) with the checks every such file gets:
// a device, pipe or socket is refused before it is opened (opening could block or have an
// effect), and no more than `max_bytes` is ever read, also when the file grows or is replaced
// between the check and the read.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace sim::file {

enum class InputStatus {
  kRead,        // `bytes` holds the whole file
  kCannotOpen,  // `error` says why (also a path that is not there)
  kDirectory,
  kNotRegular,  // a device, pipe or socket
  kTooLarge,    // `size` is the size seen, more than `max_bytes`
  kCannotRead,  // `error` says why
};

template <typename Bytes>
struct InputFile {
  InputStatus status = InputStatus::kCannotOpen;
  int error = 0;
  std::uint64_t size = 0;
  Bytes bytes;
};

// `Bytes` is a contiguous container of 1-byte elements (std::string, std::vector<uint8_t>).
template <typename Bytes>
InputFile<Bytes> read_input_file(const std::string& path, std::uint64_t max_bytes) {
  InputFile<Bytes> file;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    file.error = errno;
    return file;
  }
  if (S_ISDIR(st.st_mode)) {
    file.status = InputStatus::kDirectory;
    return file;
  }
  if (!S_ISREG(st.st_mode)) {
    file.status = InputStatus::kNotRegular;
    return file;
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    file.status = InputStatus::kTooLarge;
    file.size = static_cast<std::uint64_t>(st.st_size);
    return file;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    file.error = errno;
    return file;
  }
  file.status = InputStatus::kRead;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    file.status = InputStatus::kNotRegular;
  } else {
    char chunk[1 << 16];
    while (file.bytes.size() <= max_bytes) {
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0) {
        file.status = InputStatus::kCannotRead;
        file.error = errno;
        break;
      }
      if (got == 0) {
        break;
      }
      file.bytes.insert(file.bytes.end(), chunk, chunk + got);
    }
  }
  ::close(fd);
  if (file.status == InputStatus::kRead && file.bytes.size() > max_bytes) {
    file.status = InputStatus::kTooLarge;
    file.size = file.bytes.size();
    file.bytes.clear();
  }
  return file;
}

}  // namespace sim::file
