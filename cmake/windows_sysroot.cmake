# What the Windows build takes from the build machine, kept apart from its
# /usr/include: Boost's headers (Asio, and Boost.JSON from its header-only
# source), staged alone in a sysroot of the build's own, and GoogleTest built
# from Debian's source for mingw.
set(QF_WINDOWS_SYSROOT ${CMAKE_BINARY_DIR}/sysroot)
file(MAKE_DIRECTORY ${QF_WINDOWS_SYSROOT}/include)
if(NOT EXISTS ${QF_WINDOWS_SYSROOT}/include/boost)
  file(CREATE_LINK /usr/include/boost ${QF_WINDOWS_SYSROOT}/include/boost SYMBOLIC)
endif()
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${QF_WINDOWS_SYSROOT}/include)
# Winsock, the TCP tables, security and shell calls the platform layer makes.
set_property(TARGET Boost::headers PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 mswsock iphlpapi advapi32 shell32 ole32)

# The wine prefix the tests run in, and the wrapper that runs programs there.
set(QF_WINEPREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.in ${CMAKE_BINARY_DIR}/wine-run
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
               @ONLY)

# Test binaries list their tests under wine when ctest runs, not while the
# build links them: a build's parallel jobs and wine's first start in a new
# prefix made a listing miss its time.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

macro(qf_windows_googletest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # The prefix is made once, before any test binary is run to list its
  # tests, so that many first runs at once do not each try to make it.
  add_custom_command(OUTPUT ${QF_WINEPREFIX}/system.reg
                     COMMAND ${CMAKE_BINARY_DIR}/wine-run wineboot --init
                     COMMENT "Making the wine prefix for the Windows tests")
  add_custom_target(qf_wine_prefix ALL DEPENDS ${QF_WINEPREFIX}/system.reg)
endmacro()
