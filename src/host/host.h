// Host: the native-messaging host description, and the frames it speaks.
//
// Chrome knows the program by this record: serialised, it is the host
// manifest that registration writes and the reply to "Version". A frame, in
// both directions, is a 4-byte unsigned length in the host's byte order
// followed by that many bytes of UTF-8 JSON.
#ifndef BRANTEL_HOST_HOST_H_
#define BRANTEL_HOST_HOST_H_

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/json.h"

namespace brantel::host {

enum class ByteOrder { kUnset, kLittleEndian, kBigEndian };

struct Host {
  std::string app_name;                                  // "name"
  std::string app_desc;                                  // "description"
  std::string exec_name;                                 // "path"
  std::string app_type;                                  // "type"
  std::optional<std::vector<std::string>> allowed_exts;  // "allowed_origins"
  ByteOrder byte_order = ByteOrder::kUnset;              // not serialised
  std::string version;                                   // not serialised

  // Fills in the empty fields: the executable's resolved path, the name
  // from the executable, the description from the name, "stdio",
  // little-endian. Returns this record.
  Host* Init();
  // The same, for the program at `exec_path` rather than this one.
  Host* Init(std::string exec_path);

  // The five serialised keys, in order; never the version or byte order.
  void WriteJson(json::Writer& w) const;

  // The manifest text: the record laid out with two-space indentation.
  std::string ManifestText() const;

  // Registers the host with Chrome for the current user, or for the whole
  // machine when `force_all`. Returns the first failure.
  Status Install(bool force_all);
  // Unregisters as far as it can; every failure goes to the log.
  void Uninstall(bool force_all);

  // Reads one frame from `reader` and decodes its JSON into `record`.
  // A length of 0 leaves the record untouched and succeeds. When the input
  // ends before the first header byte, fails with an Error of kind
  // kEndOfInput: the caller ends its task without a reply. A header or body
  // cut short fails with "unexpected EOF".
  template <typename R>
  Status OnMessage(ByteReader& reader, R* record) const {
    json::FieldSet fields;
    record->DescribeJson(fields);
    return ReadFrame(reader, fields, R::kJsonName);
  }

  // Encodes `record` and writes it as one frame: the header with one write,
  // the body with another, both under the frame lock so that concurrent
  // posts never interleave, and under a platform::InterruptHold so that an
  // interrupt never ends the process between them. Returns the write's
  // failure; after StopFrames writes nothing and fails with an Error of
  // kind kInterrupted.
  template <typename R>
  Status PostMessage(ByteWriter& writer, const R& record) const {
    return PostJson(writer, json::Encode(record));
  }
  Status PostJson(ByteWriter& writer, std::string_view json_text) const;

  Result<uint32_t> ReadHeader(ByteReader& reader) const;
  Status WriteHeader(ByteWriter& writer, uint32_t length) const;

 private:
  Status ReadFrame(ByteReader& reader, json::FieldSet& fields,
                   std::string_view type) const;
};

// The process's one built-in host description (before Init).
Host& AppRef();

// Ends the posting of frames for good, once an interrupt has ended the
// run: waits until a frame being written is complete, so that the reader
// never gets part of one, and makes every later post write nothing.
void StopFrames();
// Lets frames be posted again; for tests.
void ResumeFramesForTesting();

}  // namespace brantel::host

#endif  // BRANTEL_HOST_HOST_H_
