/*
 * Gives tests scratch directories and mounted file systems, runs programs with their output
 * captured, and offers small file, descriptor and process helpers. TempDir makes a unique
 * directory and removes it on destruction. TmpfsDir, Ext4Image, SlowfsMount, SshfsMount and
 * BindfsMount mount a file system on scratch directories they hold when privileges allow; when
 * they cannot, their path stays empty, and the two FUSE mounts built on sshfs and bindfs also
 * store the reason in why_not_. RunProgram and RunAnswering start a command with Spawn, read its
 * output and error together with Drain, and then reap it with WaitFor. Many steps go through
 * Shell, which discards a command's output and reports only whether it succeeded.
 */
#include "tests/temp_tree.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <netinet/in.h>
#include <pty.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

extern char** environ;

TempDir::TempDir(const std::string& base) {
  std::string pattern = base + "/kestrim-test-XXXXXX";
  // mkdtemp fills in the six X's of the writable buffer in place and creates the directory with
  // mode 0700; the chmod below widens it to 0755 so that other users can enter it.
  path_ = ::mkdtemp(pattern.data());
  ::chmod(path_.c_str(), 0755);
}

// Clearing the immutable flag and restoring the owner's rwx first lets remove_all delete entries
// it could not otherwise remove; errors from all three steps are ignored.
TempDir::~TempDir() {
  std::error_code ignored;
  // Undo what tests do to make entries hard to remove.
  Shell("chattr -R -i '" + path_ + "' 2>/dev/null; chmod -R u+rwx '" + path_ +
        "' 2>/dev/null");
  fs::remove_all(path_, ignored);
}

// Joins with a single "/" and does no normalising, so dir / "a/b" is path_ + "/a/b".
std::string TempDir::operator/(const std::string& relative) const {
  return path_ + "/" + relative;
}

namespace {

bool IsTmpfs(const std::string& path) {
  struct statfs file_system;
  return ::statfs(path.c_str(), &file_system) == 0 &&
         file_system.f_type == TMPFS_MAGIC;
}

}  // namespace

// The base is /dev/shm when that is tmpfs, otherwise /tmp. A directory already on tmpfs is used as
// it is; otherwise a fresh tmpfs is mounted over it, which needs mount privilege. When both fail,
// path_ stays empty.
TmpfsDir::TmpfsDir() : dir_(IsTmpfs("/dev/shm") ? "/dev/shm" : "/tmp") {
  if (IsTmpfs(dir_.path())) {
    path_ = dir_.path();
  } else if (::mount("kestrim-test", dir_.path().c_str(), "tmpfs", 0,
                     nullptr) == 0) {
    mounted_ = true;
    ::chmod(dir_.path().c_str(), 0755);
    path_ = dir_.path();
  }
}

TmpfsDir::~TmpfsDir() {
  // Only a tmpfs that this object mounted is detached. This body runs before dir_ is destroyed, so
  // the directory is emptied of the mount before TempDir removes it.
  if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

std::string TmpfsDir::operator/(const std::string& relative) const {
  return path_ + "/" + relative;
}

Ext4Image::Ext4Image() {
  std::string image = dir_ / "image";
  std::string mount_point = dir_ / "original";
  // Only root builds the 64M ext4 image and loop-mounts it at "original". On any failure original_
  // stays empty.
  if (::geteuid() == 0 && ::mkdir(mount_point.c_str(), 0755) == 0 &&
      Shell("truncate -s 64M '" + image + "' && mkfs.ext4 -q -F '" + image +
            "' && mount -o loop '" + image + "' '" + mount_point + "'")) {
    original_ = mount_point;
  }
}

Ext4Image::~Ext4Image() {
  UnmountCopy();
  if (!original_.empty()) ::umount2(original_.c_str(), MNT_DETACH);
}

std::string Ext4Image::MountCopy() {
  // The previous copy and the original are unmounted without detaching first, so the image is
  // written out before it is copied. The first call mounts copy1.img and the second mounts
  // copy2.img, both at dir_/copy. Returns "" when the copy or the mount fails.
  UnmountCopy();
  ::umount2(original_.c_str(), 0);
  // A new file each time, mounted where the last was, so that paths match:
  // the loop device of the last copy may still be letting go of its file.
  std::string file = dir_ / ("copy" + std::to_string(++copies_) + ".img");
  std::string mount_point = dir_ / "copy";
  ::mkdir(mount_point.c_str(), 0755);
  if (!Shell("cp --sparse=always '" + dir_ / "image" + "' '" + file +
             "' && mount -o loop '" + file + "' '" + mount_point + "'")) {
    return "";
  }
  copy_ = mount_point;
  return copy_;
}

void Ext4Image::UnmountCopy() {
  // Clearing copy_ makes a second call, including the one from the destructor, do nothing.
  if (copy_.empty()) return;
  ::umount2(copy_.c_str(), 0);
  copy_.clear();
}

SlowfsMount::SlowfsMount(const std::string& slowfs,
                         const std::string& options) {
  // An empty slowfs path, an empty source, a non-root user or no usable /dev/fuse leave path_
  // empty. `options` is spliced in unquoted, so it can hold several words.
  if (slowfs.empty() || source_.path().empty() || ::geteuid() != 0 ||
      ::access("/dev/fuse", R_OK | W_OK) != 0) {
    return;
  }
  // It goes into the background once mounted.
  if (Shell("'" + slowfs + "' " + options + " '" + source_.path() + "' '" +
            mount_point_.path() + "'")) {
    path_ = mount_point_.path();
  }
}

SlowfsMount::~SlowfsMount() {
  // A plain unmount is tried first; a lazy detach is used only when that fails, for example when
  // the mount is busy.
  if (!path_.empty() && ::umount2(path_.c_str(), 0) != 0) {
    ::umount2(path_.c_str(), MNT_DETACH);
  }
}

void MakeTree(const std::string& root,
              const std::vector<std::string>& entries) {
  // Entry syntax: "a->b" makes a link a pointing to b, a trailing "/" makes a directory with its
  // parents, a trailing "|" makes a FIFO, and anything else makes a file holding "x". Only
  // directory entries create parents, so for {"d/", "d/f", "l->d"} "d/" must come before "d/f".
  // Because "->" is checked first, "x->y/" is a link.
  for (const std::string& entry : entries) {
    std::string::size_type arrow = entry.find("->");
    if (arrow != std::string::npos) {
      fs::create_symlink(entry.substr(arrow + 2),
                         root + "/" + entry.substr(0, arrow));
    } else if (entry.back() == '/') {
      fs::create_directories(root + "/" + entry);
    } else if (entry.back() == '|') {
      std::string name = root + "/" + entry.substr(0, entry.size() - 1);
      ::mkfifo(name.c_str(), 0644);
    } else {
      std::FILE* file = std::fopen((root + "/" + entry).c_str(), "w");
      if (file != nullptr) {
        std::fputs("x", file);
        std::fclose(file);
      }
    }
  }
}

std::string ListTree(const std::string& root) {
  std::error_code error;
  // ListTree writes in MakeTree's syntax, so its output can be compared with the list that built
  // the tree. symlink_status makes a dangling root link count as present; only a root that does
  // not exist at all gives "(missing)". The root itself is not listed, and links are reported
  // without being followed.
  if (!fs::exists(fs::symlink_status(root, error))) return "(missing)";
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(
           root, fs::directory_options::skip_permission_denied, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    std::string name = it->path().lexically_relative(root).string();
    fs::file_status status = it->symlink_status();
    if (fs::is_symlink(status)) {
      name += "->" + fs::read_symlink(it->path(), error).string();
    } else if (fs::is_directory(status)) {
      name += "/";
    } else if (fs::is_fifo(status)) {
      name += "|";
    }
    lines.push_back(name);
  }
  // Sorting makes the text independent of the order in which directories return their entries.
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

namespace {

std::string ReadAll(int fd) {
  std::string text;
  char buffer[65536];
  ssize_t n;
  // Stops at end of file or on the first read error, keeping what was read so far.
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

std::string CaptureStdout(const std::function<void()>& body) {
  // Flushing before the swap sends earlier buffered output to the real stdout. The temporary file
  // is unlinked at once, so it disappears when closed. Only what reaches descriptor 1 while body
  // runs is captured.
  std::fflush(stdout);
  char name[] = "/tmp/kestrim-stdout-XXXXXX";
  int file = ::mkstemp(name);
  ::unlink(name);
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(file, STDOUT_FILENO);
  body();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::lseek(file, 0, SEEK_SET);
  std::string text = ReadAll(file);
  ::close(file);
  return text;
}

namespace {

// Starts `argv` with the given descriptors as its standard input (closed
// when -1), output and error; -1 when it cannot be started.
pid_t Spawn(const std::vector<std::string>& argv, int in, int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
  }
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  std::vector<char*> args;
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  // posix_spawnp searches PATH for args[0]. The pointers in args refer to argv's strings, which
  // outlive the call.
  int spawned =
      ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

bool Shows(const std::string& text, const std::string* prompt) {
  // With no prompt this is always false, so Drain reads until both descriptors end.
  return prompt != nullptr && text.find(*prompt) != std::string::npos;
}

// Reads `fds` (-1 for none) into `targets` until both have ended (a
// pseudo-terminal ends with EIO), or, given a `prompt`, until the first has
// shown it. Both are drained together so that neither can fill and stall.
void Drain(int (&fds)[2], std::string* (&targets)[2],
           const std::string* prompt = nullptr) {
  // The prompt is checked before each select, so on return targets[0] may also hold text after the
  // prompt that arrived in the same read. A read of zero or an error, such as EIO from a terminal,
  // closes that descriptor.
  while ((fds[0] >= 0 || fds[1] >= 0) && !Shows(*targets[0], prompt)) {
    fd_set set;
    FD_ZERO(&set);
    for (int fd : fds) {
      if (fd >= 0) FD_SET(fd, &set);
    }
    // There is no timeout, so this blocks until one descriptor is readable; a select failure ends
    // draining.
    if (::select(std::max(fds[0], fds[1]) + 1, &set, nullptr, nullptr,
                 nullptr) < 0) {
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || !FD_ISSET(fds[i], &set)) continue;
      char buffer[65536];
      ssize_t n = ::read(fds[i], buffer, sizeof buffer);
      if (n > 0) {
        targets[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
  }
}

int WaitFor(pid_t pid) {
  int status;
  ::waitpid(pid, &status, 0);
  // Returns 128 plus the signal number as shells report it, so a process killed by signal 9 gives
  // 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A pseudo-terminal in raw mode, so that what the program writes arrives
// unchanged; false when there is none to be had.
bool OpenTerminal(int* controller, int* terminal) {
  struct termios raw;
  ::cfmakeraw(&raw);
  return ::openpty(controller, terminal, nullptr, &raw, nullptr) == 0;
}

}  // namespace

RunResult RunProgram(const std::vector<std::string>& argv, const char* input,
                     Output output, const char* out_file) {
  char in_name[] = "/tmp/kestrim-stdin-XXXXXX";
  // stdin is a temporary file that is already unlinked, so the program reads `input` as a regular
  // file from offset 0; with no input, stdin is closed.
  int in = ::mkstemp(in_name);
  ::unlink(in_name);
  if (input != nullptr) {
    std::string text = input;
    if (::write(in, text.data(), text.size()) < 0) return {};
    ::lseek(in, 0, SEEK_SET);
  }
  int out[2] = {-1, -1};
  int err[2];
  if (::pipe(err) != 0) return {};
  if (out_file != nullptr) {
    // out_file is opened without O_CREAT, so it must already exist. out[0] then stays -1, and only
    // the error stream is drained.
    out[1] = ::open(out_file, O_WRONLY | O_CLOEXEC);
  } else if (output == Output::kTerminal) {
    if (!OpenTerminal(&out[0], &out[1])) return {};
  } else if (::pipe(out) != 0) {
    return {};
  }
  // The parent closes its own write ends after spawning, so Drain sees the end of each stream once
  // the child and its descendants have closed theirs.
  pid_t pid = Spawn(argv, input != nullptr ? in : -1, out[1], err[1]);
  ::close(in);
  ::close(out[1]);
  ::close(err[1]);
  RunResult result;
  int fds[2] = {out[0], err[0]};
  std::string* targets[2] = {&result.out, &result.err};
  // When the spawn fails, the read ends are closed and the default status is returned.
  if (pid < 0) {
    for (int fd : fds) ::close(fd);
    return result;
  }
  Drain(fds, targets);
  result.status = WaitFor(pid);
  return result;
}

RunResult RunAnswering(const std::vector<std::string>& argv,
                       const std::string& prompt,
                       const std::function<void(int pid)>& meanwhile,
                       const std::string& answer) {
  int in[2];
  int out[2];
  int err[2];
  RunResult result;
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) return result;
  pid_t pid = Spawn(argv, in[0], out[1], err[1]);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  int fds[2] = {out[0], err[0]};
  std::string* targets[2] = {&result.out, &result.err};
  if (pid >= 0) {
    // Reads until the prompt appears on stdout, then lets `meanwhile` act on the waiting process.
    // The answer is written next, and stdin is closed so the program sees end of input after it.
    // If the prompt never appears, the first Drain already runs to the end of both streams.
    Drain(fds, targets, &prompt);
    meanwhile(pid);
    // A program that stopped reading shows it in its status and output.
    if (::write(in[1], answer.data(), answer.size()) < 0) {
    }
  }
  ::close(in[1]);
  Drain(fds, targets);
  if (pid >= 0) result.status = WaitFor(pid);
  return result;
}

std::string CopyInto(const std::string& path, const std::string& into) {
  // The destination path is returned even when the copy fails; an existing file at that path is
  // overwritten.
  std::string copy = into + "/" + fs::path(path).filename().string();
  std::error_code ignored;
  fs::copy_file(path, copy, fs::copy_options::overwrite_existing, ignored);
  return copy;
}

bool IsRoot() { return ::geteuid() == 0; }

// A prefix for argv that runs a command with user and group 65534 and no supplementary groups;
// CanSwitchUsers checks that setpriv can do this here.
const std::vector<std::string> kAsNobody = {"setpriv", "--reuid=65534",
                                            "--regid=65534", "--clear-groups"};

bool CanSwitchUsers() {
  return IsRoot() &&
         Shell("setpriv --reuid=65534 --regid=65534 --clear-groups true");
}

// Every line ends with "\n", the last one included, so "b\na" becomes "a\nb\n".
std::string SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  std::string sorted;
  for (const std::string& line : lines) sorted += line + "\n";
  return sorted;
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as "".
  std::ifstream file(path);
  std::stringstream held;
  held << file.rdbuf();
  return held.str();
}

int OpenDescriptors() {
  int count = 0;
  // The count includes the descriptor this iteration holds open on /proc/self/fd, so compare only
  // counts taken the same way.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    static_cast<void>(entry);
    ++count;
  }
  return count;
}

std::string PathOf(int fd) {
  char path[4096];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink adds no terminating NUL, and a result that fills the buffer may be cut short, so both
  // that case and a failure give "".
  ssize_t length = ::readlink(link.c_str(), path, sizeof path);
  if (length < 0 || length == static_cast<ssize_t>(sizeof path)) return "";
  return std::string(path, static_cast<std::size_t>(length));
}

bool Shell(const std::string& command) {
  // Runs the command through the shell. Callers wrap paths in single quotes, so the paths must not
  // contain one.
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Recursively gives user and group kNobody to path.
bool GiveToNobody(const std::string& path) {
  return Shell("chown -R " + std::to_string(kNobody) + ":" +
               std::to_string(kNobody) + " '" + path + "'");
}

namespace {

// A port of 127.0.0.1 that nothing listens on at this moment; 0 if none.
int SparePort() {
  // Binding to port 0 lets the kernel choose a free port, and getsockname reads which one. The
  // socket is closed afterwards, so the port can be taken again before it is used.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// True when something accepts connections on `port` of 127.0.0.1.
bool Listens(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // A blocking connect; a refusal or any other error gives false.
  bool up =
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return up;
}

// The last line of the file `path`, or `otherwise` when it has none.
std::string LastLine(const std::string& path, const std::string& otherwise) {
  std::ifstream file(path);
  std::string last = otherwise;
  // Blank lines are skipped, so trailing empty lines do not hide the last message; a missing file
  // gives `otherwise`.
  for (std::string line; std::getline(file, line);) {
    if (!line.empty()) last = line;
  }
  return last;
}

}  // namespace

SshfsMount::SshfsMount() {
  if (!IsRoot() || ::access("/dev/fuse", R_OK | W_OK) != 0 ||
      source_.path().empty()) {
    why_not_ = "needs root, /dev/fuse and a tmpfs";
    return;
  }
  if (!Shell("command -v sshfs")) {
    why_not_ = "no sshfs (apt-get install sshfs)";
    return;
  }
  if (!StartServer()) return;
  std::string log = keys_ / "sshfs.log";
  // Only what connecting without a question needs; otherwise as sshfs comes.
  // It stays in the foreground until it has connected and mounted.
  if (Shell("{ sshfs -F /dev/null -p " + std::to_string(port_) +
            " -o IdentityFile='" + keys_ / "client" +
            "' -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
            " -o BatchMode=yes -o LogLevel=ERROR 'root@127.0.0.1:" +
            source_.path() + "' '" + mount_point_.path() + "' 2>'" + log +
            "'; }")) {
    path_ = mount_point_.path();
  } else {
    why_not_ = "sshfs could not mount: " + LastLine(log, "no message");
    StopServer();
  }
}

SshfsMount::~SshfsMount() {
  // The mount first: sshfs ends with it, and so does the session it had.
  if (!path_.empty() && ::umount2(path_.c_str(), 0) != 0) {
    ::umount2(path_.c_str(), MNT_DETACH);
  }
  StopServer();
}

bool SshfsMount::StartServer() {
  // sshd re-executes itself, so it must be named by its full path.
  const std::string sshd = "/usr/sbin/sshd";
  if (::access(sshd.c_str(), X_OK) != 0) {
    why_not_ = "no " + sshd + " (apt-get install openssh-server)";
    return false;
  }
  // sshd refuses to start without its privilege separation directory.
  ::mkdir("/run/sshd", 0755);
  // The same key serves as the client identity and as the only authorized key.
  if (!Shell("ssh-keygen -q -t ed25519 -N '' -f '" + keys_ / "host" +
             "' && ssh-keygen -q -t ed25519 -N '' -f '" + keys_ / "client" +
             "' && cp '" + keys_ / "client.pub" + "' '" +
             keys_ / "authorized_keys" + "'")) {
    why_not_ = "ssh-keygen could not make the keys (openssh-client)";
    return false;
  }
  const std::string sftp_server = "/usr/lib/openssh/sftp-server";
  std::string log = keys_ / "sshd.log";
  // The port can be taken between finding it free and sshd listening on it;
  // then sshd exits, and another port is tried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = SparePort();
    // A port of 0 means no socket could be bound, so no further attempt is made.
    if (port_ == 0) break;
    std::ofstream config(keys_ / "sshd_config");
    config << "ListenAddress 127.0.0.1\n"
           << "Port " << port_ << "\n"
           << "HostKey " << keys_ / "host"
           << "\n"
           << "AuthorizedKeysFile " << keys_ / "authorized_keys"
           << "\n"
           << "AuthenticationMethods publickey\n"
           << "PermitRootLogin prohibit-password\n"
           << "UsePAM no\n"
           // The keys are below /tmp, which everyone may write to.
           << "StrictModes no\n"
           << "PidFile none\n"
           << "Subsystem sftp "
           << (::access(sftp_server.c_str(), X_OK) == 0 ? sftp_server
                                                        : "internal-sftp")
           << "\n";
    config.close();
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // "-D" keeps sshd in the foreground, so server_ is its own pid, which StopServer can signal
    // and reap. Its log goes to the file named by -E, and its standard streams go to /dev/null.
    server_ = Spawn({sshd, "-D", "-f", keys_ / "sshd_config", "-E", log}, null,
                    null, null);
    ::close(null);
    if (server_ < 0) break;
    // Up to 5 s for it to listen, unless it exits first.
    for (int waited = 0; waited < 500; ++waited) {
      if (Listens(port_)) return true;
      int status;
      if (::waitpid(server_, &status, WNOHANG) == server_) {
        server_ = -1;
        break;
      }
      ::usleep(10000);
    }
    // A server still running after the wait is killed before the next port is tried.
    StopServer();
  }
  why_not_ = "sshd did not start: " + LastLine(log, "no message");
  return false;
}

void SshfsMount::StopServer() {
  // Sends SIGTERM and then waits until the process is reaped. Resetting server_ to -1 makes later
  // calls do nothing.
  if (server_ < 0) return;
  ::kill(server_, SIGTERM);
  int status;
  ::waitpid(server_, &status, 0);
  server_ = -1;
}

BindfsMount::BindfsMount() {
  if (!IsRoot() || ::access("/dev/fuse", R_OK | W_OK) != 0 ||
      source_.path().empty()) {
    why_not_ = "needs root, /dev/fuse and a tmpfs";
    return;
  }
  if (!Shell("command -v bindfs")) {
    why_not_ = "no bindfs (apt-get install bindfs)";
    return;
  }
  // The log lies beside the mount point rather than inside it and is removed once read.
  std::string log = mount_point_.path() + ".log";
  // It goes into the background once mounted.
  if (Shell("{ bindfs '" + source_.path() + "' '" + mount_point_.path() +
            "' 2>'" + log + "'; }")) {
    path_ = mount_point_.path();
  } else {
    why_not_ = "bindfs could not mount: " + LastLine(log, "no message");
  }
  ::unlink(log.c_str());
}

BindfsMount::~BindfsMount() {
  if (!path_.empty() && ::umount2(path_.c_str(), 0) != 0) {
    ::umount2(path_.c_str(), MNT_DETACH);
  }
}
