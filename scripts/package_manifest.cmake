# Run by CPack after it has staged the install tree and before it packs it:
# writes "veloran.manifest" at the tree's root. The manifest is the tree's
# mark of ownership: the self-update replaces only a folder whose root holds
# it and whose every file it lists, and reads the package's version from it.
#
# Format, one entry a line:
#   veloran-manifest 1
#   version <project version>
#   file <sha-256 in hex> <path relative to the root>
if(NOT CPACK_TEMPORARY_INSTALL_DIRECTORY OR NOT CPACK_PACKAGE_VERSION)
  message(FATAL_ERROR "package_manifest.cmake runs from CPack only")
endif()

# Archive generators stage under a folder named after the package.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
if(EXISTS "${root}/${CPACK_PACKAGE_FILE_NAME}")
  set(root "${root}/${CPACK_PACKAGE_FILE_NAME}")
endif()
if(NOT EXISTS "${root}/bin/veloran")
  message(FATAL_ERROR "no bin/veloran in the staged tree ${root}")
endif()

set(manifest "veloran.manifest")
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${root}" "${root}/*")
list(REMOVE_ITEM files "${manifest}")
list(SORT files)
set(text "veloran-manifest 1\nversion ${CPACK_PACKAGE_VERSION}\n")
foreach(f IN LISTS files)
  if(f MATCHES "[\n\r]")
    message(FATAL_ERROR "a file name with a line break cannot be listed: ${f}")
  endif()
  file(SHA256 "${root}/${f}" digest)
  string(APPEND text "file ${digest} ${f}\n")
endforeach()
file(WRITE "${root}/${manifest}" "${text}")
message(STATUS "Wrote ${manifest} (${CPACK_PACKAGE_VERSION}) listing the package's files")
