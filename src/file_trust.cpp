// Whether a file could have been changed by another user.
#include "file_trust.h"

#include <sys/stat.h>
#include <unistd.h>

namespace filetrust {

// As cron does for crontabs, only the file itself is judged: the directories
// above it belong to whoever set up the machine.
std::optional<std::string> problem(const struct stat& info,
                                   std::string_view subject,
                                   std::string_view path) {
  std::string_view reason;
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    reason = " is writable by other users: ";
  } else if (info.st_uid != ::geteuid() && info.st_uid != 0) {
    reason = " is owned by another user: ";
  } else {
    return std::nullopt;
  }
  std::string message(subject);
  message.append(reason).append(path);
  return message;
}

}  // namespace filetrust
