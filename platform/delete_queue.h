#ifndef KESTRIM_PLATFORM_DELETE_QUEUE_H_
#define KESTRIM_PLATFORM_DELETE_QUEUE_H_

// The deletion engine: file deletions and directory removals kept in
// flight, by the kernel's workers or the program's own, or made on the
// spot, as the deletion policy chooses; outcomes are collected in the
// order deletions were started.

#include "platform/find_data.h"

// Starts deleting the non-directory `name` inside `listing`. Outcomes are
// collected with FinishDeleteFileA in the order deletions were started, and
// all must be collected before `listing` is closed. False, starting nothing,
// while as many outcomes wait to be collected as there is room for: 256, or
// kMaxUncollectedDeletions where the file system's server is far away;
// there a deletion may wait, not yet started, for its directory's turn.
// Once the run is interrupted, nothing more is started.
bool StartDeleteFileA(HANDLE listing, const char* name);

// Removes directory `name` of `parent` as soon as everything started inside
// it has finished, without waiting for anything else; `directory` is its
// handle, whose listing has ended, and is closed then (INVALID_HANDLE_VALUE
// when it was never opened). Each removal that fails is counted in
// FailedDirectoryRemovals.
void RemoveDirectoryWhenEmptyA(HANDLE parent, const char* name,
                               HANDLE directory);

// Takes in deletions that have finished and hands those waiting for their
// directory's turn to the kernel, without waiting; for the file layer to
// call between its own round trips, so that deletions never wait on the
// walk's reads and looks.
void KeepDeletionsGoingA();

// Waits until one directory removal in flight has finished, the removed
// directory's descriptor closed too; false when none is in flight.
bool WaitForRemovalA();

// Waits until one deletion or directory removal in flight has finished,
// whether or not its outcome has been collected; false when none is in
// flight.
bool WaitForRunningA();

// Directory removals that have failed so far.
unsigned long FailedDirectoryRemovals();

// Collects the oldest uncollected deletion: its name (valid until the next
// start), whether the entry is gone, and whether it was ever started (once
// the run is interrupted, deletions not yet started are dropped, and leave
// the entry). With `wait` false only one that has already finished is
// collected. False when there is nothing to collect.
bool FinishDeleteFileA(bool wait, const char** name, bool* deleted,
                       bool* started);

// Deletions whose outcomes may wait to be collected at one time, at most.
// Outcomes are collected in start order, so the walk can be only this many
// deletions ahead of the oldest unfinished one. Where a server far away
// makes each deletion three round trips, done one after another inside a
// directory, the walk would otherwise wait on them.
constexpr int kMaxUncollectedDeletions = 2048;

// Forgets every deletion, the kernel's ring and what the workers did, for
// a walk afresh; only while nothing is in flight.
void ResetDeleteQueue();

#endif  // KESTRIM_PLATFORM_DELETE_QUEUE_H_
