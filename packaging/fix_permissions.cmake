# Run by cpack on the staged tree before it packs it: every directory gets
# mode 0755, as Debian's packaging tools give them, whatever the umask of
# whoever built (with 002, cmake and cpack make them 0775, which lintian
# rejects). Files are installed with modes of their own.
file(GLOB_RECURSE directories LIST_DIRECTORIES true
     "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(directory IN LISTS directories)
  if(IS_DIRECTORY "${directory}" AND NOT IS_SYMLINK "${directory}")
    file(CHMOD "${directory}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE
         OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
