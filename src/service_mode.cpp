// Scheduler mode as a service: reloads, the handshake, the watchdog and the
// logger's pending output.
#include "service_mode.h"

#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "event_loop.h"
#include "file_watch.h"
#include "jobs.h"
#include "logger.h"
#include "time_util.h"

// Who owns what. ServiceMode owns every handle it puts on the loop (the
// SIGUSR1 watch, the file watch, the watchdog timer and the logger's
// watches) and is destroyed after the scheduler; their callbacks only
// record a request or send one datagram, and the scheduler's own turn acts
// on a reload. Nothing here throws into libuv: the handles' wrappers catch,
// and a file that cannot be watched is a warning, not a failure.
//
// The console descriptors the logger waits on are shared with whoever
// started us, and libuv puts every descriptor it polls into non-blocking
// mode, which would change that shared file description under the shell
// or the commands a script starts. So they are watched through an epoll
// instance of our own, which the loop polls instead: epoll_ctl leaves the
// descriptions as they are.

namespace {

using namespace std::chrono_literals;

// While a pending console descriptor cannot be watched (no epoll instance,
// or one that refuses it), its lines are tried again this often.
constexpr std::chrono::milliseconds kUnwatchedRetry = 100ms;

std::chrono::milliseconds until(timeutil::TimePoint at) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(
      at - timeutil::TimePoint(std::chrono::system_clock::now()));
  return std::max(left, 0ms);
}

}  // namespace

// Writes the logger's pending output when it can go: a stalled console
// reader takes lines again, or the log file's retry time comes. Armed just
// before the loop waits and only while the logger has something pending,
// so that an idle loop is never woken for it.
class ServiceMode::LoggerService {
 public:
  LoggerService(EventLoop& loop, Logger& logger)
      : logger_(logger),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)),
        retry_(loop, [this] { logger_.service(); }),
        beforeWait_(loop, [this] { arm(); }) {
    if (epoll_ >= 0) {
      writable_ = std::make_unique<FdWatch>(loop, epoll_,
                                            [this](int) { logger_.service(); });
    }
  }

  ~LoggerService() {
    // The watch leaves the loop's epoll set at once; then ours may go.
    writable_.reset();
    if (epoll_ >= 0) ::close(epoll_);
  }

  LoggerService(const LoggerService&) = delete;
  LoggerService& operator=(const LoggerService&) = delete;

 private:
  void arm() {
    if (!logger_.needsService()) {
      if (armed_) disarm();
      return;
    }
    armed_ = true;
    const std::vector<int> fds = logger_.serviceFds();
    for (auto it = registered_.begin(); it != registered_.end();) {
      if (std::find(fds.begin(), fds.end(), *it) == fds.end()) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, *it, nullptr);
        it = registered_.erase(it);
      } else {
        ++it;
      }
    }
    bool unwatched = false;
    for (const int fd : fds) {
      if (std::find(registered_.begin(), registered_.end(), fd) !=
          registered_.end()) {
        continue;
      }
      epoll_event event{};
      event.events = EPOLLOUT;
      event.data.fd = fd;
      if (epoll_ >= 0 && ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0) {
        registered_.push_back(fd);
      } else {
        unwatched = true;
      }
    }
    if (writable_) {
      if (registered_.empty()) {
        writable_->stop();
      } else {
        writable_->start(FdWatch::kReadable);
      }
    }
    std::optional<std::chrono::milliseconds> delay;
    if (const auto at = logger_.nextServiceTime()) delay = until(*at);
    if (unwatched)
      delay = std::min(delay.value_or(kUnwatchedRetry), kUnwatchedRetry);
    if (delay) {
      retry_.start(*delay);
    } else {
      retry_.stop();
    }
  }

  void disarm() {
    for (const int fd : registered_) {
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    }
    registered_.clear();
    if (writable_) writable_->stop();
    retry_.stop();
    armed_ = false;
  }

  Logger& logger_;
  int epoll_;                    // ours; the console descriptors in it are not
  std::vector<int> registered_;  // in epoll_, watched for POLLOUT
  bool armed_ = false;
  LoopTimer retry_;
  std::unique_ptr<FdWatch> writable_;  // epoll_ readable: one is writable
  BeforeWait beforeWait_;
};

ServiceMode::ServiceMode(EventLoop& loop, CronJobs& jobs, Logger& logger,
                         bool watch)
    : loop_(loop), jobs_(jobs), logger_(logger), notifier_(logger) {
  reloadSignal_ = std::make_unique<SignalWatch>(
      loop_, SIGUSR1, [this] { requestReload("SIGUSR1"); });
  if (!watch) return;
  fileWatch_ = std::make_unique<FileWatch>(loop_, jobs_.filePath(), [this] {
    requestReload("the jobs file changed");
  });
  try {
    fileWatch_->start();
  } catch (const std::exception& e) {
    fileWatch_.reset();
    logger_.warn(std::string(e.what()) +
                 "; the jobs file is reloaded on SIGUSR1 only");
  }
}

ServiceMode::~ServiceMode() = default;

void ServiceMode::run(Scheduler& scheduler) {
  scheduler_ = &scheduler;
  scheduler.setListener(this);
  loggerService_ = std::make_unique<LoggerService>(loop_, logger_);
  if (const auto interval = notifier_.watchdogInterval()) {
    watchdog_ =
        std::make_unique<LoopTimer>(loop_, [this] { notifier_.watchdog(); });
    watchdog_->start(*interval, *interval);
  }
  if (reloadPending_) {
    reloadPending_ = false;
    scheduler.requestReload();
  }
  scheduler.run();
  watchdog_.reset();
  scheduler.setListener(nullptr);
  scheduler_ = nullptr;
}

void ServiceMode::requestReload(std::string_view why) {
  logger_.debug("Reload requested: " + std::string(why));
  if (scheduler_ != nullptr) {
    scheduler_->requestReload();
  } else {
    reloadPending_ = true;
  }
}

void ServiceMode::running() {
  notifier_.ready("Scheduler running with " + std::to_string(jobs_.size()) +
                  " job(s)");
}

void ServiceMode::reloading() { notifier_.reloading(); }

// READY=1 follows a failed reload too: the service goes on with the jobs it
// had, and the manager must leave its reloading state.
void ServiceMode::reloaded(std::string_view line) { notifier_.ready(line); }

void ServiceMode::stopping() { notifier_.stopping(); }
