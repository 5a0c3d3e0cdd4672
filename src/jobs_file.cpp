// Reading the jobs file: the streaming parse and the checks of each entry.
#include "jobs_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <istream>
#include <new>
#include <optional>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "text_index.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The smallest entry that makes a job, in bytes:
// {"name":"x","cron":"* * * * * *","script":"x"}
constexpr std::size_t kMinEntryBytes = 46;

// Reads a descriptor for the JSON parser, 64 KiB at a time. A failed read
// ends the input early and is remembered, so that the caller reports the
// read rather than the truncated text the parser saw.
class DescriptorBuffer : public std::streambuf {
 public:
  explicit DescriptorBuffer(int fd) : fd_(fd) {}
  bool failed() const { return failed_; }

 protected:
  int_type underflow() override {
    for (;;) {
      const ssize_t count = ::read(fd_, buffer_, sizeof buffer_);
      if (count > 0) {
        setg(buffer_, buffer_, buffer_ + count);
        return traits_type::to_int_type(buffer_[0]);
      }
      if (count < 0 && errno == EINTR) continue;
      failed_ = count < 0;
      return traits_type::eof();
    }
  }

 private:
  int fd_;
  bool failed_ = false;
  char buffer_[65536];
};

// "a string", "null", "an object": a JSON value's type inside a sentence.
std::string typePhrase(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::object:
      return "an object";
    case json::value_t::array:
      return "an array";
    case json::value_t::string:
      return "a string";
    case json::value_t::boolean:
      return "a boolean";
    default:
      return "a number";
  }
}

// An entry that makes no job, and the member at fault when one is: what
// --validate reports beside the message.
class EntryError : public std::invalid_argument {
 public:
  EntryError(std::optional<std::string> member, const std::string& message)
      : std::invalid_argument(message), member_(std::move(member)) {}
  const std::optional<std::string>& member() const { return member_; }

 private:
  std::optional<std::string> member_;
};

[[noreturn]] void fail(std::optional<std::string> member,
                       const std::string& message) {
  throw EntryError(std::move(member), message);
}

// The members of one entry that tickwork knows, taken from a document tree
// or from the streaming reader of the jobs file; both build their jobs
// through jobFromFields, so the checks and messages are the same.
struct EntryFields {
  bool isObject = false;
  std::optional<json> name;
  std::optional<json> cron;
  std::optional<json> script;
  std::optional<json> enabled;
  std::optional<json> timeout;
  std::optional<json> timezone;
  std::optional<json> catchUp;
  std::optional<json> retry;  // an object's scalar members are kept
  std::optional<json> onFailure;
  std::optional<json> env;  // an object, whose members are kept too
  std::optional<json> cwd;
  std::vector<std::string> unknownMembers;  // sorted, each once

  /// Where the value of member `key` goes; null for a member no version of
  /// tickwork knows. A repeated key overwrites, as in a document tree.
  std::optional<json>* slot(std::string_view key) {
    if (key == "name") return &name;
    if (key == "cron") return &cron;
    if (key == "script") return &script;
    if (key == "enabled") return &enabled;
    if (key == "timeout") return &timeout;
    if (key == "timezone") return &timezone;
    if (key == "catchUp") return &catchUp;
    if (key == "retry") return &retry;
    if (key == "onFailure") return &onFailure;
    if (key == "env") return &env;
    if (key == "cwd") return &cwd;
    return nullptr;
  }
};

EntryFields fieldsOf(const json& entry) {
  EntryFields fields;
  fields.isObject = entry.is_object();
  if (!fields.isObject) return fields;
  // The tree keeps its members sorted by key, each once.
  for (const auto& [key, value] : entry.items()) {
    if (std::optional<json>* slot = fields.slot(key)) {
      *slot = value;
    } else {
      fields.unknownMembers.push_back(key);
    }
  }
  return fields;
}

// What the entries of one load share, by the text that names it: a file of
// 100,000 jobs usually holds a handful of cron texts, scripts and zones, and
// its jobs share one copy of each and one parse. At most kMaxShared texts
// of each kind are remembered, so that a file of distinct texts does not
// also pay for a map that shares nothing.
constexpr std::size_t kMaxShared = 4096;

struct ParsedCron {
  Shared<std::string> text;
  Shared<cron::cronexpr> expression;
  std::optional<std::string> error;  // the parser's message
};

ParsedCron parseCron(std::string&& text) {
  Shared<std::string> shared(std::move(text));
  try {
    return {shared, cron::make_cron(*shared), std::nullopt};
  } catch (const std::exception& e) {
    return {shared, Shared<cron::cronexpr>(), e.what()};
  }
}

struct NamedZone {
  Shared<std::string> name;
  std::optional<cron::time_zone> zone;  // nullopt: no zone of that name
};

// The text each value is found by; it lives as long as the value, wherever
// the value is moved.
struct TextOf {
  std::string_view operator()(const ParsedCron& cron) const {
    return *cron.text;
  }
  std::string_view operator()(const Shared<fs::path>& path) const {
    return path->native();
  }
  std::string_view operator()(const NamedZone& zone) const {
    return *zone.name;
  }
  std::string_view operator()(const Job& job) const { return job.name; }
};

template <typename Value>
class SharedByText {
 public:
  SharedByText() = default;
  SharedByText(const SharedByText&) = delete;  // the index refers to values_
  SharedByText& operator=(const SharedByText&) = delete;

  /// The value for `text`: the one remembered, or make(std::move(text)).
  /// Valid until the next call.
  template <typename Make>
  const Value& get(std::string&& text, Make&& make) {
    if (const std::size_t found = index_.find(text);
        found != TextIndex<Value, TextOf>::kNone) {
      return values_[found];
    }
    if (values_.size() >= kMaxShared) {
      spare_ = make(std::move(text));
      return spare_;
    }
    values_.push_back(make(std::move(text)));
    index_.add(values_.size() - 1);
    return values_.back();
  }

 private:
  std::vector<Value> values_;
  TextIndex<Value, TextOf> index_{values_};
  Value spare_;  // the value of a text that is not remembered
};

struct ParseCache {
  SharedByText<ParsedCron> crons;
  SharedByText<Shared<fs::path>> scripts;
  SharedByText<NamedZone> zones;
};

// A number as written, anything else by its type: the streaming reader
// keeps only the type of a container.
std::string shownValue(const json& value) {
  return value.is_number() ? value.dump() : typePhrase(value);
}

// The "retry" member: {"count": N, "delay": SECONDS, "backoff": FACTOR}.
template <typename Prefix>
RetryPolicy retryFrom(const json& value, const Prefix& prefix) {
  if (!value.is_object()) {
    fail("retry",
         prefix() + "must have an object as 'retry', not " + typePhrase(value));
  }
  for (const auto& [key, member] : value.items()) {
    if (key != "count" && key != "delay" && key != "backoff") {
      fail("retry", prefix() + "has an unknown 'retry' member '" + key + "'");
    }
  }
  RetryPolicy retry;
  const auto count = value.find("count");
  if (count == value.end() || !count->is_number_integer() ||
      count->get<std::int64_t>() < 1 || count->get<std::int64_t>() > 100) {
    fail("retry",
         prefix() + "must have a 'retry' count of 1 to 100, not " +
             (count == value.end() ? std::string("none") : shownValue(*count)));
  }
  retry.count = static_cast<std::uint32_t>(count->get<std::int64_t>());
  const auto delay = value.find("delay");
  if (delay == value.end() || !delay->is_number() ||
      !(delay->get<double>() > 0.0)) {
    fail("retry",
         prefix() + "must have a 'retry' delay of more than 0 seconds, not " +
             (delay == value.end() ? std::string("none") : shownValue(*delay)));
  }
  retry.delaySeconds = delay->get<double>();
  if (const auto backoff = value.find("backoff"); backoff != value.end()) {
    if (!backoff->is_number() || !(backoff->get<double>() >= 1.0)) {
      fail("retry", prefix() +
                        "must have a 'retry' backoff of at least 1, not " +
                        shownValue(*backoff));
    }
    retry.backoff = backoff->get<double>();
  }
  return retry;
}

// Built only for a message: most entries are valid.
std::string jobPrefix(const Job& job) { return "Job '" + job.name + "' "; }

// "env": an object of strings, each a variable that the environment of a
// command can hold (a name without "=", no NUL anywhere).
void readEnvironment(const json& value, Job& job) {
  const auto prefix = [&job] { return jobPrefix(job); };
  if (!value.is_object()) {
    fail("env", prefix() + "must have an object of strings as 'env', not " +
                    typePhrase(value));
  }
  auto env = std::make_shared<CommandEnvironment>();
  env->reserve(value.size());
  // The tree keeps the names sorted, each once.
  for (const auto& [name, text] : value.items()) {
    if (name.empty() ||
        name.find_first_of(std::string_view("=\0", 2)) != std::string::npos) {
      fail("env",
           prefix() + "has an invalid variable name '" + name + "' in 'env'");
    }
    if (!text.is_string()) {
      fail("env", prefix() + "must have a string as the value of '" + name +
                      "' in 'env', not " + typePhrase(text));
    }
    const std::string& content = text.get_ref<const std::string&>();
    if (content.find('\0') != std::string::npos) {
      fail("env", prefix() + "has a NUL character in the value of '" + name +
                      "' in 'env'");
    }
    env->emplace_back(name, content);
  }
  job.env = std::move(env);
}

// The members an entry may leave out, each checked when it is there.
void readOptionalMembers(EntryFields& fields, ParseCache& cache, Job& job) {
  const auto prefix = [&job] { return jobPrefix(job); };
  if (fields.enabled) {
    if (!fields.enabled->is_boolean()) {
      fail("enabled", prefix() + "must have true or false as 'enabled', not " +
                          typePhrase(*fields.enabled));
    }
    job.enabled = fields.enabled->get<bool>();
  }
  if (fields.timeout) {
    if (!fields.timeout->is_number()) {
      fail("timeout", prefix() +
                          "must have a number of seconds as 'timeout', not " +
                          typePhrase(*fields.timeout));
    }
    // The parser refuses numbers too large for a double, so this is finite.
    const double seconds = fields.timeout->get<double>();
    if (!(seconds > 0.0)) {
      fail("timeout", prefix() +
                          "must have a 'timeout' of more than 0 seconds, not " +
                          fields.timeout->dump());
    }
    job.timeout = seconds;
  }
  if (fields.timezone) {
    if (!fields.timezone->is_string()) {
      fail("timezone", prefix() + "must have a zone name as 'timezone', not " +
                           typePhrase(*fields.timezone));
    }
    const NamedZone& named = cache.zones.get(
        std::move(fields.timezone->get_ref<std::string&>()),
        [](std::string&& name) {
          const std::optional<cron::time_zone> zone = cron::load_zone(name);
          return NamedZone{std::move(name), zone};
        });
    job.timezone = named.name;
    if (!named.zone) {
      fail("timezone",
           prefix() + "has an unknown time zone '" + *job.timezone + "'");
    }
    job.zone = *named.zone;
  }
  if (fields.catchUp) {
    if (fields.catchUp->is_number()) {
      const double seconds = fields.catchUp->get<double>();
      if (!(seconds > 0.0)) {
        fail("catchUp", prefix() +
                            "must have a 'catchUp' deadline of more than 0 "
                            "seconds, not " +
                            fields.catchUp->dump());
      }
      job.catchUp = true;
      job.catchUpDeadline = seconds;
    } else if (fields.catchUp->is_boolean()) {
      job.catchUp = fields.catchUp->get<bool>();
    } else {
      fail("catchUp", prefix() +
                          "must have true, false or a number of seconds as "
                          "'catchUp', not " +
                          typePhrase(*fields.catchUp));
    }
  }
  if (fields.retry) job.retry = retryFrom(*fields.retry, prefix);
  if (fields.onFailure) {
    if (!fields.onFailure->is_string() ||
        fields.onFailure->get_ref<const std::string&>().empty()) {
      fail("onFailure",
           prefix() + "must have a job name as 'onFailure', not " +
               (fields.onFailure->is_string() ? std::string("an empty string")
                                              : typePhrase(*fields.onFailure)));
    }
    job.onFailure = std::move(fields.onFailure->get_ref<std::string&>());
  }
  if (fields.env) readEnvironment(*fields.env, job);
  if (fields.cwd) {
    if (!fields.cwd->is_string()) {
      fail("cwd", prefix() + "must have a folder as 'cwd', not " +
                      typePhrase(*fields.cwd));
    }
    const std::string& folder = fields.cwd->get_ref<const std::string&>();
    if (folder.empty()) fail("cwd", prefix() + "has an empty 'cwd' path");
    if (folder.find('\0') != std::string::npos) {
      fail("cwd", prefix() + "has a NUL character in 'cwd'");
    }
    job.cwd = Shared<fs::path>(folder);
  }
}

// The checks of one entry, in the order that decides which fault of
// several is reported.
Job jobFromFields(EntryFields&& fields, ParseCache& cache) {
  if (!fields.isObject) {
    fail(std::nullopt, "Job entry must be a JSON object");
  }
  if (!fields.name || !fields.name->is_string()) {
    fail("name", "Job is missing a 'name' string");
  }
  Job job;
  job.name = std::move(fields.name->get_ref<std::string&>());
  if (job.name.empty()) {
    fail("name", "Job 'name' must not be empty");
  }
  // Not quoted: the warning would carry the whole of it.
  if (job.name.size() > kMaxJobNameBytes) {
    fail("name", "Job 'name' must be at most " +
                     std::to_string(kMaxJobNameBytes) + " bytes, not " +
                     std::to_string(job.name.size()));
  }
  const auto prefix = [&job] { return jobPrefix(job); };
  if (!fields.cron || !fields.cron->is_string()) {
    fail("cron", prefix() + "is missing a 'cron' string");
  }
  if (!fields.script || !fields.script->is_string()) {
    fail("script", prefix() + "is missing a 'script' string");
  }
  // A cron text that does not parse is reported last, after the checks of
  // the other members.
  const ParsedCron& cron = cache.crons.get(
      std::move(fields.cron->get_ref<std::string&>()),
      [](std::string&& text) { return parseCron(std::move(text)); });
  job.cronText = cron.text;
  job.script = cache.scripts.get(
      std::move(fields.script->get_ref<std::string&>()),
      [](std::string&& text) { return Shared<fs::path>(std::move(text)); });
  if (job.script->empty()) {
    fail("script", prefix() + "has an empty 'script' path");
  }
  readOptionalMembers(fields, cache, job);
  if (cron.error) {
    fail("cron", prefix() + "has an invalid cron expression '" + *job.cronText +
                     "': " + *cron.error);
  }
  job.expression = cron.expression;
  return job;
}

// The outcome of reading the entries, before it replaces the store's jobs.
struct LoadedEntries {
  std::vector<Job> jobs;  // valid, unique names, not yet scheduled
  // Each warning with the number of jobs accepted before its entry.
  std::vector<std::pair<std::size_t, EntryProblem>> warnings;
  std::size_t entries = 0;             // entries read
  std::size_t skipped = 0;             // entries that made no job
  TextIndex<Job, TextOf> names{jobs};  // refers to `jobs`: not copied or moved
  ParseCache cache;

  LoadedEntries() = default;
  LoadedEntries(const LoadedEntries&) = delete;
  LoadedEntries& operator=(const LoadedEntries&) = delete;

  /// Validates one entry and keeps the job or the reason it was skipped.
  void add(EntryFields&& fields);
  /// Forgets every entry read so far.
  void clear() {
    jobs.clear();
    warnings.clear();
    entries = 0;
    skipped = 0;
    names.clear();
  }
};

void LoadedEntries::add(EntryFields&& fields) {
  const std::size_t entry = entries++;
  std::optional<std::string> name;
  if (fields.name && fields.name->is_string() &&
      !fields.name->get_ref<const std::string&>().empty()) {
    name = fields.name->get_ref<const std::string&>();
  }
  // Messages wait until the whole file has been read: a file that turns
  // out broken further on logs nothing but its own error.
  const auto defer = [&](std::optional<std::string> member, std::string message,
                         bool skips) {
    warnings.emplace_back(jobs.size(),
                          EntryProblem{.entry = entry,
                                       .job = name,
                                       .member = std::move(member),
                                       .message = std::move(message),
                                       .skipped = skips});
  };
  // Members no version of tickwork knows are named, since a misspelt one
  // would otherwise be ignored in silence. Without a name there is nobody
  // to name, and the entry is skipped anyway.
  if (name) {
    for (std::string& member : fields.unknownMembers) {
      std::string message =
          "Job '" + *name + "': unknown member '" + member + "'";
      defer(std::move(member), std::move(message), false);
    }
  }
  try {
    Job job = jobFromFields(std::move(fields), cache);
    if (names.find(job.name) != TextIndex<Job, TextOf>::kNone) {
      defer("name", "Skipping duplicate job '" + job.name + "'", true);
      ++skipped;
      return;
    }
    jobs.push_back(std::move(job));
    names.add(jobs.size() - 1);
  } catch (const EntryError& e) {
    defer(e.member(), std::string("Skipping invalid job: ") + e.what(), true);
    ++skipped;
  } catch (const std::exception& e) {
    defer(std::nullopt, std::string("Skipping invalid job: ") + e.what(), true);
    ++skipped;
  }
}

// Reads the jobs file as a stream of parser events, one entry at a time,
// without building a document tree of the whole file. What it accepts and
// rejects, and every message, are those of a tree: the last of repeated
// keys counts, text after the first value is not read, and entries are
// judged only by their known members, whose values are kept (a container
// value only by its type) and handed to the same checks.
class JobsFileReader : public nlohmann::json_sax<json> {
 public:
  explicit JobsFileReader(LoadedEntries& loaded) : loaded_(loaded) {}

  /// Whether the top value was an object whose (last) "jobs" member was an
  /// array; meaningful once the parse succeeded.
  bool hasJobsArray() const { return topIsObject_ && jobsIsArray_; }
  /// The parser's message for the first error.
  const std::string& error() const { return error_; }

  bool null() override {
    return value([] { return json(); });
  }
  bool boolean(bool v) override {
    return value([v] { return json(v); });
  }
  bool number_integer(number_integer_t v) override {
    return value([v] { return json(v); });
  }
  bool number_unsigned(number_unsigned_t v) override {
    return value([v] { return json(v); });
  }
  bool number_float(number_float_t v, const string_t& /*text*/) override {
    return value([v] { return json(v); });
  }
  bool string(string_t& v) override {
    return value([&v] { return json(std::move(v)); });
  }
  bool binary(binary_t& /*v*/) override {
    return value([] { return json(); });
  }
  bool start_object(std::size_t /*elements*/) override { return open(true); }
  bool start_array(std::size_t /*elements*/) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (depth_ == kTopDepth && topIsObject_) {
      jobsKey_ = name == "jobs";
      if (jobsKey_) {
        // A later "jobs" member replaces an earlier one, as in a tree.
        loaded_.clear();
        jobsIsArray_ = false;
      }
    } else if (depth_ == kEntryDepth && inEntry_) {
      slot_ = fields_.slot(name);
      if (slot_ == nullptr) fields_.unknownMembers.push_back(std::move(name));
    } else if (depth_ == kMemberDepth && inMember_) {
      memberKey_ = std::move(name);
    }
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

 private:
  // Depths while inside: the top object, the "jobs" array, one entry.
  static constexpr int kTopDepth = 1;
  static constexpr int kArrayDepth = 2;
  static constexpr int kEntryDepth = 3;
  // Inside an object member of an entry ("retry"), whose scalars count.
  static constexpr int kMemberDepth = 4;

  // A scalar; `make` builds its value, only when a known member keeps it.
  template <typename Make>
  bool value(Make&& make) {
    if (depth_ == kArrayDepth && inJobs_) {
      loaded_.add(EntryFields{});  // not an object
    } else if (depth_ == kEntryDepth && inEntry_ && slot_ != nullptr) {
      *slot_ = make();
    } else if (depth_ == kMemberDepth && inMember_) {
      (**slot_)[memberKey_] = make();
    }
    return true;
  }

  bool open(bool object) {
    if (depth_ == 0) {
      topIsObject_ = object;
    } else if (depth_ == kTopDepth && jobsKey_ && !object) {
      inJobs_ = true;
      jobsIsArray_ = true;
    } else if (depth_ == kArrayDepth && inJobs_) {
      if (object) {
        fields_ = EntryFields{};
        fields_.isObject = true;
        inEntry_ = true;
      } else {
        loaded_.add(EntryFields{});  // not an object
      }
    } else if (depth_ == kEntryDepth && inEntry_ && slot_ != nullptr) {
      // Only the type of a container value matters to the checks, but for
      // the members of an object member, which the checks read.
      *slot_ = json(object ? json::value_t::object : json::value_t::array);
      inMember_ = object;
    } else if (depth_ == kMemberDepth && inMember_) {
      (**slot_)[memberKey_] =
          json(object ? json::value_t::object : json::value_t::array);
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == kEntryDepth && inMember_) {
      inMember_ = false;
    } else if (depth_ == kArrayDepth && inEntry_) {
      inEntry_ = false;
      slot_ = nullptr;
      // A tree holds each key once, in order.
      std::vector<std::string>& unknown = fields_.unknownMembers;
      std::sort(unknown.begin(), unknown.end());
      unknown.erase(std::unique(unknown.begin(), unknown.end()), unknown.end());
      loaded_.add(std::move(fields_));
    } else if (depth_ == kTopDepth && inJobs_) {
      inJobs_ = false;
    }
    return true;
  }

  LoadedEntries& loaded_;
  int depth_ = 0;  // containers open
  bool topIsObject_ = false;
  bool jobsKey_ = false;  // the member being read at the top is "jobs"
  bool jobsIsArray_ = false;
  bool inJobs_ = false;   // inside the "jobs" array
  bool inEntry_ = false;  // inside an entry object of that array
  EntryFields fields_;
  std::optional<json>* slot_ = nullptr;  // where the member's value goes
  bool inMember_ = false;                // inside the object value of *slot_
  std::string memberKey_;                // the key read last inside it
  std::string error_;
};

}  // namespace

namespace jobsfile {

Job jobFromEntry(const json& entry) {
  ParseCache cache;
  return jobFromFields(fieldsOf(entry), cache);
}

Entries read(int fd, std::size_t size, const std::string& pathText) {
  LoadedEntries loaded;
  // Room for as many jobs as the file can hold, so that the list is never
  // moved while it fills: the smallest entry that makes a job is 46 bytes.
  // Pages of the room that no job uses are never touched and take no
  // memory.
  try {
    loaded.jobs.reserve(size / kMinEntryBytes + 1);
  } catch (const std::bad_alloc&) {
    // An address-space limit too tight for the room: grow as jobs come.
  }
  DescriptorBuffer buffer(fd);
  std::istream in(&buffer);
  JobsFileReader reader(loaded);
  // Not strict: the text after the first value is not read.
  if (!json::sax_parse(in, &reader, json::input_format_t::json, false)) {
    if (buffer.failed()) {
      throw std::runtime_error("Failed to read jobs file: " + pathText);
    }
    throw std::runtime_error("Invalid JSON in " + pathText + ": " +
                             reader.error());
  }
  if (!reader.hasJobsArray()) {
    throw std::runtime_error("Jobs file must contain a 'jobs' array: " +
                             pathText);
  }
  return {std::move(loaded.jobs), std::move(loaded.warnings), loaded.skipped};
}

}  // namespace jobsfile
