#ifndef KESTRIM_PLATFORM_DELETION_POLICY_H_
#define KESTRIM_PLATFORM_DELETION_POLICY_H_

// Whether a deletion goes to the kernel's workers or is done on the spot.
//
// Queuing pays only where a deletion on the spot waits: for the disk to
// discard the blocks it freed, for a file system's server. Then many waits
// overlap. Where a deletion works the processor instead (most local file
// systems, and btrfs above all), a worker costs as much and more: a wake-up,
// a switch, a copy of the name, a lock shared with the other workers. So the
// policy times deletions on the spot and, while they are slow, how much of
// that time the thread spent off the processor. Files are queued while that
// waiting is long, but for one in 32 (none where a deletion on the spot
// takes over half a millisecond); directories too, or while removing one
// waits on its own.
//
// Measuring while queued work runs would see that work's own contention as
// waiting, and keep queuing for its own sake. So once queuing has gone on a
// while the policy asks for a probe: what runs is let finish, and the next
// deletions of each kind are timed on the spot, alone.

// What a deletion removes: files and directories are timed apart, since
// removing a directory frees its block even where no file holds data.
enum class Kind { kFile, kDirectory };

// A deletion on the spot being timed.
struct SpotTimer {
  long wall;  // when it started, in nanoseconds
  long cpu;   // the thread's processor time then; -1 when not measured
};

// True when the next deletion of `kind` should go to the kernel's workers.
// `after_removal`: a directory whose last entry was a subdirectory that the
// kernel just removed.
bool ShouldQueue(Kind kind, bool after_removal);

// True when the last probe found a file deletion on the spot to take over
// half a millisecond: the file system's server is far away, and the walk
// gains by running far ahead of the deletions it has started.
bool DeletionsAreFar();

// True once queuing has gone on a while: where it may wait, the caller lets
// everything in flight finish, then calls StartProbe.
bool WantsProbe();

// Has the next deletions of each kind done on the spot, and timed alone.
void StartProbe();

// Starts timing a deletion of `kind` on the spot.
SpotTimer StartTiming(Kind kind);

// Takes in what the deletion timed by `timer` took.
void FinishTiming(Kind kind, const SpotTimer& timer);

// Takes in what a deletion of `kind` made and timed by a worker took: in
// all, and off the processor, in nanoseconds.
void NoteTiming(Kind kind, long wall, long waiting);

// Notes the statfs type of the file system deleted in, and how many
// processors the process may run on.
void SetFileSystemType(long type);

// True where every call is a request to a server (FUSE and network file
// systems). A deletion there is made while its directory is locked, so
// deletions inside one directory never overlap one another, whatever is in
// flight; and the walk's own calls wait on the server as much.
bool FileSystemIsServed();

// Worker threads of the program's own (see worker_pool.h) that delete files
// faster than one thread on a file system of statfs type `type`, for a
// process allowed to run on `processors` processors; 0 where they gain
// nothing.
unsigned WorkersFor(long type, int processors);

// Workers that pay where the file system noted last is deleted in, by the
// processors the process may run on.
unsigned WorkersWanted();

// True when the next deletion of `kind` goes to the program's workers:
// they pay here, and deleting files has been found not to wait, nor
// removing directories (whose probe the workers time, being where the
// removals are made).
bool ShouldHandToWorkers(Kind kind);

// Forgets everything measured.
void ResetDeletionPolicy();

#endif  // KESTRIM_PLATFORM_DELETION_POLICY_H_
