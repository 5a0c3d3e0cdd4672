// What the HTTP endpoint answers: /metrics, /health, /ready, the status
// page and its JSON documents, all read-only, built on the HTTP thread from
// the board's snapshots and from a read-only ledger connection of its own.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http_server.h"
#include "ledger.h"

class StatusBoard;

class StatusEndpoint {
 public:
  /// A loop that has not turned for this long is reported unhealthy.
  static constexpr std::chrono::milliseconds kLoopStallLimit{5000};

  /// `ledger`: the run ledger to read history and hosts from, opened read
  /// only on first use; nothing without a ledger. `board` must outlive the
  /// endpoint.
  StatusEndpoint(StatusBoard& board, std::optional<LedgerOptions> ledger,
                 std::string version);
  ~StatusEndpoint();
  StatusEndpoint(const StatusEndpoint&) = delete;
  StatusEndpoint& operator=(const StatusEndpoint&) = delete;

  /// On the HTTP thread.
  HttpResponse handle(const HttpRequest& request);

 private:
  HttpResponse metrics();
  HttpResponse health();
  HttpResponse ready();
  HttpResponse jobs();
  HttpResponse history(const HttpRequest& request);
  HttpResponse hosts();
  /// The ledger for reading, opened now if need be; throws its error.
  Ledger& reader();

  StatusBoard& board_;
  std::optional<LedgerOptions> ledgerOptions_;
  LedgerOptions self_;  // this process's host name and pid
  std::string version_;
  std::unique_ptr<Ledger> reader_;
};
