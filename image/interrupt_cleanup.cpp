#include "image/interrupt_cleanup.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "image/image_error.h"

namespace kastrel::image {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// A build has at most a temporary folder, two files in it and a temporary
// output at once; the rest is room for programs that hold folders of their own.
constexpr int kSlots = 16;

enum SlotState : int { kFree, kFilling, kFile, kFolder };

struct Slot {
  std::atomic<int> state{kFree};
  char path[PATH_MAX];
};

Slot slots[kSlots];
std::atomic<pid_t> child{0};
// A signal that the program was started with ignored (as a shell does for a
// background job) stays ignored, here and in the children.
bool ignored_at_start[NSIG];

void remove_and_end(int signal_number) {
  pid_t running = child.load();
  if (running > 0) {
    ::kill(running, SIGKILL);
    // Reaped before its output file is removed, so it cannot write it again.
    while (::waitpid(running, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  // Files first, then the folders that held them.
  for (int kind : {kFile, kFolder})
    for (int i = kSlots - 1; i >= 0; --i)
      if (slots[i].state.load() == kind)
        kind == kFile ? ::unlink(slots[i].path) : ::rmdir(slots[i].path);

  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(signal_number, &default_action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal_number);
  _exit(128 + signal_number);  // not reached: the default action ends the program
}

sigset_t interrupt_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kSignals) sigaddset(&set, s);
  return set;
}

}  // namespace

void remove_registered_paths_on_interrupt() {
  struct sigaction action {};
  action.sa_handler = remove_and_end;
  action.sa_mask = interrupt_set();  // one cleanup, not one per signal
  for (int s : kSignals) {
    struct sigaction before {};
    ::sigaction(s, nullptr, &before);
    ignored_at_start[s] = before.sa_handler == SIG_IGN;
    if (!ignored_at_start[s]) ::sigaction(s, &action, nullptr);
  }
}

RemovedOnInterrupt::RemovedOnInterrupt(const std::string& path, Kind kind) : slot_(-1) {
  if (path.size() >= PATH_MAX) throw ImageError("path '" + path + "' is too long");
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (slots[i].state.compare_exchange_strong(expected, kFilling)) {
      std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
      slots[i].state.store(kind == Kind::file ? kFile : kFolder);
      slot_ = i;
      return;
    }
  }
  throw ImageError("more than " + std::to_string(kSlots) + " temporary paths at once");
}

RemovedOnInterrupt::~RemovedOnInterrupt() { slots[slot_].state.store(kFree); }

StoppedOnInterrupt::StoppedOnInterrupt(pid_t running) { child.store(running); }

StoppedOnInterrupt::~StoppedOnInterrupt() { child.store(0); }

InterruptsHeld::InterruptsHeld() {
  sigset_t set = interrupt_set();
  ::sigprocmask(SIG_BLOCK, &set, &previous_);
}

InterruptsHeld::~InterruptsHeld() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

void restore_interrupts_in_child(const InterruptsHeld& held) {
  for (int s : kSignals) {
    struct sigaction start_action {};
    start_action.sa_handler = ignored_at_start[s] ? SIG_IGN : SIG_DFL;
    ::sigaction(s, &start_action, nullptr);
  }
  ::sigprocmask(SIG_SETMASK, &held.previous_mask(), nullptr);
}

}  // namespace kastrel::image
