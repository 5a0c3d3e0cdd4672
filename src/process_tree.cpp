#include "process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

namespace proctree {
namespace {

// Reads the whole of a /proc file; empty when it cannot be opened.
std::string readProcFile(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) {
      text.append(buffer, static_cast<std::size_t>(count));
    } else if (count < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fd);
  return text;
}

// Appends the numbers in a space-separated list.
void appendPids(std::string_view text, std::vector<pid_t>& pids) {
  const char* at = text.data();
  const char* const end = text.data() + text.size();
  while (at < end) {
    pid_t pid = 0;
    const auto [next, error] = std::from_chars(at, end, pid);
    if (error == std::errc() && pid > 0) pids.push_back(pid);
    at = next == at ? at + 1 : next;
  }
}

}  // namespace

bool procIsOurs() {
  // /proc/self names this process in the namespace /proc was mounted for.
  static const bool ours = [] {
    char link[32] = {};
    const ssize_t length = ::readlink("/proc/self", link, sizeof link - 1);
    return length > 0 && std::string(link, static_cast<std::size_t>(length)) ==
                             std::to_string(::getpid());
  }();
  return ours;
}

std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> children;
  if (!procIsOurs()) return children;
  // A child belongs to the thread that started it (or, for an orphan, to
  // the thread the kernel chose), so every thread's list is read.
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return children;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    appendPids(readProcFile(tasks + "/" + entry->d_name + "/children"),
               children);
  }
  ::closedir(dir);
  return children;
}

std::vector<pid_t> descendantsOf(pid_t root) {
  std::vector<pid_t> found = childrenOf(root);
  // Each pid was listed once, by its one parent; the list grows as it is
  // walked.
  for (std::size_t i = 0; i < found.size(); ++i) {
    const std::vector<pid_t> more = childrenOf(found[i]);
    found.insert(found.end(), more.begin(), more.end());
  }
  return found;
}

std::optional<std::string> startingEnvironment(pid_t pid,
                                               std::string_view name) {
  if (!procIsOurs()) return std::nullopt;
  const std::string environment =
      readProcFile("/proc/" + std::to_string(pid) + "/environ");
  std::string_view rest = environment;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    if (entry.size() > name.size() && entry.starts_with(name) &&
        entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

bool becomeSubreaper() {
  return ::prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL) == 0;
}

}  // namespace proctree
