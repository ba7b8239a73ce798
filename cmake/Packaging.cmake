# The Debian package (scripts/package.sh): cpack -G DEB in a tree configured with
# CMAKE_INSTALL_PREFIX=/usr. Library dependencies are computed from the programs
# (dpkg-shlibdeps); the tools the programs run are named here.

# What Debian asks of every package: the copyright and a compressed changelog in its doc
# folder, where dpkg and lintian look for them.
set(VOIDMARK_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/voidmark)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright DESTINATION ${VOIDMARK_DOC_DIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${CMAKE_BINARY_DIR}/changelog @ONLY)
add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/changelog.gz
    COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/changelog > ${CMAKE_BINARY_DIR}/changelog.gz
    DEPENDS ${CMAKE_BINARY_DIR}/changelog)
add_custom_target(debian_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${VOIDMARK_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME voidmark)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quorvane")
set(CPACK_PACKAGE_CONTACT "Quorvane Voidmark contributors <maintainers@quorvane.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "securely format a volume so that its former contents cannot be recovered")
# The long description after the summary line; CPack indents it and marks empty lines.
set(CPACK_PACKAGE_DESCRIPTION
    "Quorvane Voidmark destroys the former contents of a mounted volume in three
steps: a full format, a wipe of the volume's whole free space with a wipe
method (constant, pattern and random overwrite passes, some verified by
reading back and comparing CRC-32 checksums), and a quick format.

It has a desktop program (voidmark), which runs as the user and asks an
administrator's permission for the work through polkit, and a command-line
program (voidmark-cli).")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # voidmark_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.quorvane.example/voidmark/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Run at run time: mount and the ext tools always (util-linux is essential); pkexec starts
# the desktop's helper.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "mount, e2fsprogs, pkexec")
# The other file systems' tools, each needed only to format that file system.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xfsprogs, btrfs-progs, dosfstools, exfatprogs, ntfs-3g")
# Purging removes the state and settings the programs wrote (cmake/debian/postrm).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Completion of voidmark-cli is loaded on demand by bash-completion.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion")
set(CPACK_STRIP_FILES ON)
include(CPack)
