// The built-in test document that the test print option sends: a one-page
// US Letter PDF with one line of bold text that labels it a test page.
#ifndef BRANTEL_APP_TEST_DOCUMENT_H_
#define BRANTEL_APP_TEST_DOCUMENT_H_

#include <string_view>

namespace brantel::app {

// The document as Base64 text (standard alphabet, padded).
std::string_view TestDocumentBase64();

}  // namespace brantel::app

#endif  // BRANTEL_APP_TEST_DOCUMENT_H_
