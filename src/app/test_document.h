// The built-in test documents that the test print option sends: a one-page
// US Letter PDF with one line of bold text that labels it a test page, and
// a small label for raw socket printers.
#ifndef BRANTEL_APP_TEST_DOCUMENT_H_
#define BRANTEL_APP_TEST_DOCUMENT_H_

#include <string_view>

namespace brantel::app {

// The document as Base64 text (standard alphabet, padded).
std::string_view TestDocumentBase64();

// The test print of a raw socket printer, which would print a PDF's bytes
// as text, if at all: a ZPL II label of 4 x 2 inches at 203 dpi with a box,
// two lines of text and a Code 128 barcode, as plain text.
std::string_view TestLabelZpl();

}  // namespace brantel::app

#endif  // BRANTEL_APP_TEST_DOCUMENT_H_
