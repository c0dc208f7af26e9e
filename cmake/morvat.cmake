# Build helpers shared by every layer.

# Reproducible floating point: no fused multiply-add contraction.
add_compile_options(-ffp-contract=off)
# Binaries record only the shared libraries they use, so a start loads and relocates no more.
add_link_options(-Wl,--as-needed)

if(MORVAT_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Precompiled headers: the standard library's heaviest headers and the JSON library, which nearly
# every file includes, are parsed once per target instead of once per file (about half the build's
# compile time). Off, every file compiles from its own includes alone (a check that none is missing).
option(MORVAT_PCH "Precompile the heaviest common headers once per target" ON)
set(MORVAT_PCH_HEADERS <algorithm> <chrono> <filesystem> <functional> <map> <memory> <mutex>
    <optional> <set> <string> <string_view> <thread> <utility> <vector> <nlohmann/json.hpp>)
function(morvat_pch target)
  if(MORVAT_PCH)
    target_precompile_headers(${target} PRIVATE ${MORVAT_PCH_HEADERS} ${ARGN})
  endif()
endfunction()

function(morvat_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(MORVAT_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# morvat_layer(NAME DIRS dir... [DEPS lib...] [PRIVATE_DEPS lib...] [EXCLUDE regex] [ONLY regex])
# One static library per layer from every .cpp below its folders (new files need no CMake edit).
# A layer with no sources yet is an interface library, so later folders can be filled freely.
function(morvat_layer name)
  cmake_parse_arguments(L "" "EXCLUDE;ONLY" "DIRS;DEPS;PRIVATE_DEPS" ${ARGN})
  set(sources "")
  foreach(dir IN LISTS L_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${dir}/*.cpp")
    list(APPEND sources ${found})
  endforeach()
  if(L_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${L_EXCLUDE}")
  endif()
  if(L_ONLY)
    list(FILTER sources INCLUDE REGEX "${L_ONLY}")
  endif()
  set(target morvat_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
    morvat_warnings(${target})
    morvat_pch(${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${L_DEPS} ${L_PRIVATE_DEPS})
  endif()
endfunction()

# Puts the image module (morvat-image.so, which the image facility loads from the folder of the
# running executable) beside an executable built outside the top build folder.
# LeakSanitizer (GCC 12) crashes at exit scanning the thread-local storage of libraries loaded with
# dlopen, and libvips's dependencies have some; the sanitized builds load them at start instead.
function(morvat_image_module_beside target)
  add_dependencies(${target} morvat_image_module)
  if(MORVAT_SANITIZE)
    list(JOIN VIPS_LINK_LIBRARIES " " vips_libraries)
    target_link_options(${target} PRIVATE "SHELL:-Wl,--push-state,--no-as-needed ${vips_libraries} -Wl,--pop-state")
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:morvat_image_module> $<TARGET_FILE_DIR:${target}>
    VERBATIM)
endfunction()
