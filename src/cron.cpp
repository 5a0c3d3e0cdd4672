// The engine's definitions, instantiated once for the standard trait set so
// that callers compile only the declarations of cron.h.
#include "cron.h"

#include "cron_parser.h"
#include "cron_search.h"

namespace cron {

template cronexpr make_cron<cron_standard_traits>(std::string_view);
template std::time_t cron_next<cron_standard_traits>(const cronexpr&,
                                                     const std::time_t&,
                                                     const time_zone&);
template std::time_t cron_next<cron_standard_traits>(const cronexpr&,
                                                     const std::time_t&);

}  // namespace cron
