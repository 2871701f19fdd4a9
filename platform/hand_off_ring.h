#ifndef KESTRIM_PLATFORM_HAND_OFF_RING_H_
#define KESTRIM_PLATFORM_HAND_OFF_RING_H_

// The counters of a ring through which one thread hands numbered jobs to
// others. The jobs themselves live in the owner's fixed array, job n at
// n % its size; the owner never hands out more than that array holds
// beyond the oldest job it has not taken back, so a number is reused only
// once its job is over and its outcome read.

#include <atomic>

struct HandOffRing {
  // Jobs handed out so far; written by the owner alone, each job's
  // contents before its number is counted here.
  std::atomic<unsigned long> published{0};
  // Jobs some thread has taken on so far.
  std::atomic<unsigned long> claimed{0};
};

// Makes job `number`, whose contents are written, available to be taken;
// only the owner calls this, with numbers in order.
inline void Publish(HandOffRing& ring, unsigned long number) {
  // Sequentially consistent, so that a worker that finds nothing, and then
  // says it sleeps, is either seen sleeping by the owner or sees the job.
  ring.published.store(number + 1, std::memory_order_seq_cst);
}

// Takes on up to `most` of the oldest jobs no thread has taken: the first
// one's number in `*first`, how many as the result (0: none waits).
inline unsigned long Claim(HandOffRing& ring, unsigned long most,
                           unsigned long* first) {
  unsigned long claimed = ring.claimed.load(std::memory_order_relaxed);
  for (;;) {
    // Acquire: the contents of every job counted are seen.
    unsigned long published = ring.published.load(std::memory_order_acquire);
    if (claimed == published) return 0;
    unsigned long count =
        published - claimed < most ? published - claimed : most;
    if (ring.claimed.compare_exchange_weak(claimed, claimed + count,
                                           std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
      *first = claimed;
      return count;
    }
  }
}

// True while some job handed out waits for a thread to take it on.
inline bool HasUnclaimed(const HandOffRing& ring) {
  return ring.claimed.load(std::memory_order_seq_cst) !=
         ring.published.load(std::memory_order_seq_cst);
}

#endif  // KESTRIM_PLATFORM_HAND_OFF_RING_H_
