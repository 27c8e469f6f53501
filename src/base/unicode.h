// The printable-character test that decides how the log writes a value.
#ifndef BRANTEL_BASE_UNICODE_H_
#define BRANTEL_BASE_UNICODE_H_

namespace brantel::unicode {

// True for the printable characters: letters, marks, numbers, punctuation
// and symbols (general categories L, M, N, P and S, Unicode 15.0), and
// U+0020. False for control and format characters, every other space,
// private-use and unassigned code points, and values that are no code
// points.
bool IsPrint(char32_t c);

}  // namespace brantel::unicode

#endif  // BRANTEL_BASE_UNICODE_H_
