# Runs a build tree's install script as `cmake --install BUILD --prefix
# PREFIX` does, then writes the list of files it installed to OUT, one per
# line. Usage: cmake -DBUILD=DIR -DPREFIX=DIR -DOUT=FILE -P install_manifest.cmake
# (the build tree's own install_manifest.txt is shared by every install from
# that tree, so the list is taken here instead).
set(CMAKE_INSTALL_PREFIX "${PREFIX}")
include("${BUILD}/cmake_install.cmake")
string(REPLACE ";" "\n" installed "${CMAKE_INSTALL_MANIFEST_FILES}")
file(WRITE "${OUT}" "${installed}\n")
