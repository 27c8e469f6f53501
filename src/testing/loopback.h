// Test peers on the loopback interface (POSIX).
#ifndef BRANTEL_TESTING_LOOPBACK_H_
#define BRANTEL_TESTING_LOOPBACK_H_

namespace brantel::testing {

// Binds the TCP socket `fd` to 127.0.0.1 on a port the system picks and
// returns that port; 0 when binding failed.
int BindLoopback(int fd);

}  // namespace brantel::testing

#endif  // BRANTEL_TESTING_LOOPBACK_H_
