# The platform-tools that the program carries, embedded at build time.
#
# A Windows build carries the three files of Android's platform-tools 37.0.1
# from NEBU_PLATFORM_TOOLS_DIR (adb.exe, AdbWinApi.dll, AdbWinUsbApi.dll) and
# their package description. A Linux build carries the build system's own adb
# (Debian's `adb` package: one file), and the description is made here from
# what `adb version` prints, since that folder has none.
#
# The files go into the object code through nebu_embed_file (the assembler's
# .incbin): a multi-megabyte file costs the build a copy, not a compile of a
# byte array. nebu_carried_platform_tools(<target>) adds the embedded files and
# their generated table to <target>.

include(${CMAKE_CURRENT_LIST_DIR}/embed.cmake)

if(WIN32)
  set(NEBU_PLATFORM_TOOLS_DIR "${PROJECT_SOURCE_DIR}/assets/platform-tools" CACHE PATH
      "Folder with the platform-tools files that the program carries")
  set(_nebu_tools adb.exe AdbWinApi.dll AdbWinUsbApi.dll)
  set(_nebu_tools_revision "37.0.1")
else()
  set(NEBU_PLATFORM_TOOLS_DIR "/usr/lib/android-sdk/platform-tools" CACHE PATH
      "Folder with the platform-tools files that the program carries")
  set(_nebu_tools adb)
  execute_process(COMMAND "${NEBU_PLATFORM_TOOLS_DIR}/adb" version
                  OUTPUT_VARIABLE _nebu_adb_version RESULT_VARIABLE _nebu_adb_rc ERROR_QUIET)
  if(NOT _nebu_adb_rc EQUAL 0 OR NOT _nebu_adb_version MATCHES "Version ([^\r\n]+)")
    message(FATAL_ERROR "cannot read the version of ${NEBU_PLATFORM_TOOLS_DIR}/adb (run scripts/setup.sh)")
  endif()
  string(STRIP "${CMAKE_MATCH_1}" _nebu_tools_revision)
endif()

function(nebu_carried_platform_tools target)
  set(gen "${CMAKE_CURRENT_BINARY_DIR}/carried")
  set(decls "")
  set(rows "")
  set(i 0)
  foreach(name IN LISTS _nebu_tools)
    set(file "${NEBU_PLATFORM_TOOLS_DIR}/${name}")
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR "carried platform-tools file missing: ${file}")
    endif()
    set(sym "nebu_embed_carried_tool_${i}")
    nebu_embed_file(${target} carried_tool_${i} "${file}")
    string(APPEND decls "extern \"C\" const unsigned char ${sym}_data[];\n"
                        "extern \"C\" const unsigned long long ${sym}_size;\n")
    # Only the Linux adb needs its execute bits; Windows has none.
    if(name STREQUAL "adb")
      set(exec "true")
    else()
      set(exec "false")
    endif()
    string(APPEND rows "    {\"${name}\", {${sym}_data, static_cast<std::size_t>(${sym}_size)}, ${exec}},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  list(GET _nebu_tools 0 adb_name)
  set(NEBU_CARRIED_DECLS "${decls}")
  set(NEBU_CARRIED_ROWS "${rows}")
  set(NEBU_CARRIED_COUNT "${i}")
  set(NEBU_CARRIED_ADB_NAME "${adb_name}")
  set(NEBU_CARRIED_REVISION "${_nebu_tools_revision}")

  configure_file("${PROJECT_SOURCE_DIR}/assets/carried_tools.cpp.in" "${gen}/carried_tools.cpp" @ONLY)
  target_sources(${target} PRIVATE "${gen}/carried_tools.cpp")
endfunction()
