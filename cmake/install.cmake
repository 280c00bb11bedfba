# What `make install` lays out and `make package` ships: the executable, its manual page and
# shell completions, and the package library as an installable library `dvp` (static and
# shared) with its headers, CMake package and pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The package library and the support code below it make up both libraries; the public
# header declares the package library's own types and functions.
set_target_properties(support dvp PROPERTIES POSITION_INDEPENDENT_CODE ON)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Unique-binding symbols (statics of inline functions) cannot be made local; weak ones can.
  target_compile_options(support PRIVATE -fno-gnu-unique)
  target_compile_options(dvp PRIVATE -fno-gnu-unique)
endif()

# Self-contained: consumers need the public headers and OpenSSL, zlib, libdeflate, ISA-L and
# utf8proc only ({fmt} is compiled in).
add_library(dvp_shared SHARED $<TARGET_OBJECTS:dvp> $<TARGET_OBJECTS:support>)

# The static library is one object in which everything but the public interface is local,
# as the shared library's symbol map makes it: the objects are linked into one (section
# groups dissolved, so that no local copy can be mistaken for a consumer's), and every
# defined global outside dvp::v0 is made local.
set(DVP_WHOLE_OBJ ${PROJECT_BINARY_DIR}/dvp_whole.o)
set(DVP_PUBLIC_OBJ ${PROJECT_BINARY_DIR}/dvp_public.o)
add_custom_command(
  OUTPUT ${DVP_PUBLIC_OBJ}
  COMMAND ${CMAKE_LINKER} -r --force-group-allocation -o ${DVP_WHOLE_OBJ}
          $<TARGET_OBJECTS:dvp> $<TARGET_OBJECTS:support>
  COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/localize.sh ${CMAKE_NM} ${CMAKE_OBJCOPY} ${DVP_WHOLE_OBJ}
          ${DVP_PUBLIC_OBJ}
  DEPENDS $<TARGET_OBJECTS:dvp> $<TARGET_OBJECTS:support> ${PROJECT_SOURCE_DIR}/cmake/localize.sh
  COMMAND_EXPAND_LISTS VERBATIM)
set_source_files_properties(${DVP_PUBLIC_OBJ} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
add_library(dvp_static STATIC ${DVP_PUBLIC_OBJ})
set_target_properties(dvp_static PROPERTIES LINKER_LANGUAGE CXX)
foreach(lib dvp_shared dvp_static)
  # Their own directory, apart from the internal libdvp.a of the package library.
  set_target_properties(${lib} PROPERTIES OUTPUT_NAME dvp
                                          ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib
                                          LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib)
  target_include_directories(${lib} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_features(${lib} PUBLIC cxx_std_23)
endforeach()

set(DVP_SYMBOL_MAP ${PROJECT_SOURCE_DIR}/cmake/dvp.map)
set_target_properties(dvp_shared PROPERTIES EXPORT_NAME dvp
                                            VERSION ${PROJECT_VERSION}
                                            SOVERSION ${PROJECT_VERSION_MAJOR}
                                            LINK_DEPENDS ${DVP_SYMBOL_MAP})
target_link_options(dvp_shared PRIVATE LINKER:--version-script=${DVP_SYMBOL_MAP})
if(NOT DRAVIK_SANITIZE AND NOT DRAVIK_FUZZ)
  # A symbol left out of the objects shows here, not in a consumer's link.
  target_link_options(dvp_shared PRIVATE LINKER:--no-undefined)
endif()
# The internal libraries bring whatever the objects link against.
target_link_libraries(dvp_shared PRIVATE $<BUILD_INTERFACE:dvp>)

set_target_properties(dvp_static PROPERTIES EXPORT_NAME dvp_static)
# The codec and Unicode libraries ship no CMake package: linked by name.
target_link_libraries(dvp_static PUBLIC OpenSSL::Crypto ZLIB::ZLIB deflate isal utf8proc)

if(DRAVIK_FUZZ)
  # The fuzz targets link the internal libraries; the installable ones are not needed there.
  set_target_properties(dvp_shared dvp_static PROPERTIES EXCLUDE_FROM_ALL ON)
endif()

# ---- install layout ----
install(TARGETS dravik-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES doc/dravik-cli.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES completions/dravik-cli.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME dravik-cli)
# zsh completion: Debian's zsh reads /usr/share/zsh/vendor-completions but not
# /usr/share/zsh/site-functions, and /usr/local/share/zsh/site-functions for local installs.
# The prefix is only known at install time (`--prefix`, or /usr inside the .deb).
install(CODE "
  string(REGEX REPLACE \"(.)/+$\" \"\\\\1\" DVP_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  if(DVP_PREFIX STREQUAL \"/usr\")
    set(DVP_ZSH_DIR vendor-completions)
  else()
    set(DVP_ZSH_DIR site-functions)
  endif()
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/zsh/\${DVP_ZSH_DIR}\"
       TYPE FILE FILES \"${PROJECT_SOURCE_DIR}/completions/_dravik-cli\")
")

set(DVP_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/dvp)
install(TARGETS dvp_shared dvp_static EXPORT dvpTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/dvp/dvp.hpp ${PROJECT_BINARY_DIR}/include/dvp/version.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/dvp)
install(EXPORT dvpTargets NAMESPACE dvp:: DESTINATION ${DVP_CMAKE_DIR})
configure_package_config_file(cmake/dvpConfig.cmake.in ${PROJECT_BINARY_DIR}/dvpConfig.cmake
                              INSTALL_DESTINATION ${DVP_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/dvpConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/dvpConfig.cmake ${PROJECT_BINARY_DIR}/dvpConfigVersion.cmake
        DESTINATION ${DVP_CMAKE_DIR})
# The prefix is only known at install time (`--prefix`, or /usr inside the .deb), so the
# pkg-config file is written then.
install(CODE "
  set(DVP_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  # One scratch copy per destination, so concurrent installs (make install, cpack) never
  # pick up each other's file.
  string(MD5 DVP_PC_KEY \"\$ENV{DESTDIR}|\${CMAKE_INSTALL_PREFIX}\")
  set(DVP_PC \"${PROJECT_BINARY_DIR}/pc/\${DVP_PC_KEY}/dvp.pc\")
  configure_file(\"${PROJECT_SOURCE_DIR}/cmake/dvp.pc.in\" \"\${DVP_PC}\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\"
       TYPE FILE FILES \"\${DVP_PC}\")
")

# ---- Debian package (make package) ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dravik-cli)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "signed application packages (.dvp): keys, packing, verification, trust store")
set(CPACK_PACKAGE_DESCRIPTION
    "dravik-cli creates Ed25519 signing keys, packs and signs application artifact directories \
into .dvp packages, keeps a trust store of public keys and verifies packages against it. The \
package also holds the library dvp (shared and static), its headers, CMake package and \
pkg-config file, for verifying packages inside other programs.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "dravik-cli developers <dravik-cli@invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bash-completion")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "cargo, golang-go, binutils")
include(CPack)
