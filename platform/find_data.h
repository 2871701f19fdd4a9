#ifndef KESTRIM_PLATFORM_FIND_DATA_H_
#define KESTRIM_PLATFORM_FIND_DATA_H_

// The types and error codes the file layer speaks in, shared by its parts
// and the walk.

#include <cstdint>

using DWORD = std::uint32_t;

// Reported for a real directory that the walk may descend into.
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
// Asks SetFileAttributesA to make an entry deletable and listable.
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
// Reported, without FILE_ATTRIBUTE_DIRECTORY, for a directory the walk must
// not enter: a mount point, or one that could not be looked at.
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
// GetLastError after FindNextFileA reached the end of a listing cleanly.
constexpr DWORD ERROR_NO_MORE_FILES = 0;
// GetLastError when the entry named does not exist (ENOENT).
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
// GetLastError when no descriptor could be had, even after letting go of
// every one the walk could spare (EMFILE).
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 24;

// Longest entry name a listing delivers, plus the terminator.
constexpr int kMaxNameSize = 256;

// One entry of a listing.
struct WIN32_FIND_DATAA {
  // FILE_ATTRIBUTE_DIRECTORY for a directory that is neither a symbolic link
  // nor a mount point; FILE_ATTRIBUTE_REPARSE_POINT for a directory not to
  // enter; 0 for everything else.
  DWORD dwFileAttributes;
  char cFileName[kMaxNameSize];  // the bare name
  // For a directory: its mode bits, and the device and inode it had when it
  // was looked at, which is what is opened, and changed, later; 0 otherwise.
  unsigned dwPosixMode;
  std::uint64_t nPosixDevice;
  std::uint64_t nPosixInode;
};

// An open listing of one directory.
struct FindListing;
using HANDLE = FindListing*;
constexpr FindListing* INVALID_HANDLE_VALUE = nullptr;

// The error of the last call that failed: an errno value, or
// ERROR_NO_MORE_FILES after a listing ended cleanly.
DWORD GetLastError();

// Notes `error` as the one GetLastError reports; false.
bool Fail(int error);

#endif  // KESTRIM_PLATFORM_FIND_DATA_H_
