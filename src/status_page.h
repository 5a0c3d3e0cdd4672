// The status page: one HTML document with its own style and script, no
// outside assets, that refreshes itself from /api/jobs, /api/history and
// /api/hosts.
#pragma once

#include <string_view>

namespace statuspage {

std::string_view html();

}  // namespace statuspage
