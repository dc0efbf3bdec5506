#include "image/boot_image_link.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>

#include "boot/memory_map.h"
#include "image/elf_reader.h"
#include "image/image_error.h"
#include "image/payload_stream.h"
#include "image/temporary_directory.h"

extern char** environ;

namespace kastrel::image {

namespace {

// The link script picks the stream out by this input file name.
constexpr const char* kPayloadName = "payload.lzma";
constexpr uint32_t kShfAlloc = 2;
constexpr uint32_t kShtNobits = 8;

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

ProgramResult run_in(const std::vector<std::string>& argv, const std::string& directory) {
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0)
    throw ImageError("cannot make a pipe for '" + argv[0] + "': " + lower_case_error(errno));

  SpawnActions actions;
  posix_spawn_file_actions_adddup2(actions.get(), pipe_ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), pipe_ends[1], STDERR_FILENO);
  if (!directory.empty()) posix_spawn_file_actions_addchdir_np(actions.get(), directory.c_str());

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  int spawn_error = ::posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ);
  ::close(pipe_ends[1]);
  if (spawn_error != 0) {
    ::close(pipe_ends[0]);
    throw ImageError("cannot run '" + argv[0] + "': " + lower_case_error(spawn_error));
  }

  std::string output;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(pipe_ends[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(chunk, static_cast<size_t>(n));
  }
  ::close(pipe_ends[0]);

  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  return {WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1, output};
}

// The linker runs inside the temporary directory, so paths given relative to
// ours must be made absolute; a bare program name is left to the PATH search.
std::string absolute(const std::string& path) {
  return std::filesystem::absolute(path).lexically_normal().string();
}

std::string program_path(const std::string& program) {
  return program.find('/') == std::string::npos ? program : absolute(program);
}

// Links the loader with the payload.lzma in `directory` into `output` there.
void link_in(const std::string& directory, const ToolPaths& tools,
             const std::vector<std::string>& options, const std::string& output) {
  std::vector<std::string> argv = {program_path(tools.ld), "-T", absolute(tools.script),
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

  // The boot image drops the loader's unused functions (--gc-sections), and
  // sections that nothing uses would go with them unchecked: first the link
  // script's rules and the orphan check see every loader section, in a link
  // with a stream of just a header's length.
  write_file_atomically(temporary.file(kPayloadName), Bytes(kStreamHeaderSize),
                        "placeholder stream");
  link_in(temporary.path(), tools, {}, "checked.elf");

  write_file_atomically(temporary.file(kPayloadName), stream, "payload stream");
  const std::string linked_name = "linked.elf";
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
