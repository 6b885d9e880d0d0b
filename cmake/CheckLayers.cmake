# The build/layers test: no engine source includes a Qt Widgets or web-engine
# header, or a header of one of our widget libraries; and no source of ours
# includes a header of a library of ours its own library does not link (a
# layer above it, or a dependency its CMakeLists does not name).
#   cmake -DMANIFEST=<build>/veloran_layers.cmake [-DEXPECT=<h1,h2...>] -P CheckLayers.cmake
# The manifest (written at configure time) lists each engine's sources, our
# widget libraries' headers, Qt's widget and web-engine include folders, and
# for every library of ours its sources, its headers and the libraries it links.
#
# Both include forms are read, and a header is named the way the compiler finds
# it: a quoted include first beside the including file, then from main/ (the
# include folder every library of ours gets); an include in angle brackets from
# main/ only. So "../dj/Records.h" in audio/ and <dj/Records.h> both name
# dj/Records.h.
cmake_minimum_required(VERSION 3.25)
include(${MANIFEST})
if(NOT DEFINED main_dir)
  message(FATAL_ERROR "${MANIFEST} names no main_dir")
endif()
set(faults "")
set(refused "")
set(include_line "^[ \t]*#[ \t]*include[ \t]*(<[^>]*>|\"[^\"]*\")")

# The include directives of `src`, each cut off where its header's name ends.
# A whole line will not do as an element of a CMake list: a comment after the
# directive may open a "[" it never closes, which joins every later element
# into that one, or hold a ";", which splits it.
function(_includes_of src out)
  file(READ ${src} text)
  string(REGEX MATCHALL "(^|\n)[ \t]*#[ \t]*include[ \t]*(<[^>\n]*>|\"[^\"\n]*\")" found "${text}")
  set(directives "")
  foreach(directive IN LISTS found)
    string(STRIP "${directive}" directive)
    list(APPEND directives "${directive}")
  endforeach()
  set(${out} "${directives}" PARENT_SCOPE)
endfunction()

# The include on `line` (one of the lines file(STRINGS) found) as written, into
# `out_written`, and as the name from main/ of the header it reaches, into
# `out_name`: a header no library of ours owns keeps its written name.
function(_resolve_include src line out_written out_name)
  string(REGEX MATCH "${include_line}" match "${line}")
  set(spelled "${CMAKE_MATCH_1}")
  string(LENGTH "${spelled}" length)
  math(EXPR length "${length} - 2")
  string(SUBSTRING "${spelled}" 1 ${length} written)
  set(name "${written}")
  set(candidates "")
  if(spelled MATCHES "^\"")
    get_filename_component(dir ${src} DIRECTORY)
    list(APPEND candidates "${dir}/${written}")
  endif()
  list(APPEND candidates "${main_dir}/${written}")
  foreach(candidate ${candidates})
    cmake_path(NORMAL_PATH candidate)
    cmake_path(IS_PREFIX main_dir "${candidate}" NORMALIZE inside)
    if(NOT inside)
      continue()
    endif()
    file(RELATIVE_PATH rel ${main_dir} ${candidate})
    if(DEFINED "owner_${rel}" OR rel IN_LIST pane_headers)
      set(name "${rel}")
      break()
    endif()
  endforeach()
  set(${out_written} "${written}" PARENT_SCOPE)
  set(${out_name} "${name}" PARENT_SCOPE)
endfunction()

# Which library of ours owns each header, named from main/.
foreach(lib ${libraries})
  foreach(header ${headers_${lib}})
    set("owner_${header}" ${lib})
  endforeach()
endforeach()
foreach(engine ${engines})
  foreach(src ${engine_sources_${engine}})
    if(NOT EXISTS ${src} OR NOT src MATCHES "\\.(h|cpp)$")
      continue()
    endif()
    _includes_of(${src} includes)
    foreach(line IN LISTS includes)
      _resolve_include(${src} "${line}" written header)
      set(bad "")
      if(header IN_LIST pane_headers)
        set(bad "a widget library's header")
      elseif(written MATCHES "^(QtWidgets|QtWebEngineWidgets|QtWebEngineCore|QtWebEngineQuick)(/|$)")
        set(bad "a Qt widget or web-engine header")
      else()
        foreach(dir ${qt_widget_dirs})
          if(EXISTS ${dir}/${written} AND NOT IS_DIRECTORY ${dir}/${written})
            set(bad "a Qt widget or web-engine header")
          endif()
        endforeach()
      endif()
      if(bad)
        list(APPEND faults "${src}: ${engine} is an engine but includes ${written} (${header}), ${bad}")
        list(APPEND refused ${header})
      endif()
    endforeach()
  endforeach()
endforeach()
# Includes that point past the link graph; a header no library owns (generated
# ones, outside libraries) is not ours.
foreach(lib ${libraries})
  foreach(src ${sources_${lib}})
    if(NOT EXISTS ${src} OR NOT src MATCHES "\\.(h|cpp)$")
      continue()
    endif()
    _includes_of(${src} includes)
    foreach(line IN LISTS includes)
      _resolve_include(${src} "${line}" written header)
      if(NOT DEFINED "owner_${header}")
        continue()
      endif()
      set(owner ${owner_${header}})
      if(NOT owner STREQUAL lib AND NOT owner IN_LIST links_${lib})
        list(APPEND faults "${src}: ${lib} includes ${written} (${header}) of ${owner}, which it does not link")
        list(APPEND refused ${header})
      endif()
    endforeach()
  endforeach()
endforeach()

# Its own test: -DEXPECT=<headers, comma-separated> passes only when exactly
# those were refused.
if(DEFINED EXPECT)
  string(REPLACE "," ";" EXPECT "${EXPECT}")
  if(NOT refused STREQUAL EXPECT)
    message(FATAL_ERROR "refused \"${refused}\", expected \"${EXPECT}\"")
  endif()
  message(STATUS "refused ${refused}, as expected")
  return()
endif()
if(faults)
  foreach(fault ${faults})
    message(NOTICE "${fault}")
  endforeach()
  list(LENGTH faults count)
  message(FATAL_ERROR "${count} includes across the layers")
endif()
list(LENGTH engines count)
list(LENGTH libraries all)
message(STATUS "${count} engine libraries include no widget or web-engine header; ${all} libraries include only what they link")
