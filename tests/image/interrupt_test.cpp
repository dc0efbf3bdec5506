// An interrupted kastrel-image ends as the signal ends a program and leaves
// nothing behind: no temporary folder in TMPDIR, no output, no temporary
// output, and no linker running on.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "image/interrupt_cleanup.h"
#include "image/temporary_directory.h"
#include "image_test_support.h"

namespace kastrel::image {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  return names;
}

// Gone, or a zombie that has ended but waits for a reaper that never comes:
// either way it runs no more.
bool process_runs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Waits until `path` holds a line; empty when it never does.
std::string wait_for_line(const std::string& path, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!text.empty() && text.back() == '\n') return text;
    std::this_thread::sleep_for(5ms);
  }
  return {};
}

// kastrel-image links twice: a check of every loader section, then the boot
// image with --gc-sections.
enum class Phase { compressing, linking, linking_with_gc_sections };

struct Interrupt {
  const char* name;
  int signal_number;
  Phase phase;
};

void PrintTo(const Interrupt& c, std::ostream* os) { *os << c.name; }

class InterruptedBuild : public ::testing::TestWithParam<Interrupt> {
 protected:
  void SetUp() override {
    fs::create_directory(tmpdir_);
    kernel_ = directory_.file("kernel.bin");
    output_ = directory_.file("boot.elf");
  }

  // A linker that starts its output file, then, in the link it is to stall
  // in, says who it is and takes its time; the other link succeeds at once.
  void make_linker(Phase stall_in) {
    linker_ = directory_.file("slow-ld");
    const char* stall_when = stall_in == Phase::linking_with_gc_sections ? "yes" : "no";
    std::ofstream(linker_) << "#!/bin/sh\n"
                           << "out=; gc=no; previous=\n"
                           << "for a; do\n"
                           << "  [ \"$previous\" = -o ] && out=$a\n"
                           << "  [ \"$a\" = --gc-sections ] && gc=yes\n"
                           << "  previous=$a\n"
                           << "done\n"
                           << "echo partial > \"$out\"\n"
                           << "[ $gc = " << stall_when << " ] || exit 0\n"
                           << "echo $$ > " << directory_.file("ld.pid") << "\n"
                           << "exec sleep 600\n";
    fs::permissions(linker_, fs::perms::owner_all);
  }

  // Starts the tool with its own TMPDIR; its output goes to a file.
  pid_t start(std::vector<std::string> args) {
    args.insert(args.begin(), testing::image_tool_path());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string log = directory_.file("tool.log");
    pid_t pid = ::fork();
    if (pid == 0) {
      // As from an interactive shell: none of the signals ignored.
      for (int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, SIG_DFL);
      ::setenv("TMPDIR", tmpdir_.c_str(), 1);
      FILE* out = std::freopen(log.c_str(), "w", stdout);
      if (out) ::dup2(STDOUT_FILENO, STDERR_FILENO);
      ::execv(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }

  // The tool's wait status; a tool that does not end in time (waiting on
  // its linker, say) is killed and fails the test.
  int wait_for(pid_t pid) {
    int status = 0;
    auto until = std::chrono::steady_clock::now() + 20s;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "kastrel-image did not end after the signal";
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    return status;
  }

  TemporaryDirectory directory_;
  std::string tmpdir_ = directory_.file("tmp");
  std::string kernel_, output_, linker_;
};

TEST_P(InterruptedBuild, EndsByTheSignalAndLeavesNothing) {
  const Interrupt& c = GetParam();
  pid_t linker = 0;
  pid_t tool = 0;
  if (c.phase != Phase::compressing) {
    make_linker(c.phase);
    write_file_atomically(kernel_, testing::kernel_like_bytes(100000), "kernel");
    tool = start({kernel_, "-o", output_, "--ld", linker_});
    std::string line = wait_for_line(directory_.file("ld.pid"), 60s);
    ASSERT_FALSE(line.empty()) << "the linker never started";
    linker = std::stoi(line);
    // The payload and the links' outputs are in the temporary folder while
    // the linker runs.
    ASSERT_EQ(entries(tmpdir_).size(), 1u);
    std::vector<std::string> made = entries(tmpdir_ + "/" + entries(tmpdir_).front());
    std::sort(made.begin(), made.end());
    if (c.phase == Phase::linking)
      EXPECT_EQ(made, (std::vector<std::string>{"checked.elf", "payload.lzma"}));
    else
      EXPECT_EQ(made, (std::vector<std::string>{"checked.elf", "linked.elf", "payload.lzma"}));
  } else {
    // Incompressible, so the encoder is busy for seconds.
    Bytes noise(16u << 20);
    std::mt19937 random(3);
    for (auto& b : noise) b = static_cast<uint8_t>(random());
    write_file_atomically(kernel_, noise, "kernel");
    tool = start({kernel_, "-o", output_});
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_EQ(::kill(tool, c.signal_number), 0);
  int status = wait_for(tool);

  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), c.signal_number);
  if (linker != 0) EXPECT_FALSE(process_runs(linker)) << "the linker runs on";
  EXPECT_TRUE(entries(tmpdir_).empty()) << entries(tmpdir_).front();
  for (const std::string& name : entries(directory_.path()))
    EXPECT_TRUE(name != "boot.elf" && name.rfind(".kastrel-image", 0) != 0) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Signals, InterruptedBuild,
    ::testing::Values(Interrupt{"sigint_while_linking", SIGINT, Phase::linking},
                      Interrupt{"sigterm_while_linking", SIGTERM, Phase::linking},
                      Interrupt{"sighup_while_linking", SIGHUP, Phase::linking},
                      Interrupt{"sigterm_while_linking_with_gc_sections", SIGTERM,
                                Phase::linking_with_gc_sections},
                      Interrupt{"sigint_while_compressing", SIGINT, Phase::compressing}),
    [](const auto& info) { return std::string(info.param.name); });

// SIGKILL cannot be caught: the temporary folder stays, but the linker ends
// with the tool.
TEST_F(InterruptedBuild, SigkillTakesTheLinkerWithIt) {
  make_linker(Phase::linking);
  write_file_atomically(kernel_, testing::kernel_like_bytes(100000), "kernel");
  pid_t tool = start({kernel_, "-o", output_, "--ld", linker_});
  std::string line = wait_for_line(directory_.file("ld.pid"), 60s);
  ASSERT_FALSE(line.empty()) << "the linker never started";
  pid_t linker = std::stoi(line);
  ASSERT_EQ(::kill(tool, SIGKILL), 0);
  wait_for(tool);
  auto until = std::chrono::steady_clock::now() + 10s;
  while (process_runs(linker) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(process_runs(linker)) << "the linker outlived the tool";
  EXPECT_FALSE(fs::exists(output_));
}

// The handler itself: registered files go before the folders that hold
// them, and the program ends by the signal. A child process stands in for
// the tool, stopped at a known point.
TEST(InterruptCleanup, RemovesRegisteredFilesThenFoldersAndEndsByTheSignal) {
  TemporaryDirectory directory;
  const std::string folder = directory.file("work");
  const std::string inner = folder + "/half-written";
  const std::string beside = directory.file(".kastrel-image.output");
  // Also keeps `directory`, whose registration the child inherits, from
  // being removed as an empty folder.
  const std::string kept = directory.file("kept");
  pid_t pid = ::fork();
  if (pid == 0) {
    remove_registered_paths_on_interrupt();
    RemovedOnInterrupt removed_folder(folder, RemovedOnInterrupt::Kind::folder);
    fs::create_directory(folder);
    RemovedOnInterrupt removed_inner(inner, RemovedOnInterrupt::Kind::file);
    RemovedOnInterrupt removed_beside(beside, RemovedOnInterrupt::Kind::file);
    std::ofstream(inner) << "x";
    std::ofstream(beside) << "x";
    {
      // Released registrations are no longer removed.
      RemovedOnInterrupt released(kept, RemovedOnInterrupt::Kind::file);
      std::ofstream(kept) << "x";
    }
    ::raise(SIGTERM);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(beside));
  EXPECT_TRUE(fs::exists(kept));
}

// The temporary output beside the output: a child writes a large file and is
// stopped as soon as the temporary file appears, long before the write, the
// flush and the rename are done.
TEST(InterruptCleanup, RemovesTheTemporaryOutput) {
  // The child inherits the registration of `base`: the folder of its own
  // inside keeps `base` from being removed as an empty folder.
  TemporaryDirectory base;
  const std::string folder = base.file("output");
  fs::create_directory(folder);
  const std::string output = folder + "/boot.elf";
  pid_t pid = ::fork();
  if (pid == 0) {
    remove_registered_paths_on_interrupt();
    write_file_atomically(output, Bytes(64u << 20, 0x5A), "output");
    _exit(0);
  }
  auto until = std::chrono::steady_clock::now() + 20s;
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < until) {
    for (const std::string& name : entries(folder))
      seen = seen || name.rfind(".kastrel-image.", 0) == 0;
    if (!seen) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(seen) << "no temporary output appeared";
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the write ended before the signal";
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_TRUE(entries(folder).empty()) << entries(folder).front();
}

}  // namespace
}  // namespace kastrel::image
