# Shared build rules: one static library per folder under main/, made from every
# source file found in it (so adding a file needs no edit here).

add_library(veloran_options INTERFACE)
target_compile_options(veloran_options INTERFACE -Wall -Wextra)
target_compile_definitions(veloran_options INTERFACE
  QT_NO_KEYWORDS_FOR_SIGNALS_ONLY
  VELORAN_VERSION="${VELORAN_VERSION}")
target_include_directories(veloran_options INTERFACE ${PROJECT_SOURCE_DIR}/main)
target_link_libraries(veloran_options INTERFACE
  Qt6::Core Qt6::Gui Qt6::Widgets Qt6::Network Qt6::Concurrent Qt6::DBus
  Qt6::WebEngineCore Qt6::WebEngineWidgets Qt6::Multimedia
  PkgConfig::FFMPEG PkgConfig::FFTW3 mp3lame::mp3lame)

# Every library made so far, in dependency order; later folders link the earlier ones.
set_property(GLOBAL PROPERTY VELORAN_LIBRARIES "")

# veloran_library(<name> [DEPS <names>...] [EXCLUDE <files>...])
function(veloran_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXTRA_SOURCES" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  set(cpp ${sources})
  list(FILTER cpp INCLUDE REGEX "\\.cpp$")
  if(NOT cpp AND NOT ARG_EXTRA_SOURCES)
    return()
  endif()
  set(target veloran_${name})
  add_library(${target} STATIC ${sources} ${ARG_EXTRA_SOURCES})
  target_link_libraries(${target} PUBLIC veloran_options)
  foreach(dep ${ARG_DEPS})
    if(TARGET veloran_${dep})
      target_link_libraries(${target} PUBLIC veloran_${dep})
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY VELORAN_LIBRARIES ${target})
  set(VELORAN_LIBRARY_TARGET ${target} PARENT_SCOPE)
endfunction()

# Links every library built so far (used by the executable, tests and benchmarks).
function(veloran_link_all target)
  get_property(libs GLOBAL PROPERTY VELORAN_LIBRARIES)
  list(REVERSE libs)
  target_link_libraries(${target} PRIVATE ${libs} veloran_options)
endfunction()
