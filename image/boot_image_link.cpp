#include "image/boot_image_link.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>

#include "boot/memory_map.h"
#include "image/elf_reader.h"
#include "image/image_error.h"
#include "image/interrupt_cleanup.h"
#include "image/payload_stream.h"
#include "image/temporary_directory.h"

extern char** environ;

namespace kastrel::image {

namespace {

// The link script picks the stream out by this input file name.
constexpr const char* kPayloadName = "payload.lzma";
constexpr uint32_t kShfAlloc = 2;
constexpr uint32_t kShtNobits = 8;

// Programs run inside the temporary directory, so paths given relative to
// ours must be made absolute.
std::string absolute(const std::string& path) {
  return std::filesystem::absolute(path).lexically_normal().string();
}

}  // namespace

std::string find_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return absolute(program);
  const char* search = std::getenv("PATH");
  std::string path = search && *search ? search : "/usr/local/bin:/usr/bin:/bin";
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string folder = path.substr(start, end - start);
    std::string candidate = (folder.empty() ? "." : folder) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return absolute(candidate);
    start = end + 1;
  }
  return {};
}

namespace {

// Between fork and exec: only calls that are safe in a forked child. The
// child asks for SIGKILL when its parent dies (even by SIGKILL), so it never
// outlives the tool; exec failures reach the parent through `report`.
[[noreturn]] void exec_child(const std::string& file, char* const* args, int output, int report,
                             const std::string& directory, pid_t parent,
                             const InterruptsHeld& held) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) _exit(127);  // the parent died before the request took
  restore_interrupts_in_child(held);
  int error_number = 0;
  // dup2 onto itself keeps close-on-exec: the pipe is fd 1 when the tool was
  // started with its standard output closed.
  if (::dup2(output, STDOUT_FILENO) < 0 || ::dup2(output, STDERR_FILENO) < 0 ||
      ::fcntl(STDOUT_FILENO, F_SETFD, 0) < 0 || ::fcntl(STDERR_FILENO, F_SETFD, 0) < 0 ||
      (!directory.empty() && ::chdir(directory.c_str()) != 0)) {
    error_number = errno;
  } else {
    ::execve(file.c_str(), args, environ);
    error_number = errno;
  }
  ssize_t ignored = ::write(report, &error_number, sizeof error_number);
  (void)ignored;
  _exit(127);
}

ProgramResult run_in(const std::vector<std::string>& argv, const std::string& directory) {
  std::string file = find_program(argv[0]);
  if (file.empty()) throw ImageError("cannot run '" + argv[0] + "': " + lower_case_error(ENOENT));
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int output_pipe[2];
  int report_pipe[2];
  if (::pipe2(output_pipe, O_CLOEXEC) != 0)
    throw ImageError("cannot make a pipe for '" + argv[0] + "': " + lower_case_error(errno));
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) {
    int error_number = errno;
    ::close(output_pipe[0]);
    ::close(output_pipe[1]);
    throw ImageError("cannot make a pipe for '" + argv[0] + "': " + lower_case_error(error_number));
  }

  pid_t pid = -1;
  int fork_error = 0;
  std::optional<StoppedOnInterrupt> stopped;
  {
    InterruptsHeld held;
    pid_t parent = ::getpid();
    pid = ::fork();
    if (pid == 0)
      exec_child(file, args.data(), output_pipe[1], report_pipe[1], directory, parent, held);
    fork_error = errno;
    if (pid > 0) stopped.emplace(pid);
  }
  ::close(output_pipe[1]);
  ::close(report_pipe[1]);
  if (pid < 0) {
    ::close(output_pipe[0]);
    ::close(report_pipe[0]);
    throw ImageError("cannot run '" + argv[0] + "': " + lower_case_error(fork_error));
  }

  std::string output;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(output_pipe[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(chunk, static_cast<size_t>(n));
  }
  ::close(output_pipe[0]);
  int exec_error = 0;
  ssize_t reported;
  while ((reported = ::read(report_pipe[0], &exec_error, sizeof exec_error)) < 0 &&
         errno == EINTR) {
  }
  ::close(report_pipe[0]);

  // Waited for without reaping, so that the pid is no longer recorded for an
  // interrupt once it may name another process.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  stopped.reset();
  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  if (reported == static_cast<ssize_t>(sizeof exec_error))
    throw ImageError("cannot run '" + argv[0] + "': " + lower_case_error(exec_error));
  return {WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1, output};
}

// Links the loader with the payload.lzma in `directory` into `output` there.
void link_in(const std::string& directory, const ToolPaths& tools,
             const std::vector<std::string>& options, const std::string& output) {
  std::vector<std::string> argv = {tools.ld, "-T", absolute(tools.script),
                                   "--orphan-handling=error"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"-o", output, absolute(tools.loader), "-b", "binary", kPayloadName});
  ProgramResult result = run_in(argv, directory);
  if (result.status != 0) {
    std::string message = result.output;
    while (!message.empty() && message.back() == '\n') message.pop_back();
    throw ImageError("linking the boot image with '" + tools.ld + "' failed" +
                     (message.empty() ? std::string() : ":\n" + message));
  }
}

}  // namespace

ProgramResult run_program(const std::vector<std::string>& argv) { return run_in(argv, ""); }

LinkedImage link_boot_image(const Bytes& stream, const ToolPaths& tools) {
  TemporaryDirectory temporary;
  const std::string checked_name = "checked.elf";
  const std::string linked_name = "linked.elf";
  // Registered before they exist, so an interrupt never misses them.
  const std::string payload = temporary.registered_file(kPayloadName);
  temporary.registered_file(checked_name);
  temporary.registered_file(linked_name);

  // The boot image drops the loader's unused functions (--gc-sections), and
  // sections that nothing uses would go with them unchecked: first the link
  // script's rules and the orphan check see every loader section, in a link
  // with a stream of just a header's length.
  write_new_file(payload, Bytes(kStreamHeaderSize), "placeholder stream");
  link_in(temporary.path(), tools, {}, checked_name);
  std::filesystem::remove(payload);

  write_new_file(payload, stream, "payload stream");
  link_in(temporary.path(), tools, {"--gc-sections"}, linked_name);

  LinkedImage linked;
  linked.linked_elf = read_file(temporary.file(linked_name), "linked image");
  ElfFile elf(linked.linked_elf, "linked image");

  const ElfSection* text = elf.section(".text");
  if (text == nullptr) throw ImageError("linked image has no .text section");
  if (text->address != kLinkAddress) {
    std::ostringstream message;
    message << "linked image's .text starts at 0x" << std::hex << text->address
            << ", not at the link address 0x" << kLinkAddress;
    throw ImageError(message.str());
  }
  // The flat image is .text alone: loaded bytes anywhere else would be lost.
  for (const ElfSection& s : elf.sections())
    if (&s != text && (s.flags & kShfAlloc) && s.type != kShtNobits && s.size > 0)
      throw ImageError("linked image has loaded section '" + s.name +
                       "' outside .text; the boot image would lose its bytes");
  std::optional<uint32_t> end = elf.symbol("kastrel_image_end");
  if (!end || *end != text->address + text->size)
    throw ImageError("linked image's .text does not end at kastrel_image_end");
  linked.boot_image = elf.section_bytes(*text);
  return linked;
}

}  // namespace kastrel::image
