/*
 * Wraps one libcurl easy handle and runs blocking transfers on it, each bounded by a context.
 * Create does the process-wide set-up first, then allocates the heap state that holds the handle,
 * its error text and its last result code. Perform attaches the handle to a multi handle made for
 * that call alone, then alternates non-blocking work with polling, checking the context before
 * each round. Options set through get() stay on the easy handle from one Perform to the next.
 */
#include "base/curl.h"

#include <mutex>
#include <string>
#include <utility>

#include "base/scope_exit.h"

namespace brantel::curl {
namespace {

// libcurl's global set-up is not thread-safe and must happen once.
Status GlobalInit() {
  // The first outcome is kept for the whole process: a failed set-up is not tried again, and later
  // calls return the same error.
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) {
    return Fail(Error(curl_easy_strerror(result)).Wrap("initialise libcurl"));
  }
  return OkStatus();
}

}  // namespace

// libcurl keeps a raw pointer to `error`, so the state lives on the heap: moving an Easy moves
// only the pointer and the buffer's address stays valid. A moved-from Easy has no state and must
// not be used except to assign to or destroy it.
struct Easy::State {
  CURL* handle = nullptr;
  CURLcode code = CURLE_OK;
  char error[CURL_ERROR_SIZE] = {};

  ~State() {
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
};

Easy::Easy(std::unique_ptr<State> state) : state_(std::move(state)) {}
Easy::Easy(Easy&&) noexcept = default;
Easy& Easy::operator=(Easy&&) noexcept = default;
Easy::~Easy() = default;

Result<Easy> Easy::Create() {
  if (auto s = GlobalInit(); !s) return Fail(s.error());
  auto state = std::make_unique<State>();
  state->handle = curl_easy_init();
  if (state->handle == nullptr) return Fail("create HTTP handle: out of memory");
  curl_easy_setopt(state->handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(state->handle, CURLOPT_ERRORBUFFER, state->error);
  return Easy(std::move(state));
}

CURL* Easy::get() const { return state_->handle; }

CURLcode Easy::code() const { return state_->code; }

Status Easy::Perform(Context& ctx) {
  State& s = *state_;
  s.error[0] = '\0';
  // Stays CURLE_OK when the context ends or the multi interface fails, so only the returned Status
  // tells whether the transfer succeeded.
  s.code = CURLE_OK;
  if (ctx.Done()) return Fail(*ctx.Cause());

  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return Fail("create HTTP transfer: out of memory");
  // The scope guards run in reverse order: the callback is removed, the easy handle detached, and
  // only then the multi handle freed, so neither still refers to it.
  ScopeExit cleanup([&] { curl_multi_cleanup(multi); });
  if (CURLMcode mc = curl_multi_add_handle(multi, s.handle); mc != CURLM_OK) {
    return Fail(curl_multi_strerror(mc));
  }
  ScopeExit detach([&] { curl_multi_remove_handle(multi, s.handle); });
  // Wakes the poll below when the context ends; removed (waiting for a
  // callback under way) before the multi handle goes away.
  Context::CallbackId wake =
      ctx.OnDone([multi] { curl_multi_wakeup(multi); });
  ScopeExit unwake([&] { ctx.RemoveOnDone(wake); });

  int running = 1;
  while (true) {
    if (ctx.Done()) return Fail(*ctx.Cause());
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) return Fail(curl_multi_strerror(mc));
    if (running == 0) break;
    // At least once a second, so that a transfer on which nothing moves
    // still has its progress function called.
    mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) return Fail(curl_multi_strerror(mc));
  }

  // curl_multi_perform reports only faults of the multi handle itself; the transfer's own result
  // arrives as a queued message.
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == s.handle) {
      s.code = msg->data.result;
    }
  }
  if (s.code == CURLE_OK) return OkStatus();
  if (s.error[0] != '\0') return Fail(std::string(s.error));
  return Fail(curl_easy_strerror(s.code));
}

}  // namespace brantel::curl
