// libcurl, initialised on first use and driven under a run's context.
//
// Nothing of libcurl is set up when the program starts: the first Easy
// created initialises it, once per process. A transfer runs through a
// multi handle that the context wakes, so cancelling the context (an
// interrupt, a deadline) ends the transfer at once, whatever the peer does.
//
// An Easy is one transfer's handle. Callers set its options with
// curl_easy_setopt on get() and then call Perform. The program's requests
// go through base/http_client.h, which drives an Easy per session. Thread-compatible: one
// transfer per handle, any number of handles on different threads.
#ifndef BRANTEL_BASE_CURL_H_
#define BRANTEL_BASE_CURL_H_

#include <curl/curl.h>

#include <memory>

#include "base/context.h"
#include "base/error.h"

namespace brantel::curl {

class Easy {
 public:
  // Initialises libcurl if this is the first handle of the process, then
  // creates a handle with signals off (transfers run on many threads) and
  // an error buffer. On failure returns libcurl's text.
  static Result<Easy> Create();

  Easy(Easy&&) noexcept;
  Easy& operator=(Easy&&) noexcept;
  ~Easy();

  CURL* get() const;

  // Runs the transfer set up on the handle. Returns when it completes,
  // fails, or `ctx` ends; in the last case the transfer is abandoned and
  // the context's cause is returned. Otherwise a failure carries libcurl's
  // most specific text (its error buffer, else the code's description),
  // and code() tells the code.
  Status Perform(Context& ctx);

  // The result code of the last Perform (CURLE_OK before any).
  CURLcode code() const;

 private:
  struct State;
  explicit Easy(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace brantel::curl

#endif  // BRANTEL_BASE_CURL_H_
