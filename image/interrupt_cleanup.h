// What an interrupted image build must not leave behind. On SIGINT, SIGTERM
// or SIGHUP the handler stops the running child (the linker), removes every
// file and folder registered here and ends the program as that signal ends
// it, so a shell sees 128 plus its number.
//
// The handler works only from what is recorded in advance, with calls that a
// signal handler may make (kill, waitpid, unlink, rmdir, sigaction, raise).
// SIGKILL cannot be caught: it leaves the registered paths behind, and the
// child ends through its parent-death signal (see boot_image_link.cpp).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>

namespace kastrel::image {

// Installs the handler, except for a signal that the program was started with
// ignored; until then registrations are only bookkeeping.
void remove_registered_paths_on_interrupt();

// Registers `path` for removal while the object lives; the object never
// removes anything itself.
class RemovedOnInterrupt {
 public:
  enum class Kind { file, folder };
  RemovedOnInterrupt(const std::string& path, Kind kind);
  ~RemovedOnInterrupt();
  RemovedOnInterrupt(const RemovedOnInterrupt&) = delete;
  RemovedOnInterrupt& operator=(const RemovedOnInterrupt&) = delete;

 private:
  int slot_;
};

// The child to stop first, while the object lives.
class StoppedOnInterrupt {
 public:
  explicit StoppedOnInterrupt(pid_t child);
  ~StoppedOnInterrupt();
  StoppedOnInterrupt(const StoppedOnInterrupt&) = delete;
  StoppedOnInterrupt& operator=(const StoppedOnInterrupt&) = delete;
};

// Holds SIGINT, SIGTERM and SIGHUP back while it lives, so that making a
// file (or a child) and registering it is one step for the handler.
class InterruptsHeld {
 public:
  InterruptsHeld();
  ~InterruptsHeld();
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

  // The mask from before, for a child to start with.
  const sigset_t& previous_mask() const { return previous_; }

 private:
  sigset_t previous_;
};

// For a child between fork and exec: the three signals as the program found
// them and the mask from before `held`, so that the child neither runs the
// parent's handler nor starts with them held.
void restore_interrupts_in_child(const InterruptsHeld& held);

}  // namespace kastrel::image
