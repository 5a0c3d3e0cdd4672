// The Prometheus text exposition of a status snapshot and of the process
// (CPU, memory, descriptors), for /metrics.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct StatusSnapshot;

namespace metrics {

/// What the kernel says of this process; fields it could not read stay
/// empty and their series are left out.
struct ProcessStats {
  std::optional<double> cpuSeconds;
  std::optional<double> residentBytes;
  std::optional<double> virtualBytes;
  std::optional<double> startTimeSeconds;
  std::optional<double> openFds;
  std::optional<double> maxFds;
};
ProcessStats readProcessStats();

/// The whole exposition, in the text format (version 0.0.4).
std::string render(const StatusSnapshot& snapshot, const ProcessStats& process,
                   std::string_view version);

/// "text/plain; version=0.0.4; charset=utf-8"
inline constexpr const char* kContentType =
    "text/plain; version=0.0.4; charset=utf-8";

}  // namespace metrics
