# The deliverable shared library libkavlon: every folder target whole, with a
# versioned SONAME, exporting the kv namespace only (cmake/kavlon.map keeps
# the symbols of Asio and of the other libraries inside), and its
# installation as a CMake package (Kavlon::kavlon) and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KAVLON_FOLDER_TARGETS kv_platform kv_core kv_memtable kv_sql kv_server kv_client kv_local kv_relay kv_design)

add_library(kavlon SHARED ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
add_library(Kavlon::kavlon ALIAS kavlon)
# Whole archives: the library holds every unit, not only those something in
# it refers to. (Linked as options, since the folder targets also name each
# other as plain dependencies; LINK_DEPENDS relinks when one changes.)
set(whole "")
foreach(t ${KAVLON_FOLDER_TARGETS})
  list(APPEND whole "$<TARGET_FILE:${t}>")
endforeach()
add_dependencies(kavlon ${KAVLON_FOLDER_TARGETS})
target_link_options(kavlon PRIVATE -Wl,--whole-archive ${whole} -Wl,--no-whole-archive)
target_link_libraries(kavlon PRIVATE ZLIB::ZLIB PkgConfig::SQLITE3 $<$<BOOL:${KAVLON_WITH_POSTGRES}>:PkgConfig::LIBPQ>
                      PUBLIC Threads::Threads)
target_compile_features(kavlon PUBLIC cxx_std_20)
target_include_directories(kavlon PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/kavlon>)
set(kavlon_map ${PROJECT_SOURCE_DIR}/cmake/kavlon.map)
target_link_options(kavlon PRIVATE "LINKER:--version-script=${kavlon_map}")
# clang leaves the sanitizer and coverage runtimes out of shared libraries
# (the program brings them), so those builds have their symbols undefined.
if(NOT (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND (KAVLON_SANITIZE OR KAVLON_TSAN OR KAVLON_FUZZ)))
  target_link_options(kavlon PRIVATE "LINKER:--no-undefined")
endif()
set_target_properties(kavlon PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  LINK_DEPENDS "${kavlon_map};${whole}"
  EXPORT_NAME kavlon)
# A sanitizer build of the library needs its programs built the same way (the
# runtime must come first, and the container annotations must agree).
if(KAVLON_SANITIZE)
  target_compile_options(kavlon INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer)
  target_link_options(kavlon INTERFACE -fsanitize=address,undefined)
elseif(KAVLON_TSAN)
  target_compile_options(kavlon INTERFACE -fsanitize=thread)
  target_link_options(kavlon INTERFACE -fsanitize=thread)
endif()

if(NOT KAVLON_INSTALL)
  return()
endif()

set(KAVLON_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kavlon)
install(TARGETS kavlon EXPORT KavlonTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development)
# Headers keep their folders under include/kavlon, which is the include
# directory programs get ("client/Request.h"). Those of the library's inside
# that need Asio stay out.
foreach(dir platform core memtable sql server client local relay design)
  if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${dir})
    install(DIRECTORY ${dir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kavlon/${dir} COMPONENT Development
      FILES_MATCHING PATTERN "*.h" PATTERN "SocketHub.h" EXCLUDE)
  endif()
endforeach()
install(EXPORT KavlonTargets NAMESPACE Kavlon:: DESTINATION ${KAVLON_CMAKE_DIR} COMPONENT Development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KavlonConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KavlonConfig.cmake INSTALL_DESTINATION ${KAVLON_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KavlonConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KavlonConfig.cmake ${PROJECT_BINARY_DIR}/KavlonConfigVersion.cmake
  DESTINATION ${KAVLON_CMAKE_DIR} COMPONENT Development)

# kavlon.pc finds its prefix from where it lies, so the tree may move. The
# library is shared only, so its own dependencies are no business of its users.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  message(FATAL_ERROR "Kavlon installs with CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR relative to the prefix")
endif()
file(RELATIVE_PATH KAVLON_PC_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/kavlon.pc.in ${PROJECT_BINARY_DIR}/kavlon.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kavlon.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)
