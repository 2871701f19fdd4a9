#ifndef KESTRIM_TESTS_TEMP_TREE_H_
#define KESTRIM_TESTS_TEMP_TREE_H_

// Helpers shared by the tests: real temporary trees, captured output and
// runs of the built program.

#include <functional>
#include <string>
#include <vector>

// A fresh directory under `base`, removed with everything in it at the end.
class TempDir {
 public:
  explicit TempDir(const std::string& base = "/tmp");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `relative` inside this directory.
  std::string operator/(const std::string& relative) const;

 private:
  std::string path_;
};

// A fresh directory on a tmpfs, which lists a directory newest first
// whatever the inode numbers, so that trees made alike list alike: in
// /dev/shm where that is a tmpfs, else on a tmpfs mounted for it (root).
class TmpfsDir {
 public:
  TmpfsDir();
  ~TmpfsDir();
  TmpfsDir(const TmpfsDir&) = delete;
  TmpfsDir& operator=(const TmpfsDir&) = delete;

  // Empty when no tmpfs could be had.
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const;

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string path_;
};

// An ext4 file system in an image file, copied whole for every run so that
// each copy lists its directories alike, in inode order as the program
// deletes there. Needs root, mkfs.ext4 and a loop device.
class Ext4Image {
 public:
  Ext4Image();
  ~Ext4Image();
  Ext4Image(const Ext4Image&) = delete;
  Ext4Image& operator=(const Ext4Image&) = delete;

  // Where to make the tree, mounted; empty when no image could be made.
  const std::string& original() const { return original_; }
  // Unmounts the original, mounts a fresh copy of it and returns where;
  // empty on failure.
  std::string MountCopy();
  // Unmounts the copy.
  void UnmountCopy();

 private:
  TempDir dir_;
  std::string original_;
  std::string copy_;
  int copies_ = 0;
};

// The benchmark's stand-in for a network file system, `slowfs` run with
// `options`, mounted over a fresh directory on a tmpfs, so that it lists in
// a fixed order. Needs root and /dev/fuse.
class SlowfsMount {
 public:
  SlowfsMount(const std::string& slowfs, const std::string& options);
  ~SlowfsMount();
  SlowfsMount(const SlowfsMount&) = delete;
  SlowfsMount& operator=(const SlowfsMount&) = delete;

  // Where it is mounted; empty when it could not be.
  const std::string& path() const { return path_; }

 private:
  TmpfsDir source_;
  TempDir mount_point_;
  std::string path_;
};

// A real network file system: a fresh directory on a tmpfs (which sftp lists
// in the same fixed order) served by sshd over sftp and mounted through
// sshfs with its default options. sshd runs as root with its own
// configuration, a host key and a client key made for it, on a spare port of
// 127.0.0.1 only, and stops when the mount goes. Files made through the mount
// belong to root, and permissions are checked by the server as root. Needs
// root, /dev/fuse, sshd and sshfs.
class SshfsMount {
 public:
  SshfsMount();
  ~SshfsMount();
  SshfsMount(const SshfsMount&) = delete;
  SshfsMount& operator=(const SshfsMount&) = delete;

  // Where it is mounted; empty when it could not be.
  const std::string& path() const { return path_; }
  // Why not, when it could not be.
  const std::string& why_not() const { return why_not_; }

 private:
  bool StartServer();
  void StopServer();

  TmpfsDir source_;
  TempDir keys_;
  TempDir mount_point_;
  std::string path_;
  std::string why_not_;
  int server_ = -1;  // the pid of sshd, running in the foreground
  int port_ = 0;
};

// A file server that finds every entry by its path on the server, as
// bindfs does over a fresh directory on a tmpfs (which it lists in the same
// fixed order), with its default options: what a user on the server does to
// the source shows through the mount at the next call. Needs root,
// /dev/fuse and bindfs.
class BindfsMount {
 public:
  BindfsMount();
  ~BindfsMount();
  BindfsMount(const BindfsMount&) = delete;
  BindfsMount& operator=(const BindfsMount&) = delete;

  // The directory served, as the server sees it.
  const std::string& source() const { return source_.path(); }
  // Where it is mounted; empty when it could not be.
  const std::string& path() const { return path_; }
  // Why not, when it could not be.
  const std::string& why_not() const { return why_not_; }

 private:
  TmpfsDir source_;
  TempDir mount_point_;
  std::string path_;
  std::string why_not_;
};

// Creates entries below `root`: "d/" a directory, "l->target" a symbolic
// link, "p|" a fifo, anything else a file holding "x". Parents come first.
void MakeTree(const std::string& root, const std::vector<std::string>& entries);

// Everything below `root`, sorted, one per line, in MakeTree's notation;
// "(missing)" when `root` itself is gone.
std::string ListTree(const std::string& root);

// What `body` writes to standard output.
std::string CaptureStdout(const std::function<void()>& body);

// The outcome of one run of a program.
struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// How a run's standard output is connected.
enum class Output { kPipe, kTerminal };

// Runs `argv` with `input` on standard input (closed when `input` is null).
// Standard output goes to `out_file` when one is named, else to a pipe or a
// pseudo-terminal in raw mode, and is captured.
RunResult RunProgram(const std::vector<std::string>& argv, const char* input,
                     Output output = Output::kPipe,
                     const char* out_file = nullptr);

// Runs `argv` and waits until it has printed `prompt`; then calls `meanwhile`
// with its process id, writes `answer` to its standard input and collects
// the rest.
RunResult RunAnswering(const std::vector<std::string>& argv,
                       const std::string& prompt,
                       const std::function<void(int pid)>& meanwhile,
                       const std::string& answer);

// Copies the file `path` into directory `into`, keeping its mode; the copy's
// path.
std::string CopyInto(const std::string& path, const std::string& into);

// True when this process runs as root.
bool IsRoot();

// True when commands can be run as the unprivileged user the tests use.
bool CanSwitchUsers();

// The prefix that runs a command as that user.
extern const std::vector<std::string> kAsNobody;

// The lines of `text`, sorted, each ending in a line end.
std::string SortedLines(const std::string& text);

// What the file `path` holds; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// How many descriptors this process has open.
int OpenDescriptors();

// The path of what descriptor `fd` holds, as /proc tells it; empty when it
// cannot.
std::string PathOf(int fd);

// True when the shell command succeeds, its output discarded.
bool Shell(const std::string& command);

// Gives `path` and everything below it to the unprivileged user the tests use.
bool GiveToNobody(const std::string& path);

// The uid and gid of that unprivileged user.
constexpr int kNobody = 65534;

#endif  // KESTRIM_TESTS_TEMP_TREE_H_
