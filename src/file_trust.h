// Whether a file that tickwork runs, or reads its jobs from, could have been
// changed by someone other than the user tickwork runs as and root.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct stat;

namespace filetrust {

/// The refusal for a file whose status (from fstat of the opened file, so
/// that a symbolic link counts as the file it leads to) is `info`: "SUBJECT
/// is writable by other users: PATH" when its group or others may write it,
/// "SUBJECT is owned by another user: PATH" when neither the effective user
/// nor root owns it. Nothing when the file may be trusted. `subject` names
/// the file's role ("Script", "Jobs file"); `path` is shown as given.
std::optional<std::string> problem(const struct stat& info,
                                   std::string_view subject,
                                   std::string_view path);

}  // namespace filetrust
