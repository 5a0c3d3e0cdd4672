// The processes below this one, as /proc shows them: the children of a
// process, a whole subtree, and the environment a process started with.
// What the subreaper needs to reap its orphans and to end every descendant
// of a command, those in a session of their own included.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace proctree {

/// Whether /proc shows this process's PID namespace, so that its numbers
/// are ours: not so under `unshare --pid` without a /proc of its own.
/// Everything below finds nothing when it does not.
bool procIsOurs();

/// The children of `pid`, of every thread of it, as /proc lists them now;
/// empty when it is gone.
std::vector<pid_t> childrenOf(pid_t pid);

/// Every descendant of `root` (not `root` itself), parents before their
/// children. A process may fork or end meanwhile: this is a snapshot.
std::vector<pid_t> descendantsOf(pid_t root);

/// The value of variable `name` in the environment `pid` was started with;
/// nullopt when it has none or it cannot be read (gone, not ours).
std::optional<std::string> startingEnvironment(pid_t pid,
                                               std::string_view name);

/// Makes this process the one that inherits the orphans of its
/// descendants, as PID 1 does. False when the kernel refuses.
bool becomeSubreaper();

}  // namespace proctree
