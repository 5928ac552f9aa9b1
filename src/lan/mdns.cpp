#include "lan/mdns.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "lan/http_api.hpp"
#include "lan/lan_address.hpp"

namespace mirvak::lan {

namespace log = core::log;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kLocalDomain = ".local";

// The service type within the responder's default domain.
std::string within_domain(std::string_view name) {
  constexpr std::string_view domain = ".local.";
  if (name.ends_with(domain)) name.remove_suffix(domain.size());
  return std::string(name);
}

std::string seconds_text(std::chrono::steady_clock::duration d) {
  return fmt::format("{:g} s", std::chrono::duration<double>(d).count());
}

// The outcome of the first registration, handed from the responder's thread to the task that
// waits for it. Its lock is never held across a call to the responder.
class Confirmation {
 public:
  enum class Phase { connecting, registering };

  explicit Confirmation(const asio::any_io_executor& task) : timer_(std::make_shared<asio::steady_timer>(task)) {}

  // Responder thread. `announce` runs first, under the lock, so that the task cannot give up
  // between it and the result. False when the task no longer waits (or was told already).
  template <typename Announce>
  bool settle(std::exception_ptr error, Announce announce) {
    std::lock_guard lock(mutex_);
    if (abandoned_ || settled_) return false;
    announce();
    settled_ = true;
    error_ = std::move(error);
    // The task is suspended on the timer, or about to be, on its own strand.
    asio::post(timer_->get_executor(), [timer = timer_] { timer->cancel(); });
    return true;
  }
  bool abandoned() const {
    std::lock_guard lock(mutex_);
    return abandoned_;
  }
  void set_phase(Phase phase) {
    std::lock_guard lock(mutex_);
    phase_ = phase;
  }

  // Task. Waits up to `within`; throws the failure, the time-out or the task's cancellation.
  // After a time-out or a cancellation the responder withdraws what it registered.
  asio::awaitable<void> wait(std::chrono::steady_clock::duration within) {
    timer_->expires_after(within);
    bool settled = false;
    {
      std::lock_guard lock(mutex_);
      settled = settled_;
    }
    if (!settled) co_await timer_->async_wait(asio::as_tuple(asio::use_awaitable));
    const bool cancelled = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    std::exception_ptr error;
    {
      std::lock_guard lock(mutex_);
      if (settled_) {
        error = error_;
      } else {
        abandoned_ = true;
        if (cancelled)
          error = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
        else if (phase_ == Phase::connecting)
          error = std::make_exception_ptr(core::Error::with_cause(
              "mdns daemon init failed", "the responder did not answer within " + seconds_text(within)));
        else
          error = std::make_exception_ptr(core::Error::with_cause(
              "registering mdns service failed",
              "the responder did not confirm the registration within " + seconds_text(within)));
      }
    }
    if (error) std::rethrow_exception(error);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<asio::steady_timer> timer_;
  bool settled_ = false;
  bool abandoned_ = false;
  std::exception_ptr error_;
  Phase phase_ = Phase::connecting;
};

// What is registered: the names as they stand after any rename.
struct Records {
  std::string name;  // the instance name
  std::string host;  // the host label, without ".local"
  std::string type;
  std::uint16_t port = 0;
  std::optional<AvahiAddress> address;
  std::string address_text;  // for the log line
  AvahiStringList* txt = nullptr;
};

// The connection to the responder and the two entry groups: the host's address record and the
// service (apart, so that a collision tells which name is taken). Everything below runs on the
// responder's own thread, in its callbacks, which hold the event loop's lock; no other thread
// calls into it after start(), so nothing else ever waits for that lock or for the responder's
// bus calls.
//
//   connecting ──responder running──▶ registering ──every group established──▶ advertised
//     │                                 │    ▲  │                                  │
//     │ no responder                    │    └──┘ a name taken: its alternative    │ connection
//     │                                 │         (renames bounded per round)      │ failed
//     ▼                                 ▼                                          ▼
//   ended ◀── refused, renames used up, or the task gave up ──     reconnecting (same names)
//                                                                      │ responder running
//                                                                      ▼
//                                                                 registering
//
// The first outcome goes to the waiting task (Confirmation); later ones only to the log. The
// machine's own host name taken on the network (client state S_COLLISION) leaves our records
// alone: they carry our host name, and the responder renames the machine by itself.
class Responder {
 public:
  Responder(Records records, AdvertiseLimits limits, std::shared_ptr<Confirmation> confirmation)
      : records_(std::move(records)), limits_(limits), confirmation_(std::move(confirmation)) {}
  ~Responder() {
    if (poll_ != nullptr) avahi_threaded_poll_free(poll_);
    avahi_string_list_free(records_.txt);
  }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Starts the responder's thread, which connects. Throws core::Error "mdns daemon init
  // failed". Once it returns, the object belongs to that thread for the life of the process.
  void start() {
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) throw core::Error::with_cause("mdns daemon init failed", "cannot create the event loop");
    later(Step::connect, 0);  // the thread is not running yet: no lock needed
    if (avahi_threaded_poll_start(poll_) < 0)
      throw core::Error::with_cause("mdns daemon init failed", "cannot start the event loop");
  }

 private:
  enum class Step { none, connect, reconnect, end };

  static void on_client_state(AvahiClient* client, AvahiClientState state, void* self) {
    static_cast<Responder*>(self)->client_state(client, state);
  }
  static void on_group_state(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self) {
    static_cast<Responder*>(self)->group_state(group, state);
  }
  static void on_timer(AvahiTimeout*, void* self) { static_cast<Responder*>(self)->run_step(); }

  std::string host_fqdn() const { return records_.host + std::string(kLocalDomain); }

  // The client and the groups are freed from a timer, never inside their own callbacks.
  void later(Step step, unsigned delay_ms) {
    if (ended_ && step != Step::end) return;
    step_ = step;
    timeval when{};
    avahi_elapse_time(&when, delay_ms, 0);
    const AvahiPoll* api = avahi_threaded_poll_get(poll_);
    if (timer_ == nullptr)
      timer_ = api->timeout_new(api, &when, &on_timer, this);
    else
      api->timeout_update(timer_, &when);
  }

  void run_step() {
    const Step step = std::exchange(step_, Step::none);
    switch (step) {
      case Step::connect:
        connect();
        break;
      case Step::reconnect:
        drop_client();
        connect();
        break;
      case Step::end:
        drop_client();
        avahi_threaded_poll_quit(poll_);
        break;
      case Step::none:
        break;
    }
  }

  void connect() {
    const bool first = first_connect_;
    int error = 0;
    // Without NO_FAIL the client dies with the daemon; with it, a new client waits for the
    // daemon to come back.
    AvahiClient* client = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                                           &on_client_state, this, &error);
    first_connect_ = false;
    if (client == nullptr) {
      if (first) return failed(core::Error::with_cause("mdns daemon init failed", avahi_strerror(error)));
      if (!unreachable_logged_)
        log::warn(log::targets::mdns, "mDNS: cannot reach the responder ({}); trying again", avahi_strerror(error));
      unreachable_logged_ = true;
      return later(Step::connect, 5000);
    }
    client_ = client;
    if (first && avahi_client_get_state(client) == AVAHI_CLIENT_CONNECTING)
      failed(core::Error::with_cause("mdns daemon init failed", avahi_strerror(AVAHI_ERR_NO_DAEMON)));
  }

  bool stop_if_abandoned() {
    if (ended_) return true;
    if (advertised_once_ || !confirmation_->abandoned()) return false;
    end();
    return true;
  }

  void client_state(AvahiClient* client, AvahiClientState state) {
    client_ = client;  // also called from within avahi_client_new
    if (stop_if_abandoned()) return;
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        unreachable_logged_ = false;
        confirmation_->set_phase(Confirmation::Phase::registering);
        register_records();
        break;
      case AVAHI_CLIENT_S_COLLISION:
        // The responder takes another name for the machine itself; our records carry our own
        // host name and stay.
        log::info(log::targets::mdns,
                  "mDNS: the machine's host name is taken on the network; the responder takes another");
        break;
      case AVAHI_CLIENT_S_REGISTERING:
        break;
      case AVAHI_CLIENT_FAILURE:
        // The first connection's failure is answered by connect().
        if (first_connect_) break;
        log::warn(log::targets::mdns, "mDNS: the responder connection failed ({}); advertising again when it is back",
                  avahi_strerror(avahi_client_errno(client)));
        withdrawn_state();
        later(Step::reconnect, 0);
        break;
      case AVAHI_CLIENT_CONNECTING:
        break;
    }
  }

  void group_state(AvahiEntryGroup* group, AvahiEntryGroupState state) {
    if (stop_if_abandoned()) return;
    // Called from within avahi_entry_group_new too, before the pointer is known.
    const bool host = group == host_group_;
    if (!host && group != service_group_) return;
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        (host ? host_up_ : service_up_) = true;
        if (service_up_ && (host_up_ || !records_.address) && !announced_) confirmed();
        break;
      case AVAHI_ENTRY_GROUP_COLLISION:
        if (host ? rename_host() : rename_service()) register_records();
        break;
      case AVAHI_ENTRY_GROUP_FAILURE:
        refused(avahi_client_errno(client_));
        break;
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
  }

  enum class Added { yes, renamed, failed };

  // Creates the group when needed, adds its records through `add` and commits them. A name that
  // the responder already holds locally is renamed at once.
  template <typename Add>
  Added add_and_commit(AvahiEntryGroup*& group, Add add, bool (Responder::*rename)()) {
    if (group == nullptr) group = avahi_entry_group_new(client_, &on_group_state, this);
    if (group == nullptr) {
      refused(avahi_client_errno(client_));
      return Added::failed;
    }
    int rc = add(group);
    if (rc == AVAHI_ERR_COLLISION) return (this->*rename)() ? Added::renamed : Added::failed;
    if (rc >= 0) rc = avahi_entry_group_commit(group);
    if (rc < 0) {
      refused(rc);
      return Added::failed;
    }
    return Added::yes;
  }

  // The host's address record first: the service points at its name.
  void register_records() {
    while (!ended_) {
      const std::string host = host_fqdn();
      if (records_.address && !host_added_) {
        const Added added = add_and_commit(
            host_group_,
            [&](AvahiEntryGroup* group) {
              // The machine's own name already answers for its address in reverse.
              return avahi_entry_group_add_address(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AVAHI_PUBLISH_NO_REVERSE,
                                                   host.c_str(), &*records_.address);
            },
            &Responder::rename_host);
        if (added == Added::renamed) continue;
        if (added == Added::failed) return;
        host_added_ = true;
      }
      if (!service_added_) {
        const Added added = add_and_commit(
            service_group_,
            [&](AvahiEntryGroup* group) {
              // The responder's default lifetimes are 120 s for SRV and address records, 4500 s
              // for PTR and TXT; SRV priority and weight are 0.
              return avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                          AvahiPublishFlags(0), records_.name.c_str(),
                                                          records_.type.c_str(), nullptr, host.c_str(),
                                                          records_.port, records_.txt);
            },
            &Responder::rename_service);
        if (added == Added::renamed) continue;
        if (added == Added::failed) return;
        service_added_ = true;
      }
      return;
    }
  }

  // Replaces `name` by the responder's alternative; false when this round's renames are used up,
  // and the registration has failed. `suffix` completes the name as the log shows it.
  bool take_alternative(std::string_view what, std::string& name, char* (*alternative)(const char*),
                        std::string_view suffix) {
    const std::string taken = name + std::string(suffix);
    if (renames_ >= limits_.max_renames) {
      failed(core::Error::with_cause("registering mdns service failed",
                                     fmt::format("the {} '{}' is taken on the network", what, taken)));
      return false;
    }
    ++renames_;
    char* next = alternative(name.c_str());
    name = next;
    avahi_free(next);
    log::warn(log::targets::mdns, "mDNS: the {} '{}' is taken on the network; trying '{}{}'", what, taken, name,
              suffix);
    return true;
  }

  bool rename_host() {
    if (!take_alternative("host name", records_.host, &avahi_alternative_host_name, kLocalDomain)) return false;
    // The service named the old host: it is registered again under the new one.
    reset(host_group_, host_added_, host_up_);
    reset(service_group_, service_added_, service_up_);
    return true;
  }

  bool rename_service() {
    if (!take_alternative("service name", records_.name, &avahi_alternative_service_name, "")) return false;
    reset(service_group_, service_added_, service_up_);
    return true;
  }

  void reset(AvahiEntryGroup* group, bool& added, bool& up) {
    if (group != nullptr && added) avahi_entry_group_reset(group);
    added = false;
    up = false;
    announced_ = false;
  }
  // The connection is gone, and the records with it.
  void withdrawn_state() {
    host_added_ = host_up_ = service_added_ = service_up_ = announced_ = false;
  }

  void drop_client() {
    if (host_group_ != nullptr) avahi_entry_group_free(host_group_);
    if (service_group_ != nullptr) avahi_entry_group_free(service_group_);
    if (client_ != nullptr) avahi_client_free(client_);
    host_group_ = service_group_ = nullptr;
    client_ = nullptr;
    withdrawn_state();
  }

  void confirmed() {
    announced_ = true;
    renames_ = 0;
    auto announce = [this] {
      log::info(log::targets::mdns, "mDNS: advertised '{}' on {}:{} as {}", records_.name, records_.address_text,
                records_.port, kServiceType);
    };
    if (advertised_once_) return announce();
    if (!confirmation_->settle(nullptr, announce)) return end();
    advertised_once_ = true;
  }

  void refused(int code) { failed(core::Error::with_cause("registering mdns service failed", avahi_strerror(code))); }

  // The first registration's failure goes to the task, a later one to the log; either way
  // nothing stays registered.
  void failed(const core::Error& error) {
    if (!advertised_once_)
      confirmation_->settle(std::make_exception_ptr(error), [] {});
    else
      log::warn(log::targets::mdns, "mDNS: advertising again failed: {}", error.chain_text());
    end();
  }

  void end() {
    if (ended_) return;
    ended_ = true;
    later(Step::end, 0);
  }

  Records records_;
  AdvertiseLimits limits_;
  std::shared_ptr<Confirmation> confirmation_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiTimeout* timer_ = nullptr;
  Step step_ = Step::none;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* host_group_ = nullptr;
  AvahiEntryGroup* service_group_ = nullptr;
  bool host_added_ = false, host_up_ = false;
  bool service_added_ = false, service_up_ = false;
  bool announced_ = false;  // the success line logged for the records as they stand
  int renames_ = 0;         // since the last confirmation
  bool first_connect_ = true;
  bool advertised_once_ = false;
  bool unreachable_logged_ = false;
  bool ended_ = false;
};

}  // namespace

bool valid_txt_key(std::string_view key) {
  if (key.empty()) return false;
  for (unsigned char c : key)
    if (c < 0x20 || c > 0x7E || c == '=') return false;
  return true;
}

std::string instance_name(std::string_view device_id) {
  // Eight characters, not bytes: stop before the ninth lead byte.
  std::size_t end = 0, chars = 0;
  while (end < device_id.size() && chars < 8) {
    ++end;
    while (end < device_id.size() && core::is_utf8_continuation(device_id[end])) ++end;
    ++chars;
  }
  return "Mirvak Register " + std::string(device_id.substr(0, end));
}

std::map<std::string, std::string> txt_properties(std::string_view device_id,
                                                   const std::optional<std::string>& restaurant_id) {
  return {{"device_id", std::string(device_id)},
          {"restaurant_id", restaurant_id.value_or("")},
          {"version", std::string(kLanVersion)},
          {"api_path", "/"},
          {"health_path", "/health"}};
}

asio::awaitable<void> advertise_lan_service(std::string device_id, std::optional<std::string> restaurant_id,
                                            std::uint16_t port, AdvertiseLimits limits) {
  Records records;
  records.name = instance_name(device_id);
  records.type = within_domain(kServiceType);
  records.port = port;
  for (const auto& [key, value] : txt_properties(device_id, restaurant_id)) {
    if (!valid_txt_key(key)) {
      avahi_string_list_free(records.txt);
      throw core::Error::with_cause("building mdns ServiceInfo failed", "invalid TXT key `" + key + "`");
    }
    records.txt = avahi_string_list_add_pair(records.txt, key.c_str(), value.c_str());
  }
  if (!LAN_HOST_NAME.ends_with(".local.") || LAN_HOST_NAME.size() <= 7 || LAN_HOST_NAME.size() > 255) {
    avahi_string_list_free(records.txt);
    throw core::Error::with_cause("registering mdns service failed", avahi_strerror(AVAHI_ERR_INVALID_HOST_NAME));
  }
  records.host = std::string(LAN_HOST_NAME.substr(0, LAN_HOST_NAME.size() - std::string_view(".local.").size()));

  const auto lan_ip = local_lan_ip();
  records.address_text = lan_ip.value_or("0.0.0.0");
  if (lan_ip) {
    AvahiAddress a{};
    if (avahi_address_parse(lan_ip->c_str(), AVAHI_PROTO_INET, &a) != nullptr) records.address = a;
  }

  auto confirmation = std::make_shared<Confirmation>(co_await asio::this_coro::executor);
  auto responder = std::make_unique<Responder>(std::move(records), limits, confirmation);
  responder->start();
  // Its thread calls into it until the process ends.
  responder.release();
  co_await confirmation->wait(limits.confirm_within);
}

}  // namespace mirvak::lan
