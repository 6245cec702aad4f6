#include "core_encoding.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

extern char** environ;

namespace sim::test {
namespace {

constexpr std::size_t kSlot = 16;
constexpr std::uint8_t kFill = 0xFF;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs `argv` (no shell) with its output and errors into `log`; answers "" or what went wrong.
std::string run(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return "cannot run " + argv[0] + ": " + std::strerror(spawned);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return "cannot wait for " + argv[0] + ": " + std::strerror(errno);
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return argv[0] + " failed";
  }
  return "";
}

std::string hex_halfwords(const std::vector<std::uint16_t>& halfwords) {
  std::string text;
  for (std::uint16_t hw : halfwords) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%s%04x", text.empty() ? "" : " ", hw);
    text += buf;
  }
  return text.empty() ? "nothing" : text;
}

// The assembler's messages, each "file:line: ..." led by the text of the case on that line.
std::string name_lines(const std::string& messages, const std::vector<unsigned>& case_lines,
                       const std::vector<Encoding>& cases) {
  std::istringstream in(messages);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    const std::size_t colon = line.find(".s:");
    if (colon != std::string::npos) {
      const unsigned n = static_cast<unsigned>(std::strtoul(line.c_str() + colon + 3, nullptr, 10));
      for (std::size_t i = 0; i < case_lines.size(); ++i) {
        if (case_lines[i] == n) {
          line.insert(0, "\"" + cases[i].text + "\": ");
        }
      }
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace

std::string check_encodings(const std::vector<Encoding>& cases) {
  const std::string templ =
      (std::filesystem::temp_directory_path() / "trivane-encodings-XXXXXX").string();
  std::vector<char> dir_name(templ.begin(), templ.end());
  dir_name.push_back('\0');
  if (mkdtemp(dir_name.data()) == nullptr) {
    return std::string("cannot make a temporary directory: ") + std::strerror(errno);
  }
  const std::filesystem::path dir(dir_name.data());
  const std::filesystem::path source = dir / "cases.s";
  const std::filesystem::path object = dir / "cases.o";
  const std::filesystem::path binary = dir / "cases.bin";
  const std::filesystem::path log = dir / "log.txt";

  std::string report;
  std::vector<unsigned> case_lines;
  {
    std::ofstream s(source);
    unsigned line = 1;
    auto put = [&](const std::string& text) {
      s << text << "\n";
      ++line;
    };
    put("  .syntax unified");
    put("  .text");
    for (const Encoding& c : cases) {
      if (c.text.find('\n') != std::string::npos) {
        report += "\"" + c.text + "\": a case's text is one line\n";
      }
      put("  .balign " + std::to_string(kSlot) + ", " + std::to_string(kFill));
      put("  .cpu cortex-m0");
      put("  .thumb");
      case_lines.push_back(line);
      put("  " + c.text);
    }
    put("  .balign " + std::to_string(kSlot) + ", " + std::to_string(kFill));
  }
  if (report.empty()) {
    if (std::string e = run({TRIVANE_ARM_AS, "--fatal-warnings", "-o", object, source}, log);
        !e.empty()) {
      report = e + ":\n" + name_lines(read_file(log), case_lines, cases);
    } else if (e = run({TRIVANE_ARM_OBJCOPY, "-O", "binary", "-j", ".text", object, binary}, log);
               !e.empty()) {
      report = e + ":\n" + read_file(log);
    }
  }
  if (report.empty()) {
    const std::string bytes = read_file(binary);
    if (bytes.size() != kSlot * cases.size()) {
      report += "the texts assemble to " + std::to_string(bytes.size()) + " bytes, not " +
                std::to_string(kSlot) + " for each of " + std::to_string(cases.size()) +
                " cases (a text longer than a slot?)\n";
    }
    for (std::size_t i = 0; i < cases.size() && kSlot * (i + 1) <= bytes.size(); ++i) {
      std::string expected(kSlot, static_cast<char>(kFill));
      for (std::size_t k = 0; k < cases[i].halfwords.size() && 2 * k + 1 < kSlot; ++k) {
        expected[2 * k] = static_cast<char>(cases[i].halfwords[k] & 0xFF);
        expected[2 * k + 1] = static_cast<char>(cases[i].halfwords[k] >> 8);
      }
      const std::string slot = bytes.substr(kSlot * i, kSlot);
      if (slot != expected) {
        std::string trimmed = slot;
        while (trimmed.size() >= 2 && static_cast<std::uint8_t>(trimmed.back()) == kFill &&
               static_cast<std::uint8_t>(trimmed[trimmed.size() - 2]) == kFill) {
          trimmed.resize(trimmed.size() - 2);
        }
        std::vector<std::uint16_t> got;
        for (std::size_t k = 0; k + 1 < trimmed.size(); k += 2) {
          got.push_back(static_cast<std::uint16_t>(static_cast<std::uint8_t>(trimmed[k]) |
                                                   static_cast<std::uint8_t>(trimmed[k + 1]) << 8));
        }
        report += "\"" + cases[i].text + "\" assembles to " + hex_halfwords(got) +
                  ", the case says " + hex_halfwords(cases[i].halfwords) + "\n";
      }
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return report;
}

}  // namespace sim::test
