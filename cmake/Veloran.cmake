# Shared build rules: one library per folder under main/, made from every source
# file found in it (so adding a file needs no edit here), each linking only what
# it names.
#
# A feature folder holds an engine and its panes, and builds them as two
# libraries: veloran_<folder> (the engine: no Qt Widgets, no web engine) and
# veloran_<folder>_pane (the widgets). A file belongs to the pane part when its
# name ends in one of the words below or the folder lists it under PANE;
# everything else is engine. The engine part does not get the Widgets include
# directories, so an engine file that includes a widget header does not compile,
# and the layers check (configure time, a build step every engine waits for,
# and the build/layers test) refuses an
# engine whose link closure reaches Qt Widgets or the web engine, or whose
# sources include a widget, web-engine or pane header.

add_library(veloran_options INTERFACE)
target_compile_options(veloran_options INTERFACE -Wall -Wextra -Wshadow)
target_compile_definitions(veloran_options INTERFACE
  QT_NO_KEYWORDS_FOR_SIGNALS_ONLY
  VELORAN_VERSION="${VELORAN_VERSION}")
target_include_directories(veloran_options INTERFACE ${PROJECT_SOURCE_DIR}/main)
# CI builds with VELORAN_WERROR=ON: a warning in our code fails the build (Qt's,
# FFmpeg's and the other outside headers come in as system includes).
option(VELORAN_WERROR "Treat warnings in our code as errors" OFF)
if(VELORAN_WERROR)
  target_compile_options(veloran_options INTERFACE -Werror)
endif()
# VELORAN_SANITIZE=thread (or address, undefined...) builds our code and tests
# with that sanitizer; CI runs the engine tests once under ThreadSanitizer.
set(VELORAN_SANITIZE "" CACHE STRING "Sanitizer to build with (-fsanitize=<value>), empty for none")
if(VELORAN_SANITIZE)
  target_compile_options(veloran_options INTERFACE -fsanitize=${VELORAN_SANITIZE} -fno-omit-frame-pointer)
  target_link_options(veloran_options INTERFACE -fsanitize=${VELORAN_SANITIZE})
endif()

# What the executable, tests and benchmarks may use from outside.
set(VELORAN_OUTSIDE_LIBRARIES
  Qt6::Core Qt6::Gui Qt6::Widgets Qt6::Network Qt6::Concurrent Qt6::DBus
  Qt6::WebEngineCore Qt6::WebEngineWidgets Qt6::Multimedia
  veloran_ffmpeg_headers PkgConfig::FFTW3 mp3lame::mp3lame)

# Base names of pane files: a class whose name ends in one of these is a widget
# (or a table model that shows in the interface's fonts and colours).
set(VELORAN_PANE_NAMES "(Tab|Pane|Panel|View|Bar|Button|Sheet|Window|Dialog|Widget|Model)$")

# Every library made so far, in dependency order, and the engines among them.
set_property(GLOBAL PROPERTY VELORAN_LIBRARIES "")
set_property(GLOBAL PROPERTY VELORAN_ENGINES "")

# Links `target` to the libraries of the named folders; a name that is not a
# library made before this one (a misspelling, or a dependency pointing the
# wrong way) stops the configure step.
function(_veloran_link_deps target scope)
  foreach(dep ${ARGN})
    if(NOT TARGET veloran_${dep})
      message(FATAL_ERROR "${target}: no library veloran_${dep} (misspelt, or not below this folder)")
    endif()
    target_link_libraries(${target} ${scope} veloran_${dep})
  endforeach()
endfunction()

# A static library of `sources`, or an interface library when there is no .cpp
# among them yet (an empty folder still names its dependencies).
function(_veloran_add target)
  set(cpp ${ARGN})
  list(FILTER cpp INCLUDE REGEX "\\.cpp$")
  if(cpp)
    add_library(${target} STATIC ${ARGN})
    set(scope PUBLIC)
  else()
    add_library(${target} INTERFACE ${ARGN})
    set(scope INTERFACE)
  endif()
  target_link_libraries(${target} ${scope} veloran_options)
  set(scope ${scope} PARENT_SCOPE)
endfunction()

# veloran_library(<folder>
#   [WIDGETS]                  the whole folder is widgets (ui, app): one library
#   [DEPS <folders>...]        libraries the engine (or the WIDGETS library) uses
#   [LINKS <targets>...]       outside libraries it uses (Qt6::Core always)
#   [PANE <base names>...]     more files for the pane part, beside the naming rule
#   [PANE_TARGET <name>]       the pane part's name, <folder>_pane unless given
#   [PANE_DEPS <libraries>...] more libraries for the pane part (its engine always, ui once it exists)
#   [PANE_LINKS <targets>...]  outside libraries of the pane part (Qt6::Widgets unless PANE_LINKS is given)
#   [EXCLUDE <files>...]       files of the folder left out of every part
#   [EXTRA_SOURCES <files>...]) generated sources of the engine part
function(veloran_library name)
  cmake_parse_arguments(ARG "WIDGETS" "PANE_TARGET"
    "DEPS;LINKS;PANE;PANE_DEPS;PANE_LINKS;EXCLUDE;EXTRA_SOURCES" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "veloran_library(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  foreach(excluded ${ARG_EXCLUDE})
    get_filename_component(path ${excluded} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT path IN_LIST sources)
      message(FATAL_ERROR "veloran_library(${name}): EXCLUDE names ${excluded}, which is not in the folder")
    endif()
    list(REMOVE_ITEM sources ${path})
  endforeach()

  set(target veloran_${name})
  if(ARG_WIDGETS)
    _veloran_add(${target} ${sources} ${ARG_EXTRA_SOURCES})
    target_link_libraries(${target} ${scope} Qt6::Core Qt6::Widgets ${ARG_LINKS})
    _veloran_link_deps(${target} ${scope} ${ARG_DEPS})
    set_property(GLOBAL APPEND PROPERTY VELORAN_LIBRARIES ${target})
    return()
  endif()

  set(engine_sources "")
  set(pane_sources "")
  foreach(src ${sources})
    get_filename_component(base ${src} NAME_WE)
    if(base MATCHES "${VELORAN_PANE_NAMES}" OR base IN_LIST ARG_PANE)
      list(APPEND pane_sources ${src})
    else()
      list(APPEND engine_sources ${src})
    endif()
  endforeach()

  _veloran_add(${target} ${engine_sources} ${ARG_EXTRA_SOURCES})
  target_link_libraries(${target} ${scope} Qt6::Core ${ARG_LINKS})
  _veloran_link_deps(${target} ${scope} ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY VELORAN_LIBRARIES ${target})
  set_property(GLOBAL APPEND PROPERTY VELORAN_ENGINES ${target})

  if(ARG_PANE_TARGET)
    set(pane veloran_${ARG_PANE_TARGET})
  else()
    set(pane veloran_${name}_pane)
  endif()
  if(NOT DEFINED ARG_PANE_LINKS)
    set(ARG_PANE_LINKS Qt6::Widgets)
  endif()
  _veloran_add(${pane} ${pane_sources})
  target_link_libraries(${pane} ${scope} ${target} ${ARG_PANE_LINKS})
  foreach(dep ${ARG_PANE_DEPS})
    if(NOT TARGET veloran_${dep})
      message(FATAL_ERROR "${pane}: no library veloran_${dep} (misspelt, or not below this folder)")
    endif()
    target_link_libraries(${pane} ${scope} veloran_${dep})
  endforeach()
  if(TARGET veloran_ui)
    target_link_libraries(${pane} ${scope} veloran_ui)
  endif()
  set_property(GLOBAL APPEND PROPERTY VELORAN_LIBRARIES ${pane})
endfunction()

# Links every library built so far, and every outside library they may use
# (the executable, tests and benchmarks).
function(veloran_link_all target)
  get_property(libs GLOBAL PROPERTY VELORAN_LIBRARIES)
  list(REVERSE libs)
  target_link_libraries(${target} PRIVATE ${libs} veloran_options ${VELORAN_OUTSIDE_LIBRARIES})
endfunction()

# ---- The layers check -------------------------------------------------------

# Every target `target` links, directly or through others, into `out`.
function(_veloran_link_closure target out)
  set(seen "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue current)
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(type ${current} TYPE)
    set(links "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${current} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    get_target_property(iface ${current} INTERFACE_LINK_LIBRARIES)
    if(iface)
      list(APPEND links ${iface})
    endif()
    foreach(link ${links})
      # $<LINK_ONLY:X> and similar wrappers name X.
      string(REGEX REPLACE "^\\$<[A-Z_]+:(.*)>$" "\\1" link "${link}")
      if(TARGET ${link})
        get_target_property(aliased ${link} ALIASED_TARGET)
        if(aliased)
          list(APPEND queue ${aliased})
        endif()
        list(APPEND queue ${link})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# The source files of a library of ours, empty when it has none.
function(_veloran_sources target out)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(sources ${target} INTERFACE_SOURCES)
  else()
    get_target_property(sources ${target} SOURCES)
  endif()
  if(NOT sources)
    set(sources "")
  endif()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# Run once every folder is read: refuses an engine that reaches Qt Widgets or
# the web engine, and writes what the build/layers test checks the sources against.
function(veloran_check_layers)
  get_property(engines GLOBAL PROPERTY VELORAN_ENGINES)
  get_property(libs GLOBAL PROPERTY VELORAN_LIBRARIES)
  set(manifest "")
  set(forbidden_targets Qt6::Widgets Qt6::WebEngineWidgets Qt6::WebEngineCore Qt6::WebEngineQuick)
  foreach(engine ${engines})
    _veloran_link_closure(${engine} closure)
    foreach(bad ${forbidden_targets})
      if(bad IN_LIST closure)
        message(FATAL_ERROR "${engine} is an engine but links ${bad}")
      endif()
    endforeach()
    foreach(lib ${libs})
      if(lib IN_LIST closure AND NOT lib IN_LIST engines)
        message(FATAL_ERROR "${engine} is an engine but links the widget library ${lib}")
      endif()
    endforeach()
    _veloran_sources(${engine} sources)
    string(APPEND manifest "set(\"engine_sources_${engine}\" \"${sources}\")\n")
    string(APPEND manifest "list(APPEND engines ${engine})\n")
  endforeach()
  # Headers of the widget libraries (ours and Qt's) an engine may not include.
  set(pane_headers "")
  foreach(lib ${libs})
    if(lib IN_LIST engines)
      continue()
    endif()
    _veloran_sources(${lib} sources)
    foreach(src ${sources})
      if(src MATCHES "\\.h$")
        file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/main ${src})
        list(APPEND pane_headers ${rel})
      endif()
    endforeach()
  endforeach()
  set(qt_dirs "")
  foreach(module Widgets WebEngineWidgets WebEngineCore)
    get_target_property(dirs Qt6::${module} INTERFACE_INCLUDE_DIRECTORIES)
    foreach(dir ${dirs})
      if(dir MATCHES "/Qt${module}$")
        list(APPEND qt_dirs ${dir})
      endif()
    endforeach()
  endforeach()
  # Each library's own headers and the libraries of ours it links, for the
  # direction check: a file may include a header of its own library or of one
  # it links, directly or through others, and no other.
  foreach(lib ${libs})
    _veloran_link_closure(${lib} closure)
    set(ours "")
    foreach(other ${closure})
      if(other IN_LIST libs AND NOT other STREQUAL lib)
        list(APPEND ours ${other})
      endif()
    endforeach()
    _veloran_sources(${lib} sources)
    set(own "")
    foreach(src ${sources})
      if(src MATCHES "\\.h$" AND src MATCHES "^${PROJECT_SOURCE_DIR}/main/")
        file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/main ${src})
        list(APPEND own ${rel})
      endif()
    endforeach()
    string(APPEND manifest "list(APPEND libraries ${lib})\n")
    string(APPEND manifest "set(\"sources_${lib}\" \"${sources}\")\n")
    string(APPEND manifest "set(\"headers_${lib}\" \"${own}\")\n")
    string(APPEND manifest "set(\"links_${lib}\" \"${ours}\")\n")
  endforeach()
  string(APPEND manifest "set(main_dir \"${PROJECT_SOURCE_DIR}/main\")\n")
  string(APPEND manifest "set(pane_headers \"${pane_headers}\")\n")
  string(APPEND manifest "set(qt_widget_dirs \"${qt_dirs}\")\n")
  file(WRITE ${PROJECT_BINARY_DIR}/veloran_layers.cmake "${manifest}")

  # The include side runs as a build step every library waits for, so a widget
  # include in an engine source, or an include of a library not linked, fails
  # `ninja` (not only the test run). It reruns whenever a source of ours, the
  # check or the manifest changes.
  set(checked ${PROJECT_SOURCE_DIR}/cmake/CheckLayers.cmake ${PROJECT_BINARY_DIR}/veloran_layers.cmake)
  foreach(lib ${libs})
    _veloran_sources(${lib} sources)
    foreach(src ${sources})
      if(src MATCHES "\\.(h|cpp)$" AND src MATCHES "^${PROJECT_SOURCE_DIR}/main/")
        list(APPEND checked ${src})
      endif()
    endforeach()
  endforeach()
  set(stamp ${PROJECT_BINARY_DIR}/veloran_layers.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DMANIFEST=${PROJECT_BINARY_DIR}/veloran_layers.cmake
            -P ${PROJECT_SOURCE_DIR}/cmake/CheckLayers.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${checked}
    COMMENT "Checking that sources include only the layers below them"
    VERBATIM)
  add_custom_target(veloran_layers ALL DEPENDS ${stamp})
  foreach(lib ${libs})
    add_dependencies(${lib} veloran_layers)
  endforeach()
endfunction()
cmake_language(DEFER CALL veloran_check_layers)
