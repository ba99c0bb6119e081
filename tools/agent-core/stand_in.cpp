/*
 * Plays the agent core on two local sockets, one for the plug-in's calls and one for deciphering
 * the host list. Start() reads the hosts, opens both listeners and starts an accept thread for
 * each, which in turn gives every accepted connection its own thread. Such a session receives a
 * request, records it, has Handle() build the answer, waits out the configured delay and writes.
 * Sessions run in parallel, so the counters, the faults, the kind labels and the record file are
 * used under mu_. Stop() wakes all threads through one pipe per server and joins them before the
 * record file is closed.
 */
#include "stand_in.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <fstream>
#include <list>
#include <memory>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "agent/http.h"
#include "json/reader.h"
#include "json/writer.h"

namespace vmwp::agentcore {
namespace {
constexpr std::string_view kCipherPrefix = "AC1:";
// Limits both the wait for a request and the writing of an answer.
constexpr auto kReadTimeout = std::chrono::seconds(30);
}  // namespace

// Writes two lowercase hex digits per byte after the prefix: "Az" is 0x41 0x7a and becomes
// "AC1:417a". Decipher() reverses it.
std::string Encipher(std::string_view clear) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(kCipherPrefix);
  // Unsigned, because a negative char would make the shifted index into kHex negative for bytes
  // above 127.
  for (unsigned char c : clear) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

Result<std::string> Decipher(std::string_view text) {
  // The prefix has four characters, so the whole text is even exactly when its hex part is:
  // "AC1:4" is refused, while "AC1:" alone gives an empty string.
  if (text.substr(0, kCipherPrefix.size()) != kCipherPrefix || text.size() % 2 != 0) {
    return MakeError("not enciphered by this agent core");
  }
  text.remove_prefix(kCipherPrefix.size());
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    // Uppercase hex is refused too, since Encipher() does not write it.
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return MakeError("not enciphered by this agent core");
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// A path is returned untouched without looking at `paths`, so the caller needs a configuration
// only for a name.
Result<std::string> ResolveRoute(std::string_view route, const config::PluginPath& paths) {
  if (route.starts_with('/')) return std::string(route);
  using agent::RouteKey;
  // The member names of the configuration's "pluginPath".
  static const std::pair<std::string_view, RouteKey> kNames[] = {
      {"hosts", RouteKey::Hosts},
      {"shutdown", RouteKey::Shutdown},
      {"performance", RouteKey::Performance},
      {"host_services", RouteKey::HostServices},
      {"events", RouteKey::Events},
      {"datastores", RouteKey::Datastores},
      {"sensors", RouteKey::Sensors},
      {"reloadConfig", RouteKey::ReloadConfig},
      {"validateConnection", RouteKey::ValidateConnection},
      {"asset", RouteKey::Asset},
      {"systemstate", RouteKey::Systemstate},
      {"hostsInventory", RouteKey::HostsInventory},
      {"relations", RouteKey::Relations},
      {"hostsPerformance", RouteKey::HostsPerformance},
      {"action", RouteKey::Action},
      {"hostsUpdate", RouteKey::HostsUpdate},
      {"performanceCounter", RouteKey::GenericPerf},
  };
  for (const auto& [name, key] : kNames) {
    if (name != route) continue;
    const std::string& path = agent::RoutePath(paths, key);
    if (path.empty())
      return MakeError(fmt::format("route {} has no path in the configuration", route));
    return path;
  }
  return MakeError(fmt::format("unknown route {}: give a path (/...) or a pluginPath name", route));
}

// Entries are split at blanks, commas, tabs and newlines; a repeated kind keeps its last status.
// One bad entry rejects the whole text, and empty text gives an empty map, which is how
// SetFaults() clears the faults.
Result<std::map<std::string, int>> ParseFaults(std::string_view text) {
  std::map<std::string, int> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Without a further separator the search gives npos, which min() cuts to the text's length;
    // `pos` then passes the end and the loop stops.
    const std::size_t end = std::min(text.find_first_of(" ,\n\t", pos), text.size());
    const std::string_view entry = text.substr(pos, end - pos);
    pos = end + 1;
    if (entry.empty()) continue;
    const auto eq = entry.find('=');
    int status = 0;
    const char* first = entry.data() + eq + 1;
    const char* last = entry.data() + entry.size();
    // The number must fill the rest of the entry, so "data=5x" fails. For "data=" or a number too
    // large for int, `status` stays 0 and the range check refuses it.
    if (eq == 0 || eq == std::string_view::npos ||
        std::from_chars(first, last, status).ptr != last || status < 100 || status > 599) {
      return MakeError("want KIND=STATUS, got " + std::string(entry));
    }
    out[std::string(entry.substr(0, eq))] = status;
  }
  return out;
}

// Held by unique_ptr, so the pointer given to the accept thread stays valid while servers_ grows.
// `thread` comes last so that it is destroyed, and thereby joined, before the descriptors it polls
// are closed.
struct StandIn::Server {
  std::string name;
  agent::UniqueFd listener;
  agent::UniqueFd wake_read, wake_write;
  std::jthread thread;
};

StandIn::StandIn(Options options) : options_(std::move(options)), faults_(options_.faults) {}
StandIn::~StandIn() { Stop(); }

Error StandIn::Start() {
  std::ifstream in(options_.hosts_file);
  if (!in) return MakeError("cannot read host list " + options_.hosts_file);
  std::stringstream ss;
  ss << in.rdbuf();
  clear_hosts_ = ss.str();
  // The address table is fixed here: a host list edited later is served to the plug-in but does
  // not change how targets are named.
  kinds_.emplace(AgentPaths{options_.data_path, options_.heartbeat_path, options_.registration_path,
                            options_.webfunction_path},
                 options_.broker, clear_hosts_);
  if (!options_.record_file.empty()) {
    record_ = std::fopen(options_.record_file.c_str(), "a");
    if (record_ == nullptr) return MakeError("cannot open record file " + options_.record_file);
  }
  // The directory and the socket name are simply joined, so decipher_dir must end with a slash.
  const std::pair<std::string, std::string> sockets[] = {
      {"core", options_.plugin_to_core},
      {"decipher", options_.decipher_dir + "decipher-service-channel"}};
  for (const auto& [name, path] : sockets) {
    auto l = agent::ListenPipe(path);
    if (!l) return l.error();
    auto s = std::make_unique<Server>();
    s->name = name;
    s->listener = std::move(*l);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return MakeError("pipe failed");
    s->wake_read.Reset(fds[0]);
    s->wake_write.Reset(fds[1]);
    servers_.push_back(std::move(s));
  }
  // Threads start only once both listeners and pipes exist, so a failure above returns with none
  // running.
  for (auto& s : servers_) {
    Server* raw = s.get();
    raw->thread = std::jthread([this, raw](std::stop_token st) { AcceptLoop(st, *raw); });
  }
  return nullptr;
}

// Can be called again, as the destructor does after an explicit call: by then servers_ is empty
// and record_ is null.
void StandIn::Stop() {
  // All servers are woken before any is joined. The accept loop polls this byte without reading
  // it, so the pipe stays readable for the sessions sharing it.
  for (auto& s : servers_) {
    if (s->wake_write.valid()) {
      char b = 1;
      (void)!::write(s->wake_write.get(), &b, 1);
    }
  }
  // Joining an accept thread also waits for its sessions, which may still be writing to the record
  // file closed below. mu_ is not held yet, because Record() needs it to finish.
  for (auto& s : servers_) {
    if (s->thread.joinable()) s->thread.join();
  }
  servers_.clear();
  std::lock_guard lock(mu_);
  if (record_ != nullptr) {
    std::fclose(record_);
    record_ = nullptr;
  }
}

void StandIn::AcceptLoop(std::stop_token st, Server& server) {
  // Finished sessions are joined at the next accept, so a long run keeps no ended threads.
  struct Session {
    // Shared by the list entry and the thread, so the flag exists for whichever of them lasts
    // longer.
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread;
  };
  std::list<Session> sessions;
  for (;;) {
    pollfd fds[2] = {{server.listener.get(), POLLIN, 0}, {server.wake_read.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Tested before the listener, so stopping wins over a connection that is already waiting.
    if (fds[1].revents != 0) break;
    agent::UniqueFd fd(::accept4(server.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.valid()) continue;
    if (Error err = agent::CheckPeerCredentials(fd.get())) {
      std::fprintf(stderr, "agent-core: refused connection: %s\n", ErrorText(err).c_str());
      continue;
    }
    // Erasing an entry joins its thread. Only entries whose flag is set are taken, so the accept
    // loop is not held up by a session still serving.
    sessions.remove_if([](const Session& done) { return done.done->load(); });
    Session& session = sessions.emplace_back();
    session.thread =
        std::jthread([this, fd = std::move(fd), name = server.name, wake = server.wake_read.get(),
                      done = session.done](std::stop_token s) mutable {
          struct MarkDone {
            std::atomic<bool>& done;
            ~MarkDone() { done.store(true); }
          } mark{*done};
          // Declared after `mark`, so the connection is destroyed before the session is flagged as
          // done.
          agent::Connection conn(std::move(fd), wake);
          for (;;) {
            auto in = agent::ReceiveRequest(conn, kReadTimeout);
            if (!in || !*in) return;
            // Recorded before it is answered, so a request met with a fault counts as well, and a
            // fetch's transaction is known before the plug-in can send data under it. Calls that
            // replace the faults are left out of the counts.
            if (name != "core" || (*in)->request.Path != kFaultsRoute) Record(name, (*in)->request);
            agent::Response resp = Handle(name, (*in)->request);
            if (options_.delay.count() > 0) {
              pollfd p{wake, POLLIN, 0};
              // The wake pipe serves as the timer: 0 means the delay has passed, while anything
              // else ends the session without an answer.
              if (::poll(&p, 1, static_cast<int>(options_.delay.count())) != 0) return;
            }
            const bool keep = (*in)->keep_alive;
            if (conn.WriteAll(agent::CreateHTTPResponse(resp, keep), kReadTimeout) || !keep) return;
          }
        });
  }
  sessions.clear();  // the wake pipe ends every session's wait; join them
}

// Gives `ok_status` and no body unless a fault is set for `kind`; heartbeat=401 gives status 401
// and an error text naming both.
agent::Response StandIn::Fault(const std::string& kind, int ok_status) const {
  agent::Response r;
  r.Status = ok_status;
  std::lock_guard lock(mu_);
  if (auto it = faults_.find(kind); it != faults_.end()) {
    r.Status = it->second;
    r.Body = fmt::format("{{\"error\":\"injected fault {} {}\"}}", kind, it->second);
  }
  return r;
}

// Replaces the whole set and does not merge. Parsing comes first, so a malformed body gets 400 and
// leaves the current faults in place; otherwise the answer lists the new set.
agent::Response StandIn::SetFaults(const std::string& body) {
  auto faults = ParseFaults(body);
  if (!faults) return agent::Response{{}, ErrorText(faults.error()), 400, {}};
  std::string now;
  for (const auto& [kind, status] : *faults) now += fmt::format("{}={}\n", kind, status);
  std::lock_guard lock(mu_);
  faults_ = std::move(*faults);
  return agent::Response{{}, now, 200, {}};
}

std::string StandIn::CurrentHosts() const {
  std::ifstream in(options_.hosts_file);
  // If the file cannot be opened now, the copy read by Start() is served.
  if (!in) return clear_hosts_;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

agent::Response StandIn::Handle(const std::string& socket, const agent::Request& req) {
  agent::Response r;
  if (socket == "decipher") {
    if (req.Path == "/handshake") return Fault("handshake");
    if (req.Path != "/data") return agent::Response{{}, "not found", 404, {}};
    // The fault is looked up first, so with one set the body is not even deciphered.
    r = Fault("decipher");
    if (r.Status != 200) return r;
    auto clear = Decipher(req.Body);
    if (!clear) return agent::Response{{}, "{\"error\":\"undecipherable\"}", 400, {}};
    r.Body = std::move(*clear);
  } else if (req.Path == kFaultsRoute) {
    r = SetFaults(req.Body);
  } else if (req.Path == options_.webfunction_path) {
    r = Fault("webfunction");
    // The file is read again on every call, so an edited host list is served by the next fetch.
    if (r.Status == 200) r.Body = json::Marshal(Encipher(CurrentHosts())) + "\n";
  } else if (req.Path == options_.heartbeat_path) {
    r = Fault("heartbeat");
  } else if (req.Path == options_.registration_path) {
    r = Fault("registration");
    if (r.Status == 200) {
      r.Body = json::Marshal(std::map<std::string, std::string>{
          {"regID", "reg-" + req.Headers.GetKeyValue(agent::header::kEsxiHostID)}});
    }
  } else if (req.Path == options_.data_path) {
    r = Fault("data");
  } else {
    r.Status = 404;
  }
  // The early returns of the decipher branch skip this, so those answers carry no request id.
  r.Headers.SetKeyValue(agent::header::kRequestID, req.TransactionID);
  return r;
}

void StandIn::Record(const std::string& socket, const agent::Request& req) {
  // The line is built before mu_ is taken to keep the lock short; lines of parallel sessions can
  // therefore land slightly out of time order.
  std::string line;
  json::Writer w(line);
  w.BeginObject();
  w.Field("time", Time::Now());
  w.Field("socket", socket);
  w.Field("path", req.Path);
  w.Key("headers");
  json::WriteMap(w, req.Headers.map());
  // The decipher exchange carries the enciphered host list; it is not written out.
  w.Field("body", socket == "decipher" ? std::string("<enciphered>") : req.Body);
  w.EndObject();
  std::lock_guard lock(mu_);
  ++per_path_[req.Path];
  if (socket == "core" && kinds_) {
    // Of() updates its list of fetches, which is one reason it is called under the lock.
    const MessageKinds::Label label = kinds_->Of(req);
    ++per_kind_[label.kind];
    if (!label.target.empty()) ++per_target_kind_[label.target][label.kind];
  }
  if (req.Path == options_.heartbeat_path) {
    const std::string counter = req.Headers.GetKeyValue(agent::header::kHeartbeatCounter);
    if (!counter.empty()) {
      heartbeat_counter_[req.Headers.GetKeyValue(agent::header::kEsxiHostID)] = counter;
    }
  }
  if (record_ != nullptr) {
    std::fprintf(record_, "%s\n", line.c_str());
    // Flushed per request, so the file can be followed while serving.
    std::fflush(record_);
  }
}

namespace {

// The kinds of `counts` in the order of AllKinds(), then the others by name.
std::vector<std::pair<std::string, int>> InKindOrder(const std::map<std::string, int>& counts) {
  std::vector<std::pair<std::string, int>> out;
  for (const auto& kind : AllKinds()) {
    if (auto it = counts.find(kind); it != counts.end()) out.emplace_back(*it);
  }
  for (const auto& [kind, n] : counts) {
    if (std::find(AllKinds().begin(), AllKinds().end(), kind) == AllKinds().end()) {
      out.emplace_back(kind, n);
    }
  }
  return out;
}

}  // namespace

std::string StandIn::Summary() const {
  constexpr std::size_t kWidth = 100;  // per-target lines wrap here
  std::lock_guard lock(mu_);
  std::string out = "messages per path:\n";
  for (const auto& [k, v] : per_path_) out += fmt::format("  {:<45} {}\n", k, v);
  out += "messages per kind:\n";
  for (const auto& [k, v] : InKindOrder(per_kind_)) out += fmt::format("  {:<45} {}\n", k, v);
  out += "messages per target and kind:\n";
  for (const auto& [target, counts] : per_target_kind_) {
    std::string line = fmt::format("  {:<17}", target);
    // Two blanks plus the target padded to 17 give 19, or more for a longer target; continuation
    // lines start at that column.
    const std::size_t indent = line.size();
    bool first = true;
    for (const auto& [kind, n] : InKindOrder(counts)) {
      const std::string item = fmt::format("{}{} {}", first ? "" : ", ", kind, n);
      // The first item stays on the target's line however wide it is, so a wrapped item has a
      // leading ", " for substr(2) to drop. With 95 characters in the line, ", events 3" makes 105
      // and wraps.
      if (!first && line.size() + item.size() > kWidth) {
        out += line + ",\n";
        line = std::string(indent, ' ') + item.substr(2);
      } else {
        line += item;
      }
      first = false;
    }
    out += line + "\n";
  }
  out += "last heartbeat counter per host:\n";
  for (const auto& [k, v] : heartbeat_counter_) out += fmt::format("  {:<45} {}\n", k, v);
  std::set<std::string, std::less<>> seen;
  for (const auto& [kind, n] : per_kind_) seen.insert(kind);
  out += KindsLine(seen) + "\n";
  return out;
}

// One message of each kind in AllKinds() is enough, whatever status it was answered with. Other
// kinds, such as "registration", are not required.
bool StandIn::AllKindsSeen() const {
  std::lock_guard lock(mu_);
  return std::all_of(AllKinds().begin(), AllKinds().end(),
                     [&](const std::string& kind) { return per_kind_.contains(kind); });
}

}  // namespace vmwp::agentcore
