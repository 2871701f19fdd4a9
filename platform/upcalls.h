#ifndef KESTRIM_PLATFORM_UPCALLS_H_
#define KESTRIM_PLATFORM_UPCALLS_H_

// What the lower parts of the file layer (reading listings, the descriptor
// window, reading ahead) ask of the parts above them, which they do not
// include: the file API fills the table in, so that dependencies run one
// way, from the API down.

struct FindListing;

struct Upcalls {
  // Takes in finished deletions and hands on waiting ones, without
  // waiting: between the walk's own round trips.
  void (*keep_deletions_going)();
  // Waits for one running deletion or removal; false when none runs.
  bool (*wait_for_running)();
  // Has the subdirectories of a listing just read read ahead.
  void (*read_ahead)(FindListing* listing);
  // Closes what was read ahead in a listing and not taken.
  void (*drop_read_ahead)(FindListing* listing);
  // Descriptors held for reading ahead, now or soon.
  int (*descriptors_read_ahead)();
};

// The table in use; the file API's functions.
extern const Upcalls g_upcalls;

#endif  // KESTRIM_PLATFORM_UPCALLS_H_
