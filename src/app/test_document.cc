/*
 * Holds the two test prints as constants and returns views of them, valid for the life of the
 * process. The PDF is already Base64, while the label is plain text that the caller must encode
 * before putting it into a document.
 */
#include "app/test_document.h"

namespace brantel::app {

// Written by hand: a catalog with a one-entry outline, one page of
// 612 x 792 points, the standard Helvetica-Bold font at 16 points, and
// the text "Brantel test page: this printer works" near the top left.
std::string_view TestDocumentBase64() {
  // A PDF records the byte offsets of its objects, so change the document itself, recompute them
  // and encode it anew instead of editing characters here.
  static constexpr std::string_view kDocument =
      "JVBERi0xLjYKJeLjz9MKMSAwIG9iago8PCAvVHlwZSAvQ2F0YWxvZyAvUGFnZXMgMiAwIFIg"
      "L091dGxpbmVzIDUgMCBSID4+CmVuZG9iagoyIDAgb2JqCjw8IC9UeXBlIC9QYWdlcyAvS2lk"
      "cyBbMyAwIFJdIC9Db3VudCAxID4+CmVuZG9iagozIDAgb2JqCjw8IC9UeXBlIC9QYWdlIC9Q"
      "YXJlbnQgMiAwIFIgL01lZGlhQm94IFswIDAgNjEyIDc5Ml0gL1Jlc291cmNlcyA8PCAvRm9u"
      "dCA8PCAvRjEgNCAwIFIgPj4gPj4gL0NvbnRlbnRzIDYgMCBSID4+CmVuZG9iago0IDAgb2Jq"
      "Cjw8IC9UeXBlIC9Gb250IC9TdWJ0eXBlIC9UeXBlMSAvQmFzZUZvbnQgL0hlbHZldGljYS1C"
      "b2xkIC9FbmNvZGluZyAvV2luQW5zaUVuY29kaW5nID4+CmVuZG9iago1IDAgb2JqCjw8IC9U"
      "eXBlIC9PdXRsaW5lcyAvRmlyc3QgNyAwIFIgL0xhc3QgNyAwIFIgL0NvdW50IDEgPj4KZW5k"
      "b2JqCjYgMCBvYmoKPDwgL0xlbmd0aCA2OSA+PgpzdHJlYW0KQlQgL0YxIDE2IFRmIDcyIDcy"
      "MCBUZCAoQnJhbnRlbCB0ZXN0IHBhZ2U6IHRoaXMgcHJpbnRlciB3b3JrcykgVGogRVQKZW5k"
      "c3RyZWFtCmVuZG9iago3IDAgb2JqCjw8IC9UaXRsZSAoQnJhbnRlbCB0ZXN0IHBhZ2UpIC9Q"
      "YXJlbnQgNSAwIFIgL0Rlc3QgWzMgMCBSIC9YWVogMCA3OTIgMF0gPj4KZW5kb2JqCjggMCBv"
      "YmoKPDwgL1RpdGxlIChCcmFudGVsIHRlc3QgcGFnZSkgL1Byb2R1Y2VyIChicmFudGVsKSA+"
      "PgplbmRvYmoKeHJlZgowIDkKMDAwMDAwMDAwMCA2NTUzNSBmIAowMDAwMDAwMDE1IDAwMDAw"
      "IG4gCjAwMDAwMDAwODAgMDAwMDAgbiAKMDAwMDAwMDEzNyAwMDAwMCBuIAowMDAwMDAwMjYz"
      "IDAwMDAwIG4gCjAwMDAwMDAzNjUgMDAwMDAgbiAKMDAwMDAwMDQzNiAwMDAwMCBuIAowMDAw"
      "MDAwNTU0IDAwMDAwIG4gCjAwMDAwMDA2NDMgMDAwMDAgbiAKdHJhaWxlcgo8PCAvU2l6ZSA5"
      "IC9Sb290IDEgMCBSIC9JbmZvIDggMCBSID4+CnN0YXJ0eHJlZgo3MTEKJSVFT0YK";
  return kDocument;
}

std::string_view TestLabelZpl() {
  // At 203 dots an inch, 4 inches are 812 dots (^PW) and 2 inches 406 (^LL). The box starts at
  // 20,20 and measures 772 x 366, which leaves 20 dots on every side: 20 + 772 + 20 = 812.
  static constexpr std::string_view kLabel =
      "^XA\r\n"
      "^CI28\r\n"
      "^PW812^LL406^LH0,0\r\n"
      "^FO20,20^GB772,366,4^FS\r\n"
      "^FO50,50^A0N,50,50^FDBrantel test label^FS\r\n"
      "^FO50,120^A0N,30,30^FDThis printer works^FS\r\n"
      "^FO50,180^BY3^BCN,120,Y,N,N^FDBRANTEL^FS\r\n"
      "^PQ1\r\n"
      "^XZ\r\n";
  return kLabel;
}

}  // namespace brantel::app
