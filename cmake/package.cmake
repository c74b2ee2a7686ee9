# The Debian package of kest-rehearse, made by CPack's DEB generator from
# this tree's install rules (its component rehearse, sim/CMakeLists.txt):
# scripts/package.sh runs it. The package is what `cmake --install` puts
# under /usr, nothing more, so the two cannot drift apart.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kest-rehearse)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "kest updater maintainers <maintainers@users.noreply.c-seed-daadbf3b.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "rehearse an appliance upgrade patch's own updater on simulated appliances")
# The synopsis is the summary above; this is the extended description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "kest-rehearse runs a patch's updater as the upgrade front end runs it on
 simulated appliances (MTD flash, eMMC boot partition, volumes, cluster
 nodes), clean, with each flash request failing and with power cuts, and
 judges what every run left. It writes a table, a JSON report with a
 schema, JUnit and a self-contained page, and merges the reports of shards
 run on several machines. It is the release gate of the appliance's OS
 upgrade patches; it needs root.")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# The libraries it links, read by dpkg-shlibdeps; the programs it runs on
# this machine besides those of essential packages: mkfs.ext4 for the
# system partition, xz for the updater's archive. An aarch64 updater runs
# under qemu with the parts of an aarch64 tree (kest-rehearse(1),
# ENVIRONMENT), which the package does not carry: qemu is a suggestion.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "e2fsprogs, xz-utils")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "qemu-user-static, binfmt-support")
# The directories a package makes are root's and 0755, whatever the
# umask of the machine that built it.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                                WORLD_READ WORLD_EXECUTE)
set(CPACK_COMPONENTS_ALL rehearse)
include(CPack)
