// SIGCHLD dispositions for tests of a host that lets the kernel reap its children. Header-only.
//
// Thread safety: a disposition belongs to the whole process; set one only while no other thread of
// the test starts or waits for children.
#pragma once

#include <signal.h>

namespace kestrane::testing {

inline void sigchld_noop(int) {}

// SIG_IGN, as `trap '' CHLD` hands it down.
inline struct sigaction sigchld_ignored() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  return action;
}

// A handler with `flags`: with SA_NOCLDWAIT the kernel reaps children as under SIG_IGN.
inline struct sigaction sigchld_caught(int flags) {
  struct sigaction action {};
  action.sa_handler = sigchld_noop;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  return action;
}

// Gives SIGCHLD `action` for the scope and puts back the disposition it found.
class ScopedSigchld {
 public:
  explicit ScopedSigchld(const struct sigaction& action) { ::sigaction(SIGCHLD, &action, &saved_); }
  ~ScopedSigchld() { ::sigaction(SIGCHLD, &saved_, nullptr); }
  ScopedSigchld(const ScopedSigchld&) = delete;
  ScopedSigchld& operator=(const ScopedSigchld&) = delete;

 private:
  struct sigaction saved_ {};
};

}  // namespace kestrane::testing
