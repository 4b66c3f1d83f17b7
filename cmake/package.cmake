# The package cpack makes: a Debian package on Linux, a zip for Windows.
#
#   cpack -G DEB --config build/default/CPackConfig.cmake
#   cpack -G ZIP --config build/windows/CPackConfig.cmake

set(CPACK_PACKAGE_NAME copybench)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the copybench developers")
# The project has no mail address of its own: one in the domain kept for
# examples, which lintian takes as well formed and which reaches nobody.
set(CPACK_PACKAGE_CONTACT "copybench developers <copybench@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "how fast the classic ways of copying memory are on this x86-64 machine")
# Lines of at most 80 characters, as Debian's policy asks of a description.
set(CPACK_PACKAGE_DESCRIPTION
    "copybench times one 64 KiB copy with REP MOVSB, REP MOVSD, an 8-byte
register loop and the C runtime's memcpy.  copybench-sweep measures those
and every other common way of copying this CPU can run (REP MOVSQ, SSE2,
AVX2 and AVX-512 loops, non-temporal stores, memmove) at every size from
1 byte to past the largest cache, warm and cold, aligned and not, checking
every copy; copybench-plot charts and summarises which way is the fastest
at which size, and by how much.  copybench-trace counts a real program's
calls of memcpy, memmove and mempcpy by size, alignment and overlap, and
estimates the share of its time they take.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# The package and cpack's scratch tree in the build tree, wherever cpack is
# run from, never in the sources.
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-x86_64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  # The libraries the programs link, from dpkg-shlibdeps (Google Benchmark's
  # among them); the plot's interpreter and gnuplot by hand.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3, gnuplot-nox")
  # The plot's rank test is SciPy's where it is installed, its own otherwise.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-scipy")
endif()

include(CPack)
